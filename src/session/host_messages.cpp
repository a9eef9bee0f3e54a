/*
 * Turns a host text message into console output and a status. The wanted string members are picked
 * out of the JSON and made into a notice, which is then worded as console writes. The handler runs
 * these steps for each message, remembers the latest error reason and passes the finished report
 * to its sink.
 */
#include "session/host_messages.hpp"

#include <array>

#include "base/printable.hpp"
#include "session/json_members.hpp"

namespace korvex::session {
namespace {

// The members read, in the order of pick_string_members' answer.
enum Member : std::size_t { kType, kReason, kDeviceId, kUrl, kDriveUrl };
// Must stay in the order of Member, whose values index the answer.
constexpr std::array<std::string_view, 5> kMemberNames{"t", "reason", "device_id", "url",
                                                       "drive_url"};

// Enough of each string to fill a printed field: an escape is never shorter than what it stands
// for.
constexpr std::size_t kKeptBytes = kMaxPrintedField;

// The full length goes along with the kept beginning, so that the cut can be measured against the
// whole string.
std::optional<std::string> printed(const std::optional<StringHead>& member) {
    if (!member) {
        return std::nullopt;
    }
    return printable_field(member->head, member->length, kMaxPrintedField);
}

bool is_type(const std::optional<StringHead>& member, std::string_view name) {
    return member && member->length == name.size() && member->head == name;
}

}  // namespace

std::optional<HostNotice> interpret_host_message(std::string_view text) {
    // A repeated name counts with its last value; if that is not a string, the member ends up
    // unset.
    const std::optional<StringMembers> members =
        pick_string_members(text, kMemberNames, kKeptBytes);
    if (!members) {
        return std::nullopt;
    }
    const auto& member = *members;
    if (is_type(member[kType], "error")) {
        return HostError{printed(member[kReason]).value_or("?")};
    }
    if (is_type(member[kType], "attached")) {
        return Attached{
            .device_id = printed(member[kDeviceId]).value_or("?"),
            .watch_url = printed(member[kUrl]).value_or(""),
            .drive_url = printed(member[kDriveUrl]),
        };
    }
    // Also reached when "t" is absent or not a string.
    return std::nullopt;
}

std::vector<ConsoleWrite> console_writes(const HostNotice& notice) {
    if (const auto* error = std::get_if<HostError>(&notice)) {
        return {{Stream::err, journal::Priority::error, "host error: " + error->reason + "\n"}};
    }
    // The early return above leaves Attached as the one alternative, so this get finds it.
    const auto& attached = std::get<Attached>(notice);
    std::vector<ConsoleWrite> writes{
        {Stream::out, journal::Priority::info,
         "\u2714 Korvex live: device " + attached.device_id +
             "\n  Watch/share: " + attached.watch_url + "\n"},
    };
    if (attached.drive_url) {
        writes.push_back(
            {Stream::out, journal::Priority::info, "  Drive:       " + *attached.drive_url + "\n"});
    }
    return writes;
}

std::optional<HostReport> HostMessageHandler::report(std::string_view text) {
    const std::optional<HostNotice> notice = interpret_host_message(text);
    if (!notice) {
        return std::nullopt;
    }
    HostReport report{console_writes(*notice), std::nullopt};
    if (const auto* attached = std::get_if<Attached>(&*notice)) {
        report.status = "live: " + attached->watch_url;
    } else {
        // A later "attached" does not clear the reason; another error replaces it.
        last_error_ = std::get<HostError>(*notice).reason;
    }
    return report;
}

void HostMessageHandler::handle(std::string_view text) {
    // The error reason is already stored when the sink runs.
    if (const std::optional<HostReport> reported = report(text)) {
        print_(*reported);
    }
}

}  // namespace korvex::session
