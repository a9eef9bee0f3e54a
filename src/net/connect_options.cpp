/*
 * Answers lookups by name from the stored proxy variables, giving nullptr for one that is not set.
 */
#include "net/connect_options.hpp"

namespace korvex::net {

EnvironmentLookup proxy_lookup(const ConnectOptions& options) {
    // The map is captured by reference, so the options must outlive the lookup and the pointers it
    // returns.
    return [&variables = options.proxy_variables](const char* name) -> const char* {
        const auto found = variables.find(std::string_view(name));
        return found != variables.end() ? found->second.c_str() : nullptr;
    };
}

}  // namespace korvex::net
