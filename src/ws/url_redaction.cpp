/*
 * Finds the password in a URL by position alone, without validating the URL, and replaces it with
 * a fixed mark that does not show its length.
 */
#include "ws/url_redaction.hpp"

namespace korvex::ws {

std::optional<TextRange> find_url_password(std::string_view url) {
    std::size_t authority_start = 0;
    if (const auto scheme_end = url.find(':');
        scheme_end != std::string_view::npos && url.substr(scheme_end, 3) == "://") {
        authority_start = scheme_end + 3;
    }
    // When nothing ends the authority, the count is huge and substr clamps it.
    const std::string_view authority =
        url.substr(authority_start, url.find_first_of("/?#", authority_start) - authority_start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) {
        return std::nullopt;
    }
    return TextRange{authority_start + colon + 1, at - colon - 1};
}

std::string redact_url_password(std::string_view url) {
    std::string shown(url);
    if (const auto password = find_url_password(url)) {
        shown.replace(password->offset, password->length, "***");
    }
    return shown;
}

}  // namespace korvex::ws
