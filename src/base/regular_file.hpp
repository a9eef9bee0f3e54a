#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/sys.hpp"

// Small files the agent reads at every session (credentials, certificates, keys), which an
// operator may have replaced by anything: only a regular file is read, never more than a limit,
// and nothing on the way can wait (a FIFO without a writer, a terminal, /dev/zero).
namespace korvex {

// The whole content of the regular file at `path`, or std::nullopt when there is none (ENOENT).
// The path is looked at before it is opened, so no device is ever opened (opening some has side
// effects), and the opened file is looked at again in case it was replaced in between. The open
// cannot wait (O_NONBLOCK), and at most `limit` + 1 bytes are read. Errors, without the path, which
// the caller names: the OS error ("Permission denied (os error 13)"; a directory gives "Is a
// directory (os error 21)"), "not a regular file (a FIFO)" (or a character device, a block device,
// a socket), "larger than <limit>" (as "64 KiB" or "4 MiB" where it divides).
Result<std::optional<std::string>> read_regular_file(sys::Sys& sys, const std::string& path,
                                                     std::size_t limit);

// The limit as read_regular_file's error shows it: "64 KiB", "4 MiB", else "<n> bytes".
std::string size_text(std::size_t bytes);

}  // namespace korvex
