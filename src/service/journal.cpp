#include "service/journal.hpp"

#include <charconv>

namespace korvex::journal {

namespace {

std::optional<unsigned long long> parse_decimal(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The journal's priorities that the agent's lines carry.
enum class Priority { error = 3, warning = 4, info = 6 };

// The priority of one console line, from the fixed way each kind of line begins.
Priority priority_of(std::string_view line) {
    if (line.starts_with("error: ") || line.starts_with("host error: ")) {
        return Priority::error;
    }
    if (line.starts_with("warning: ")) {
        return Priority::warning;
    }
    return Priority::info;
}

}  // namespace

bool names_stream(std::string_view journal_stream, unsigned long long device,
                  unsigned long long inode) {
    const std::size_t colon = journal_stream.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    return parse_decimal(journal_stream.substr(0, colon)) == device &&
           parse_decimal(journal_stream.substr(colon + 1)) == inode;
}

std::string with_priorities(std::string_view text, bool& at_line_start) {
    std::string marked;
    marked.reserve(text.size() + 8);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(0, length);
        if (at_line_start) {
            marked += '<';
            marked += static_cast<char>('0' + static_cast<int>(priority_of(line)));
            marked += '>';
        }
        marked += line;
        at_line_start = line.back() == '\n';
        text.remove_prefix(length);
    }
    return marked;
}

}  // namespace korvex::journal
