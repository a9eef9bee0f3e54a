#include "cli/identity.hpp"

namespace korvex::cli {

std::string port_slug(std::string_view port_path) {
    std::string slug;
    for (char c : port_path) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        slug += alnum ? c : '-';
    }
    return slug;
}

DeviceIdentity resolve_identity(const Args& args, const char* hostname) {
    std::string key = args.key ? *args.key
                               : std::string(hostname ? hostname : "agent") + port_slug(args.port);
    return {std::move(key), args.device.value_or(args.port)};
}

}  // namespace korvex::cli
