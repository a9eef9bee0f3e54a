#include "net/connect_options.hpp"

namespace korvex::net {
namespace {

std::string value_of(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value != nullptr ? value : "";
}

}  // namespace

ConnectOptions read_connect_options(const EnvironmentLookup& environment) {
    ConnectOptions options;
    for (const char* name : kProxyVariables) {
        if (const char* value = environment(name)) {
            options.proxy_variables.emplace(name, value);
        }
    }
    options.tls = TlsFiles{
        .ca_file = value_of(environment, "KORVEX_AGENT_CA_FILE"),
        .client_certificate = value_of(environment, "KORVEX_AGENT_CLIENT_CERT"),
        .client_key = value_of(environment, "KORVEX_AGENT_CLIENT_KEY"),
        .credentials_directory = value_of(environment, "CREDENTIALS_DIRECTORY"),
    };
    return options;
}

EnvironmentLookup proxy_lookup(const ConnectOptions& options) {
    return [&variables = options.proxy_variables](const char* name) -> const char* {
        const auto found = variables.find(std::string_view(name));
        return found != variables.end() ? found->second.c_str() : nullptr;
    };
}

}  // namespace korvex::net
