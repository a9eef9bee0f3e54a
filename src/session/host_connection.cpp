#include "session/host_connection.hpp"

#include <nlohmann/json.hpp>

namespace korvex::session {
namespace {

constexpr std::string_view kEndpointPath = "/agent/socket";

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            second_min = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            second_max = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            second_min = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
            second_max = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (size - i < length || bytes[i + 1] < second_min || bytes[i + 1] > second_max) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string endpoint_url(std::string_view host) {
    const std::size_t kept = host.find_last_not_of('/');
    std::string url(host.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
    url += kEndpointPath;
    return url;
}

std::string resolve_secret(const cli::Args& args, const char* env_secret) {
    if (!args.secret.empty()) {
        return args.secret;
    }
    if (env_secret != nullptr && is_valid_utf8(env_secret)) {
        return env_secret;
    }
    return "";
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
