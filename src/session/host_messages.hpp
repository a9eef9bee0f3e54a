#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/journal.hpp"

// The host's JSON text messages: "attached" (this source is live, with its watch/share URL) and
// "error" (a problem on the host's side). Everything else the host may say is ignored.
namespace korvex::session {

// A text field from the host is printed with its control characters escaped and at most this many
// bytes of it, followed by a mark that says how much was cut.
inline constexpr std::size_t kMaxPrintedField = 4096;

// The fields of a notice, as they are printed.
struct Attached {
    std::string device_id;  // "?" when the host gave none
    std::string watch_url;  // empty when the host gave none
    std::optional<std::string> drive_url;
};

struct HostError {
    std::string reason;  // "?" when the host gave none
};

using HostNotice = std::variant<Attached, HostError>;

// What a text message asks the agent to report, or nothing for a message that is not JSON, not
// an object, of no known type, nested more than 127 deep or holding a number too large for a
// double. Only the few members that are printed are kept, and of each only what is printed: the
// message itself is never copied.
std::optional<HostNotice> interpret_host_message(std::string_view text);

enum class Stream { out, err };

struct ConsoleWrite {
    Stream stream;
    journal::Priority priority;
    std::string text;
};

// The console writes that report a notice, in order; each is one write on its stream.
std::vector<ConsoleWrite> console_writes(const HostNotice& notice);

// Where the agent stands, for a service manager.
using StatusSink = std::function<void(std::string_view text)>;

// What one text message asks the agent to say: its console writes, in order, and the status to
// set, if any ("live: <watch url>" once the host has attached the source).
struct HostReport {
    std::vector<ConsoleWrite> writes;
    std::optional<std::string> status;
};

// The host's text messages of one session: what each asks the agent to say, handed to the sink
// that prints it, and the reason of the last "error", so that the state after the session shows
// why the host refused it. Prints nothing itself.
class HostMessageHandler {
  public:
    // Prints a report and sets its status; must not be empty.
    using ReportSink = std::function<void(const HostReport& report)>;

    explicit HostMessageHandler(ReportSink print) : print_(std::move(print)) {}

    // The report of one text message; nothing for a message the agent ignores.
    std::optional<HostReport> report(std::string_view text);
    // report(), handed to the sink when there is one. Never fails and never throws.
    void handle(std::string_view text);
    // The reason of the last "error" message reported, if any.
    const std::optional<std::string>& last_error() const { return last_error_; }

  private:
    ReportSink print_;
    std::optional<std::string> last_error_;
};

}  // namespace korvex::session
