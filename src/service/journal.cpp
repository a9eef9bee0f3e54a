/*
 * Checks a stream's device and inode against the journal's pair and splices priority marks into
 * text. The console does the first once per stream, the second on each write to a stream that
 * matched.
 */
#include "service/journal.hpp"

#include "base/decimal.hpp"

namespace korvex::journal {

bool names_stream(std::string_view journal_stream, unsigned long long device,
                  unsigned long long inode) {
    const std::size_t colon = journal_stream.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    // A half that does not parse gives an empty optional, which equals no number, so malformed
    // text matches nothing.
    return parse_unsigned_decimal(journal_stream.substr(0, colon)) == device &&
           parse_unsigned_decimal(journal_stream.substr(colon + 1)) == inode;
}

std::string with_priority(std::string_view text, Priority priority, bool& at_line_start) {
    std::string marked;
    marked.reserve(text.size() + 8);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(0, length);
        if (at_line_start) {
            marked += '<';
            marked += static_cast<char>('0' + static_cast<int>(priority));
            marked += '>';
        }
        marked += line;
        // `line` holds at least one byte here, so back() is valid. With info, "a" then "b\n" give
        // "<6>a" then "b\n".
        at_line_start = line.back() == '\n';
        text.remove_prefix(length);
    }
    return marked;
}

}  // namespace korvex::journal
