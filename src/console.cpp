#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "error.hpp"

namespace korvex::console {
namespace {

constexpr int kExitFatal = 101;
// Bytes of standard output held back while no line end has come.
constexpr std::size_t kLineBufferSize = 1024;

std::string& pending_output() {
    static std::string pending;
    return pending;
}

// Writes every byte or reports the errno of the failing write.
int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void write_or_die(int fd, std::string_view stream_name, std::string_view bytes) {
    if (const int failure = write_fully(fd, bytes); failure != 0) {
        fatal("failed printing to " + std::string(stream_name) + ": " + os_error_text(failure));
    }
}

}  // namespace

void out(std::string_view text) {
    std::string& pending = pending_output();
    pending.append(text);
    const std::size_t line_end = pending.rfind('\n');
    std::size_t flush_length = line_end == std::string::npos ? 0 : line_end + 1;
    if (pending.size() >= kLineBufferSize) {
        flush_length = pending.size();
    }
    if (flush_length == 0) {
        return;
    }
    const std::string lines = pending.substr(0, flush_length);
    pending.erase(0, flush_length);
    write_or_die(STDOUT_FILENO, "stdout", lines);
}

void err(std::string_view text) {
    write_or_die(STDERR_FILENO, "stderr", text);
}

void fatal(std::string_view message, std::source_location where) {
    std::string report = "korvex-agent: fatal error in thread 'main' at ";
    report += where.file_name();
    report += ':';
    report += std::to_string(where.line());
    report += ": ";
    report += message;
    report += '\n';
    // Standard error may be the stream that failed; the report is then lost, the status is not.
    (void)write_fully(STDERR_FILENO, report);
    // The kernel closes the serial device and the host connection; nothing is said to the host.
    std::_Exit(kExitFatal);
}

}  // namespace korvex::console
