#include "session/host_messages.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "console.hpp"
#include "notify.hpp"

namespace korvex::session {
namespace {

using nlohmann::json;

// Containers nested deeper than this make a message invalid.
constexpr int kMaxNesting = 127;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole text as one JSON value, or nothing when it is not exactly one valid value.
std::optional<json> parse_whole(std::string_view text) {
    // The parser skips a leading byte order mark, which is not JSON whitespace, and stops at a
    // NUL byte as if the text ended there; a NUL is never valid anywhere in JSON text.
    if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    bool too_deep = false;
    const json::parser_callback_t limit_nesting = [&too_deep](int depth, json::parse_event_t event,
                                                              json&) {
        // depth counts the containers around this one.
        const bool opens_container =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens_container && depth >= kMaxNesting) {
            too_deep = true;
            return false;
        }
        return true;
    };
    try {
        json value = json::parse(text, limit_nesting, /*allow_exceptions=*/false);
        if (value.is_discarded() || too_deep) {
            return std::nullopt;
        }
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// The reason of the host's last "error" message that nobody has taken yet.
std::optional<std::string>& last_host_error() {
    static std::optional<std::string> reason;
    return reason;
}

// The member as text when it is present and a string.
std::optional<std::string> string_member(const json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

}  // namespace

std::optional<HostNotice> interpret_host_message(std::string_view text) {
    const std::optional<json> message = parse_whole(text);
    if (!message || !message->is_object()) {
        return std::nullopt;
    }
    const std::optional<std::string> type = string_member(*message, "t");
    if (type == "error") {
        return HostError{string_member(*message, "reason").value_or("?")};
    }
    if (type == "attached") {
        return Attached{
            .device_id = string_member(*message, "device_id").value_or("?"),
            .watch_url = string_member(*message, "url").value_or(""),
            .drive_url = string_member(*message, "drive_url"),
        };
    }
    return std::nullopt;
}

std::vector<ConsoleWrite> console_writes(const HostNotice& notice) {
    if (const auto* error = std::get_if<HostError>(&notice)) {
        return {{Stream::err, "host error: " + error->reason + "\n"}};
    }
    const auto& attached = std::get<Attached>(notice);
    std::vector<ConsoleWrite> writes{
        {Stream::out, "\u2714 Korvex live: device " + attached.device_id +
                          "\n  Watch/share: " + attached.watch_url + "\n"},
    };
    if (attached.drive_url) {
        writes.push_back({Stream::out, "  Drive:       " + *attached.drive_url + "\n"});
    }
    return writes;
}

void handle_host_message(std::string_view text) {
    const std::optional<HostNotice> notice = interpret_host_message(text);
    if (!notice) {
        return;
    }
    for (const ConsoleWrite& write : console_writes(*notice)) {
        if (write.stream == Stream::out) {
            console::out(write.text);
        } else {
            console::err(write.text);
        }
    }
    if (const auto* attached = std::get_if<Attached>(&*notice)) {
        notify::status("live: " + attached->watch_url);
    } else {
        last_host_error() = std::get<HostError>(*notice).reason;
    }
}

std::optional<std::string> take_last_host_error() {
    return std::exchange(last_host_error(), std::nullopt);
}

}  // namespace korvex::session
