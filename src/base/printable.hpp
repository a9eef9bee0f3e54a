#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that comes from outside (the host, the system) made safe to print on a terminal and in the
// journal: no control character reaches them, so such text cannot move the cursor, retitle or
// clear the terminal, or forge a line of its own.
namespace korvex {

// `text` with each control character written as its JSON escape: "\t", "\n" and "\r", and
// "\u001b" for every other C0 character, for DEL (U+007F) and for the C1 characters (U+0080 to
// U+009F), which terminals obey as well. A byte that is not part of valid UTF-8 becomes "\xff".
// Everything else, backslashes included, is kept as it is: ordinary text reads unchanged, and the
// result is its own printable form.
std::string printable(std::string_view text);

// A field of `whole_length` bytes of which only the start, `head`, may be at hand, as printable()
// writes it, cut to at most `limit` bytes between two characters or escapes. When any of the field
// is left out, "…[N bytes cut]" follows, N counting the bytes of the field that are not shown.
std::string printable_field(std::string_view head, std::size_t whole_length, std::size_t limit);

}  // namespace korvex
