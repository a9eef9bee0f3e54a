// The proxy codec on arbitrary bytes, which come from the proxy (its reply) or the environment
// (proxy URL, no_proxy list). None may crash or read past its input; the reply check never claims
// more bytes than it was given and gives the same verdict on the head alone once it has ended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/proxy_connect.hpp"
#include "net/proxy_env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    if (auto proxy = korvex::net::parse_proxy_url(text, "all_proxy")) {
        const korvex::ws::Url target{korvex::ws::Scheme::wss, "h", 443, "h", "/"};
        if (korvex::net::connect_request(*proxy, target).empty()) {
            std::abort();
        }
    }
    (void)korvex::net::bypasses_proxy(text, "plc.example.com", 443);
    (void)korvex::net::bypasses_proxy(text, "fd00::1", 443);

    const auto verdict = korvex::net::check_connect_reply(bytes);
    if (!verdict || !verdict->has_value()) {
        return 0;
    }
    const std::size_t head_size = **verdict;
    if (head_size == 0 || head_size > size) {
        std::abort();
    }
    const auto head_only = korvex::net::check_connect_reply(std::span(bytes).first(head_size));
    if (!head_only || !head_only->has_value() || **head_only != head_size) {
        std::abort();
    }
    return 0;
}
