// The response-head check on arbitrary bytes: it must never crash or read past its input, never
// claim more bytes than it was given, and give the same verdict on any longer input once the head
// has ended (bytes after the head are frame bytes and change nothing).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ws/handshake.hpp"

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto verdict = korvex::ws::check_response_head(bytes, kKey);
    if (!verdict || !verdict->has_value()) {
        return 0;
    }
    const std::size_t head_size = **verdict;
    if (head_size == 0 || head_size > size) {
        std::abort();
    }
    // The head alone gives the same verdict.
    const auto head_only = korvex::ws::check_response_head(std::span(bytes).first(head_size), kKey);
    if (!head_only || !head_only->has_value() || **head_only != head_size) {
        std::abort();
    }
    return 0;
}
