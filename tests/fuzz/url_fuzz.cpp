// The URL parser on arbitrary text: it must never crash, and what it accepts must hold together.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ws/handshake.hpp"
#include "ws/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = korvex::ws::parse_url(text);
    if (!url) {
        return 0;
    }
    // Invariants of an accepted URL: a host, a target starting with '/', a Host header that ends
    // with the host or its port, and request bytes with no line break smuggled in.
    if (url->host.empty() || url->host_header.empty() || !url->target.starts_with('/') ||
        text.find(url->host_header) == std::string_view::npos) {
        std::abort();
    }
    const auto request = korvex::ws::build_request(*url, "dGhlIHNhbXBsZSBub25jZQ==");
    if (std::ranges::count(request, '\r') != 7 || std::ranges::count(request, '\n') != 7) {
        std::abort();
    }
    return 0;
}
