#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A failure as it travels to the supervisor: what went wrong, then why, outermost first.
// render() gives "message: cause 1: cause 2".
struct Error {
    std::string message;
    std::vector<std::string> causes;

    static Error plain(std::string message);
    // "<prefix><detail>" with the detail repeated as the first cause, the form every
    // WebSocket client error takes ("IO error: Connection refused (os error 111)").
    static Error with_detail(std::string_view prefix, const Error& detail);
    // "<message>: <cause>", the cause with its own causes after it: "cannot read the credential
    // <path>: Permission denied (os error 13)".
    static Error caused_by(std::string message, const Error& cause);
    // "<description> (os error <n>)", the way every system error is shown.
    static Error os(int errnum);

    std::string render() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// The system's own text for an error number, without the number ("No such file or directory").
std::string os_description(int errnum);
// "<description> (os error <n>)".
std::string os_error_text(int errnum);

}  // namespace korvex
