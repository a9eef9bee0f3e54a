/*
 * Reads one credential file through `sys`, keeping an absent credential (an empty optional) apart
 * from one that could not be read (an error).
 */
#include "session/credentials.hpp"

#include "base/regular_file.hpp"

namespace korvex::session {

Result<std::optional<std::string>> read_credential(sys::Sys& sys, std::string_view directory,
                                                   std::string_view name, std::size_t limit) {
    // Joined with an empty directory, the name would become a path at the filesystem root.
    if (directory.empty()) {
        return std::nullopt;
    }
    const std::string path = std::string(directory) + "/" + std::string(name);
    auto content = read_regular_file(sys, path, limit);
    if (!content) {
        return std::unexpected(
            Error::caused_by("cannot read the credential " + path, content.error()));
    }
    return content;
}

}  // namespace korvex::session
