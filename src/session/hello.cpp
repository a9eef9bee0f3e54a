#include "session/hello.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace korvex::session {
namespace {

constexpr std::string_view kEndpointPath = "/agent/socket";

}  // namespace

std::string endpoint_url(std::string_view host) {
    const std::size_t kept = host.find_last_not_of('/');
    std::string url(host.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
    url += kEndpointPath;
    return url;
}

std::string resolve_secret(std::string_view command_line_secret,
                           const std::optional<std::string>& credential,
                           const std::optional<std::string>& env_secret) {
    if (!command_line_secret.empty()) {
        return std::string(command_line_secret);
    }
    if (credential) {
        // A file written with echo or an editor ends in a line end that is not part of the secret.
        std::string_view value(*credential);
        if (value.ends_with('\n')) {
            value.remove_suffix(value.ends_with("\r\n") ? 2 : 1);
        }
        if (utf8::is_valid(value)) {
            return std::string(value);
        }
    }
    if (!env_secret || !utf8::is_valid(*env_secret)) {
        return "";
    }
    return *env_secret;
}

std::string hello_text(std::uint32_t baud, std::string_view device, std::string_view key,
                       std::string_view secret) {
    // The object keeps its members in byte order of their names, whatever order they are set in.
    const nlohmann::json hello{
        {"baud", baud}, {"device", device}, {"key", key}, {"secret", secret}, {"t", "hello"},
    };
    // A name from the command line need not be UTF-8; the hello still goes out, with U+FFFD in
    // place of each bad byte, rather than failing every session for good.
    return hello.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvex::session
