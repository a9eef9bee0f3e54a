// The hold size's parser on arbitrary text, which comes from the operator's environment (up to
// the first NUL byte, which no environment value holds). None may crash; a size taken is within
// the bound, is what its digits and unit say, and reads back the same written in bytes; a value
// refused gives the one fixed reason, which holds nothing of the value (the environment table
// puts the value, made printable, in front).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/hold_size.hpp"

namespace {

using korvex::session::kMaxHoldSize;
using korvex::session::parse_hold_size;

constexpr std::string_view kReason =
    "is not a size such as 64K: bytes, or K or M after the number, at most 64M";

// The size a text of digits and an optional unit stands for, worked out another way: digit by
// digit, stopping once past the bound. Anything that is not such a text gives nothing.
bool read_by_hand(std::string_view text, std::size_t& size) {
    std::size_t unit = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        unit = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
        unit = 1024 * 1024;
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        if (value * unit > kMaxHoldSize) {
            return false;
        }
    }
    size = static_cast<std::size_t>(value * unit);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text(input.substr(0, input.find('\0')));
    const auto parsed = parse_hold_size(text);
    std::size_t by_hand = 0;
    const bool readable = read_by_hand(text, by_hand);
    if (!parsed) {
        if (readable || text.empty() || parsed.error() != kReason) {
            std::abort();
        }
        return 0;
    }
    if (*parsed > kMaxHoldSize || (!text.empty() && (!readable || by_hand != *parsed))) {
        std::abort();
    }
    const auto again = parse_hold_size(std::to_string(*parsed));
    if (!again || *again != *parsed) {
        std::abort();
    }
    return 0;
}
