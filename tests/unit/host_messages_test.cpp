/*
 * Checks the path of a host message from JSON text to console output. The lower tests call
 * interpret_host_message, which yields a notice or nothing, and console_writes, which turns a
 * notice into writes with a stream and a text. The later ones drive HostMessageHandler, which
 * delivers the writes and an optional status through a callback and keeps the latest host error
 * between messages. Text that is invalid or of an unknown type is expected to print nothing, and
 * fields from the host must come out with control characters escaped and their length bounded.
 */
#include "session/host_messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::session {
namespace {

// A console write reduced to what the tables compare. The priority is left out here and is checked
// through the handler instead.
struct Printed {
    Stream stream;
    std::string text;
    bool operator==(const Printed&) const = default;
    // GoogleTest uses this operator when a comparison fails. PrintToString quotes and escapes the
    // text, so a stray line feed or control character shows in the failure message instead of
    // acting on the terminal.
    friend std::ostream& operator<<(std::ostream& os, const Printed& p) {
        return os << (p.stream == Stream::out ? "out:" : "err:") << testing::PrintToString(p.text);
    }
};

// Runs both stages on one message. Each write stays an entry of its own, so a case also fixes how
// the text is split into writes. A message that yields no notice gives an empty vector, whether it
// was malformed or just of an unknown type.
std::vector<Printed> printed_for(std::string_view text) {
    std::vector<Printed> printed;
    if (const auto notice = interpret_host_message(text)) {
        for (const ConsoleWrite& write : console_writes(*notice)) {
            printed.push_back({write.stream, write.text});
        }
    }
    return printed;
}

// Depth 2 gives "[[]]". The object that a case puts around the arrays is one level more, so
// nested_arrays(126) inside it makes 127 levels.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// depth objects, each the only member of the one around it.
std::string nested_objects(int depth) {
    // The loop starts at 1 because the innermost "{}" is a level itself: depth 3 gives two
    // openings, "{}" and two closing braces. The depth must be at least 1, since at 0 the count of
    // closing braces would be -1, which turns into a huge size.
    std::string text;
    for (int i = 1; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

// The fixed start of the first live line; the device id, or "?" in its place, follows directly.
const std::string kLive = "\u2714 Korvex live: device ";

std::string repeat(std::string_view text, std::size_t times) {
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// Line feeds written as JSON escapes.
std::string printable_json(std::string_view line_feeds) {
    // The raw literal is two characters, a backslash and an n, which the JSON parser decodes back
    // to one line feed. Only the argument's length is used, so the caller must pass nothing but
    // line feeds.
    return repeat(R"(\n)", line_feeds.size());
}

// An empty `expected` means that the message must print nothing at all.
struct Case {
    const char* what;
    std::string text;
    std::vector<Printed> expected;
};

TEST(host_messages_test, prints_exactly_what_each_message_asks_for) {
    // Most rows send an error without a reason, because "host error: ?" is the shortest proof that
    // the text was accepted. The two rows with a NUL give the length 14, which is 13 characters of
    // JSON and the NUL; without it the literal would end at the NUL and the byte under test would
    // be lost.
    const std::vector<Case> cases{
        {"attached with every member: live lines in one write, then the drive line",
         R"({"t":"attached","device_id":"dev-7","url":"https://k.example/w/7","drive_url":"https://k.example/d/7"})",
         {{Stream::out, kLive + "dev-7\n  Watch/share: https://k.example/w/7\n"},
          {Stream::out, "  Drive:       https://k.example/d/7\n"}}},
        {"no drive_url: no drive line",
         R"({"t":"attached","device_id":"d","url":"u"})",
         {{Stream::out, kLive + "d\n  Watch/share: u\n"}}},
        {"drive_url null is not a string",
         R"({"t":"attached","device_id":"d","url":"u","drive_url":null})",
         {{Stream::out, kLive + "d\n  Watch/share: u\n"}}},
        {"drive_url a number is not a string",
         R"({"t":"attached","device_id":"d","url":"u","drive_url":5})",
         {{Stream::out, kLive + "d\n  Watch/share: u\n"}}},
        {"empty drive_url still prints the drive line",
         R"({"t":"attached","device_id":"d","url":"u","drive_url":""})",
         {{Stream::out, kLive + "d\n  Watch/share: u\n"}, {Stream::out, "  Drive:       \n"}}},
        {"bare attached: ? for the device, nothing after the label",
         R"({"t":"attached"})",
         {{Stream::out, kLive + "?\n  Watch/share: \n"}}},
        {"device_id and url of other types take their substitutes",
         R"({"t":"attached","device_id":7,"url":["u"]})",
         {{Stream::out, kLive + "?\n  Watch/share: \n"}}},
        {"bare error", R"({"t":"error"})", {{Stream::err, "host error: ?\n"}}},
        {"error with a reason",
         R"({"t":"error","reason":"bad key"})",
         {{Stream::err, "host error: bad key\n"}}},
        {"reason a number", R"({"t":"error","reason":3})", {{Stream::err, "host error: ?\n"}}},
        {"reason an object",
         R"({"t":"error","reason":{"a":1}})",
         {{Stream::err, "host error: ?\n"}}},
        {"reason null", R"({"t":"error","reason":null})", {{Stream::err, "host error: ?\n"}}},
        {"a line feed in a reason is escaped: it cannot start a line of its own",
         R"({"t":"error","reason":"a\nerror: forged"})",
         {{Stream::err, "host error: a\\nerror: forged\n"}}},
        {"type names are case-sensitive", R"({"t":"Error"})", {}},
        {"type a number", R"({"t":1})", {}},
        {"type null", R"({"t":null})", {}},
        {"no type", R"({"reason":"x"})", {}},
        {"member names are case-sensitive", R"({"T":"error"})", {}},
        {"a type only inside a nested object does not count", R"({"x":{"t":"error"}})", {}},
        {"an array", R"([{"t":"error"}])", {}},
        {"a bare string", R"("error")", {}},
        {"not JSON", "host says hi", {}},
        {"empty text", "", {}},
        {"only whitespace", " \n", {}},
        {"leading space inside the type", R"({"t":" error"})", {}},
        {"trailing space inside the type", R"({"t":"error "})", {}},
        {"other types are ignored", R"({"t":"ping"})", {}},
        {"the last duplicate member counts",
         R"({"t":"attached","t":"error"})",
         {{Stream::err, "host error: ?\n"}}},
        {"the last duplicate reason counts",
         R"({"t":"error","reason":"a","reason":"b"})",
         {{Stream::err, "host error: b\n"}}},
        {"a second value makes the text invalid", R"({"t":"error"}{"t":"error"})", {}},
        {"trailing garbage makes the text invalid", R"({"t":"error"} x)", {}},
        {"a trailing comma is not JSON", R"({"t":"error",})", {}},
        {"JSON whitespace around the value is allowed",
         " \r\n\t{\"t\":\"error\"}\n \t\r",
         {{Stream::err, "host error: ?\n"}}},
        {"a form feed is not JSON whitespace", "\f{\"t\":\"error\"}", {}},
        {"a byte order mark is not JSON whitespace", "\xEF\xBB\xBF{\"t\":\"error\"}", {}},
        {"comments are not JSON", R"({"t":"error"} // x)", {}},
        {"an escaped letter in the type",
         R"({"t":"\u0065rror"})",
         {{Stream::err, "host error: ?\n"}}},
        {"an escaped member name",
         R"({"\u0074":"error","re\u0061son":"r"})",
         {{Stream::err, "host error: r\n"}}},
        {"escapes in values are decoded, surrogate pairs included",
         R"({"t":"error","reason":"\"q\" \\ \/ \u00e9 \ud83d\ude00 \t"})",
         {{Stream::err, "host error: \"q\" \\ / \u00e9 \U0001F600 \\t\n"}}},
        {"raw UTF-8 is printed as it came",
         "{\"t\":\"attached\",\"device_id\":\"\u00fc\u2714\"}",
         {{Stream::out, kLive + "\u00fc\u2714\n  Watch/share: \n"}}},
        {"a lone surrogate escape is not valid JSON", R"({"t":"error","reason":"\ud800"})", {}},
        {"an unescaped control character is not valid JSON",
         "{\"t\":\"error\",\"reason\":\"a\tb\"}",
         {}},
        {"a number with a leading zero is not valid JSON", R"({"t":"error","n":01})", {}},
        {"members of any other type are ignored",
         R"({"t":"error","reason":"r","n":-1.5e3,"b":true,"o":{"k":[1,{}]},"z":null})",
         {{Stream::err, "host error: r\n"}}},
        {"127 levels of nesting are allowed",
         R"({"t":"error","x":)" + nested_arrays(126) + "}",
         {{Stream::err, "host error: ?\n"}}},
        {"128 levels of nesting make the text invalid",
         R"({"t":"error","x":)" + nested_arrays(127) + "}",
         {}},
        {"127 levels of objects are allowed",
         R"({"t":"error","x":)" + nested_objects(126) + "}",
         {{Stream::err, "host error: ?\n"}}},
        {"128 levels of objects make the text invalid",
         R"({"t":"error","x":)" + nested_objects(127) + "}",
         {}},
        {"a NUL after the value is trailing garbage", std::string("{\"t\":\"error\"}\0", 14), {}},
        {"an escaped NUL is decoded, then printed as its escape",
         R"({"t":"error","reason":"a\u0000b"})",
         {{Stream::err, "host error: a\\u0000b\n"}}},
        {"a NUL before the value is not JSON", std::string("\0{\"t\":\"error\"}", 14), {}},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row by its
    // label.
    for (const Case& c : cases) {
        EXPECT_EQ(printed_for(c.text), c.expected) << c.what;
    }
}

TEST(host_messages_test, fields_are_printed_without_control_characters) {
    // ESC starts terminal sequences, CR and LF forge lines, U+009B (CSI) is ESC [ in one
    // character; raw and escaped in the JSON alike.
    const std::string hostile = R"(a\u001b]0;x\u0007\r\nerror: y)"
                                "\u009b2J\x7f";
    // A raw literal, so these backslashes are printed characters. The JSON escapes in `hostile`
    // are first decoded to real control characters and then escaped again for printing, which
    // brings back the same spelling. U+009B and DEL arrive raw, which JSON permits, and gain an
    // escape only on the way out.
    const std::string shown = R"(a\u001b]0;x\u0007\r\nerror: y\u009b2J\u007f)";
    EXPECT_EQ(printed_for(R"({"t":"error","reason":")" + hostile + "\"}"),
              (std::vector<Printed>{{Stream::err, "host error: " + shown + "\n"}}));
    // Device id, watch URL and drive URL each carry the same text, so a field that skipped the
    // escaping would show here.
    EXPECT_EQ(
        printed_for(R"({"t":"attached","device_id":")" + hostile + R"(","url":")" + hostile +
                    R"(","drive_url":")" + hostile + "\"}"),
        (std::vector<Printed>{{Stream::out, kLive + shown + "\n  Watch/share: " + shown + "\n"},
                              {Stream::out, "  Drive:       " + shown + "\n"}}));
}

TEST(host_messages_test, a_long_field_is_cut_with_a_mark) {
    const std::string url = "https://k.example/" + std::string(kMaxPrintedField, 'w');
    const auto printed = printed_for(R"({"t":"attached","device_id":"d","url":")" + url + "\"}");
    // The limit covers the field's own bytes; the mark is added after them, so the printed field
    // is a little longer than the limit.
    const std::string cut = url.substr(0, kMaxPrintedField) + "\u2026[18 bytes cut]";
    EXPECT_EQ(printed,
              (std::vector<Printed>{{Stream::out, kLive + "d\n  Watch/share: " + cut + "\n"}}));
    // A field of escapes is cut by its printed length.
    const std::string escapes(kMaxPrintedField, '\n');
    // Each line feed takes two printed bytes, so only half of them fit. The mark counts the bytes
    // of the decoded field that were left out, not their printed form: 2048 line feeds are cut,
    // although they would have printed as 4096 bytes.
    EXPECT_EQ(
        printed_for(R"({"t":"error","reason":")" + printable_json(escapes) + "\"}"),
        (std::vector<Printed>{{Stream::err, "host error: " + repeat("\\n", kMaxPrintedField / 2) +
                                                "\u2026[2048 bytes cut]\n"}}));
    // A type is compared whole: one that only starts with "error" is no error.
    EXPECT_EQ(printed_for(R"({"t":"error)" + std::string(kMaxPrintedField, ' ') + "\"}"),
              std::vector<Printed>{});
}

TEST(host_messages_test, attached_notice_keeps_the_watch_url) {
    const auto notice = interpret_host_message(R"({"t":"attached","url":"https://w/1"})");
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(notice.has_value());
    // A notice is a variant; get_if returns null when it holds another alternative, which the
    // assertion below catches before the pointer is used.
    const auto* attached = std::get_if<Attached>(&*notice);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->watch_url, "https://w/1");
    // An absent drive URL stays distinct from an empty one, for which the drive line is still
    // printed.
    EXPECT_FALSE(attached->drive_url.has_value());
}

// What a handler did with a few messages: its console writes, the statuses it set and the last
// error it kept.
struct Handled {
    // Texts of one stream are joined, so the borders between writes are lost here; `priorities`
    // still has one entry for each write.
    std::string out;
    std::string err;
    std::vector<std::string> statuses;
    std::optional<std::string> last_error;
    // Each write's stream with its journal priority.
    std::vector<std::pair<Stream, journal::Priority>> priorities;
};

// Feeds all the messages to a single handler, in order, so that what it remembers from one message
// to the next can be seen.
Handled handled(const std::vector<std::string_view>& messages) {
    Handled result;
    // The callback writes into `result` by reference; `result` is declared before the handler and
    // so outlives it.
    HostMessageHandler handler([&](const HostReport& report) {
        for (const ConsoleWrite& write : report.writes) {
            (write.stream == Stream::out ? result.out : result.err) += write.text;
            result.priorities.emplace_back(write.stream, write.priority);
        }
        // A report need not carry a status. Only those that do are recorded, so the vector also
        // shows how many were set.
        if (report.status) {
            result.statuses.push_back(*report.status);
        }
    });
    for (const std::string_view message : messages) {
        handler.handle(message);
    }
    // Read once after the last message: this is what the handler still remembers, not something a
    // report delivered.
    result.last_error = handler.last_error();
    return result;
}

TEST(host_messages_test, handler_reports_the_live_status_and_keeps_the_hosts_reason) {
    // The third message is not JSON and must leave no trace: no write, no status, and the error
    // kept from the second one still in place.
    const Handled got = handled({
        R"({"t":"attached","device_id":"d","url":"u","drive_url":"v"})",
        R"({"t":"error","reason":"r"})",
        "not json",
    });
    EXPECT_EQ(got.out, kLive + "d\n  Watch/share: u\n  Drive:       v\n");
    EXPECT_EQ(got.err, "host error: r\n");
    // The status names the watch URL "u", not the drive URL "v", and the error that follows does
    // not add a status.
    EXPECT_EQ(got.statuses, std::vector<std::string>{"live: u"});
    EXPECT_EQ(got.last_error, "r");
    // The host's error is an error line for the journal; the rest is information.
    using journal::Priority;
    // Three entries from two messages, since the attachment makes two writes: the live lines and
    // the drive line.
    EXPECT_EQ(got.priorities, (std::vector<std::pair<Stream, Priority>>{
                                  {Stream::out, Priority::info},
                                  {Stream::out, Priority::info},
                                  {Stream::err, Priority::error},
                              }));
}

TEST(host_messages_test, the_last_host_error_is_the_latest_and_outlasts_other_messages) {
    // The second error replaces the first, and the two messages after it check that only another
    // error changes what is kept.
    const Handled got = handled({
        R"({"t":"error","reason":"first"})",
        R"({"t":"error","reason":"wrong secret"})",
        // Neither an attachment nor an unknown message clears it.
        R"({"t":"attached","device_id":"d","url":"u"})",
        R"({"t":"other"})",
    });
    EXPECT_EQ(got.last_error, "wrong secret");
    // A fresh handler that saw only an attachment has no error to tell, which is nullopt and not
    // an empty text.
    EXPECT_EQ(handled({R"({"t":"attached","device_id":"d","url":"u"})"}).last_error, std::nullopt);
}

}  // namespace
}  // namespace korvex::session
