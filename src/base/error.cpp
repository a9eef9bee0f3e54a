/*
 * Builds errors as a message plus a flat list of causes, and joins them into text only in
 * render().
 */
#include "base/error.hpp"

#include <cstring>

namespace korvex {

Error Error::plain(std::string message) {
    return Error{std::move(message), {}};
}

Error Error::with_detail(std::string_view prefix, const Error& detail) {
    // The detail's text lands in both the message and the first cause, so prefix "A: " with detail
    // "b" renders as "A: b: b".
    return caused_by(std::string(prefix) + detail.message, detail);
}

Error Error::caused_by(std::string message, const Error& cause) {
    Error error{std::move(message), {cause.message}};
    // The cause's own causes follow its message, keeping the list outermost first.
    error.causes.insert(error.causes.end(), cause.causes.begin(), cause.causes.end());
    return error;
}

Error Error::os(int errnum) {
    return plain(os_error_text(errnum));
}

std::string Error::render() const {
    std::string text = message;
    for (const auto& cause : causes) {
        text += ": ";
        text += cause;
    }
    return text;
}

std::string os_description(int errnum) {
    // strerror_r comes in two flavours; strerrordesc_np is thread-safe and never localised.
    const char* description = strerrordesc_np(errnum);
    // The description is null for an unknown number, and a std::string cannot be built from null.
    if (description == nullptr) {
        return "Unknown error " + std::to_string(errnum);
    }
    return description;
}

std::string os_error_text(int errnum) {
    return os_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace korvex
