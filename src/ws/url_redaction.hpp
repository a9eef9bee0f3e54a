#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The password a URL may carry in its user information ("ws://alice:PASS@host"). The agent never
// uses user information, but a URL is shown in the banner and stays in the process's arguments:
// these find the password in a URL as typed, valid or not, so that it can be hidden.
namespace korvex::ws {

// Bytes [offset, offset + length) of a text.
struct TextRange {
    std::size_t offset;
    std::size_t length;

    bool operator==(const TextRange&) const = default;
};

// The password: after the first ':' of the user information, up to the last '@' of the authority.
// The authority follows the scheme's "://" (or starts the text when there is none) and ends at the
// first '/', '?' or '#', so an '@' in the path or query is no user information. Nothing when there
// is no user information, when it has no ':' (a user name only), or when the password is empty.
std::optional<TextRange> find_url_password(std::string_view url);

// The URL with a password, when it has one, shown as "***"; everything else as it is.
std::string redact_url_password(std::string_view url);

}  // namespace korvex::ws
