#include "service/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "service/journal.hpp"

namespace korvex::console {
namespace {

constexpr int kExitFatal = 101;
// Bytes of standard output held back while no line end has come.
constexpr std::size_t kLineBufferSize = 1024;

std::string& pending_output() {
    static std::string pending;
    return pending;
}

// One standard stream as the console writes it: whether the journal reads it (attach_journal)
// and whether the next byte starts a line.
struct Stream {
    int fd;
    bool journal = false;
    bool at_line_start = true;
};

Stream& stdout_stream() {
    static Stream stream{STDOUT_FILENO};
    return stream;
}

Stream& stderr_stream() {
    static Stream stream{STDERR_FILENO};
    return stream;
}

bool journal_reads(int fd, std::string_view journal_stream) {
    struct stat status {};
    return !journal_stream.empty() && ::fstat(fd, &status) == 0 &&
           journal::names_stream(journal_stream, status.st_dev, status.st_ino);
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

void write_or_die(Stream& stream, std::string_view stream_name, std::string_view bytes,
                  Priority priority) {
    const std::string marked = stream.journal
                                   ? journal::with_priority(bytes, priority, stream.at_line_start)
                                   : std::string();
    if (stream.journal) {
        bytes = marked;
    }
    if (const int failure = write_fully(stream.fd, bytes); failure != 0) {
        fatal("failed printing to " + std::string(stream_name) + ": " + os_error_text(failure));
    }
}

}  // namespace

void attach_journal(std::string_view journal_stream) {
    stdout_stream().journal = journal_reads(STDOUT_FILENO, journal_stream);
    stderr_stream().journal = journal_reads(STDERR_FILENO, journal_stream);
}

void out(std::string_view text, Priority priority) {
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
    write_or_die(stdout_stream(), "stdout", lines, priority);
}

void err(std::string_view text, Priority priority) {
    write_or_die(stderr_stream(), "stderr", text, priority);
}

void fatal(std::string_view message, std::source_location where) {
    std::string report = stderr_stream().journal ? "<3>" : "";
    report += "korvex-agent: fatal error in thread 'main' at ";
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
