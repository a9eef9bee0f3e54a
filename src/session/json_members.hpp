#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Reads a JSON text (RFC 8259) for a few string members of its top-level object, in one pass and
// in bounded memory: nothing is built for the members that are not asked for, and of a member's
// string only the first bytes are kept. A host may send a 64 MiB message; holding it once is
// enough.
namespace korvex::session {

// Containers nested deeper than this make a text invalid.
inline constexpr std::size_t kMaxJsonNesting = 127;

// The start of a decoded JSON string, and the length of the whole of it.
struct StringHead {
    std::string head;        // its first bytes, cut only between two characters
    std::size_t length = 0;  // bytes of the whole decoded string

    bool operator==(const StringHead&) const = default;
};

// One slot per name asked for: the value of the member's last occurrence in the object when that
// value is a string; nothing when the member is absent or its last value is not a string.
using StringMembers = std::vector<std::optional<StringHead>>;

// Picks `names` (compared byte for byte with the unescaped member names) from the text's top-level
// object, keeping at most `keep` bytes of each string. Nothing when the text is not exactly one
// JSON value with only JSON whitespace around it, when that value is not an object, when it nests
// containers more than kMaxJsonNesting deep, or when it holds a number too large for a double.
std::optional<StringMembers> pick_string_members(std::string_view text,
                                                 std::span<const std::string_view> names,
                                                 std::size_t keep);

}  // namespace korvex::session
