#include "ws/url.hpp"

#include "ws/ws_error.hpp"

namespace korvex::ws {

std::string_view Url::address_host() const {
    std::string_view view = host;
    if (view.size() >= 2 && view.front() == '[' && view.back() == ']') {
        view = view.substr(1, view.size() - 2);
    }
    return view;
}

Result<Url> parse_url(std::string_view text) {
    (void)text;
    return std::unexpected(http_format_error("invalid format"));
}

}  // namespace korvex::ws
