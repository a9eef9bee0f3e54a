#include "cli/alphanumeric.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace korvex::cli {

namespace {

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Sorted, disjoint and not adjacent; regenerate with gen_alnum_table.py.
constexpr CodePointRange kAlphanumericRanges[] = {
#include "cli/alnum_table.inc"
};

}  // namespace

bool is_alphanumeric(char32_t scalar) {
    const auto point = static_cast<std::uint32_t>(scalar);
    // The first range whose end is not below the code point is the only one that can hold it.
    const auto* candidate = std::lower_bound(
        std::begin(kAlphanumericRanges), std::end(kAlphanumericRanges), point,
        [](const CodePointRange& range, std::uint32_t value) { return range.last < value; });
    return candidate != std::end(kAlphanumericRanges) && candidate->first <= point;
}

}  // namespace korvex::cli
