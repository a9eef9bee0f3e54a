/*
 * Pins down what parse_args makes of a command line: either Parsed, with the option values and the
 * places of the secrets, or ParseExit, with a status and a text. The tables of argument lists
 * mostly go through the parse helpers, which put a program name in front, and the alternative that
 * comes back is compared. Expected error texts are joined from kUsage and kMoreInformation, so new
 * wording there moves many cases at once. The last test goes on to scrub_secrets, which takes the
 * positions found by a parse of the same argv.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::cli {
namespace {

// Puts the program name at index 0 and the arguments from index 1 on, so positions in
// Parsed::secrets count the program name too. The vector is gone once this returns; the characters
// behind the views belong to the caller.
std::variant<Parsed, ParseExit> parse_line(std::string_view program,
                                           std::span<const std::string_view> arguments) {
    std::vector<std::string_view> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return parse_args(argv);
}

std::variant<Parsed, ParseExit> parse(std::span<const std::string_view> arguments) {
    return parse_line("korvex-agent", arguments);
}

// Lets a test write the arguments as a braced list. The span made here selects the overload above,
// and it views the list's own array, which lives until the caller's full expression ends.
std::variant<Parsed, ParseExit> parse(std::initializer_list<std::string_view> arguments) {
    return parse(std::span(arguments.begin(), arguments.size()));
}

// The help screen as the operator sees it, shared with the black-box tests.
std::string help_screen() {
    // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string
    // and no error here; the help test then fails on the comparison.
    std::ifstream file(KORVEX_GOLDEN_DIR "/help.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const std::string kHelpScreen = help_screen();

// Both pieces begin with a line feed, which makes the blank line before them. A message line,
// kUsage and kMoreInformation can thus be joined without further separators.
const std::string kUsage = "\nUsage: korvex-agent [OPTIONS] --port <PORT>\n";
const std::string kMoreInformation = "\nFor more information, try '--help'.\n";

// Help wins only over what follows it. In "-hp" the h is acted on before the p, which would
// otherwise want a value, and a second --baud after --help is not reported as a repeat.
TEST(args_test, help_screen_is_exact_and_exits_with_status_0) {
    for (const auto& line : std::vector<std::vector<std::string_view>>{
             {"korvex-agent", "--help"},
             {"korvex-agent", "-h"},
             {"korvex-agent", "-p", "/dev/ttyUSB0", "-h"},
             // --help stops parsing where it is met: later arguments are never looked at
             {"korvex-agent", "--help", "--baud", "abc", "--bogus"},
             {"korvex-agent", "-hp"},
             {"korvex-agent", "--baud=9600", "--help", "--baud=9600"},
         }) {
        const auto result = parse_args(line);
        const auto* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr) << line.back();
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->text, kHelpScreen);
    }
}

// The usage line takes the last path component that can name a file: a trailing solidus or "/." is
// passed over, so "bin/relay/." gives relay. For "..", an empty name, the root alone or bytes that
// are not UTF-8, the fixed name korvex-agent stands in.
TEST(args_test, program_name_is_the_last_component_of_the_invocation_name) {
    struct Case {
        std::string_view invocation;
        std::string_view usage;
    };
    for (const Case& c : std::vector<Case>{
             {"/usr/local/bin/korvex-agent", "Usage: korvex-agent [OPTIONS] --port <PORT>\n"},
             {"./relay", "Usage: relay [OPTIONS] --port <PORT>\n"},
             {"bin/relay/", "Usage: relay [OPTIONS] --port <PORT>\n"},
             {"bin/relay/.", "Usage: relay [OPTIONS] --port <PORT>\n"},
             // no last component that names a file
             {"bin/..", "Usage: korvex-agent [OPTIONS] --port <PORT>\n"},
             {"", "Usage: korvex-agent [OPTIONS] --port <PORT>\n"},
             {"/", "Usage: korvex-agent [OPTIONS] --port <PORT>\n"},
             // not valid UTF-8
             {"/opt/k\xff", "Usage: korvex-agent [OPTIONS] --port <PORT>\n"},
             {"/opt/\xce\xbb-agent", "Usage: \xce\xbb-agent [OPTIONS] --port <PORT>\n"},
         }) {
        const auto help = parse_line(c.invocation, std::vector<std::string_view>{"--help"});
        EXPECT_NE(std::get<ParseExit>(help).text.find(c.usage), std::string::npos) << c.invocation;
        // An empty argument list lacks --port, so this takes the error path, which has to show the
        // same program name as the help path.
        const auto error = parse_line(c.invocation, {});
        EXPECT_NE(std::get<ParseExit>(error).text.find(c.usage), std::string::npos) << c.invocation;
    }
}

TEST(args_test, accepts_every_form_of_every_option) {
    auto on_port = [](std::string_view port) {
        Args args;
        args.port = port;
        return args;
    };
    const Args defaults = on_port("/dev/ttyUSB0");
    // Changes a copy of defaults, so rows stay independent and state just their difference.
    // Setting a.baud = 9600 expects port /dev/ttyUSB0, baud 9600 and the defaults elsewhere.
    auto with = [&](auto change) {
        Args args = defaults;
        change(args);
        return args;
    };
    struct Case {
        std::vector<std::string_view> arguments;
        Args expected;
    };
    // One '=' right after a short option's letter is a separator and is dropped: -p=/dev/ttyUSB0
    // gives /dev/ttyUSB0, while -p==a gives =a. A long option splits at its first '=', so
    // --port=a=b gives a=b. An attached value may look like an option, as in --secret=--port;
    // standing apart, such a value is refused, as the next test shows. A lone '-' is a value.
    const std::vector<Case> cases{
        // only the required option: every other field keeps its default
        {{"--port", "/dev/ttyUSB0"}, defaults},
        {{"--port=/dev/ttyUSB0"}, defaults},
        {{"-p", "/dev/ttyUSB0"}, defaults},
        {{"-p/dev/ttyUSB0"}, defaults},
        {{"-p=/dev/ttyUSB0"}, defaults},
        // long and short, value apart, attached, after '='
        {{"-p/dev/ttyUSB0", "--baud", "9600"}, with([](Args& a) { a.baud = 9600; })},
        {{"-p/dev/ttyUSB0", "--baud=9600"}, with([](Args& a) { a.baud = 9600; })},
        {{"-p/dev/ttyUSB0", "-b", "9600"}, with([](Args& a) { a.baud = 9600; })},
        {{"-p/dev/ttyUSB0", "-b9600"}, with([](Args& a) { a.baud = 9600; })},
        {{"-p/dev/ttyUSB0", "-b=9600"}, with([](Args& a) { a.baud = 9600; })},
        {{"-p/dev/ttyUSB0", "--baud=+9600"}, with([](Args& a) { a.baud = 9600; })},
        // the ends of the ranges
        {{"-p/dev/ttyUSB0", "--baud", "0"}, with([](Args& a) { a.baud = 0; })},
        {{"-p/dev/ttyUSB0", "--baud", "4294967295"}, with([](Args& a) { a.baud = 4294967295u; })},
        {{"-p/dev/ttyUSB0", "--baud=-0"}, with([](Args& a) { a.baud = 0; })},
        {{"-p/dev/ttyUSB0", "--lane", "255"}, with([](Args& a) { a.lane = 255; })},
        {{"-p/dev/ttyUSB0", "--lane=007"}, with([](Args& a) { a.lane = 7; })},
        // any order, every option at once
        {{"--rs485", "--secret", "s3", "--lane", "2", "--device", "Meter", "--key", "k", "--host",
          "ws://gw:9", "-b", "57600", "-p", "/dev/ttyUSB0"},
         Args{"/dev/ttyUSB0", 57600, "ws://gw:9", "k", "Meter", 2, true, "s3"}},
        // text values are taken exactly as typed, empty ones included
        {{"-p", "", "--host", ""},
         [&] {
             // Written out because with() starts from defaults and its /dev/ttyUSB0, while this
             // row needs an empty port as well as an empty host.
             Args args = on_port("");
             args.host = "";
             return args;
         }()},
        {{"--port="}, on_port("")},
        {{"-p="}, on_port("")},
        {{"-p", "-"}, on_port("-")},
        {{"-p", "/dev/ttyUSB0", "--key", "", "--device="}, with([](Args& a) {
             a.key = "";
             a.device = "";
         })},
        {{"-p", " /dev/tty S0 "}, on_port(" /dev/tty S0 ")},
        {{"--port=a=b"}, on_port("a=b")},
        {{"-p==a"}, on_port("=a")},
        {{"-p", "/dev/ttyUSB0", "--secret=--port"}, with([](Args& a) { a.secret = "--port"; })},
        {{"-p", "/dev/\xd0\xbf\xd0\xbe\xd1\x80\xd1\x82"},
         on_port("/dev/\xd0\xbf\xd0\xbe\xd1\x80\xd1\x82")},
        // a trailing "--" ends the options and changes nothing
        {{"-p", "/dev/ttyUSB0", "--"}, defaults},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        const auto* parsed = std::get_if<Parsed>(&result);
        // The streamed message is evaluated only on failure, so std::get<ParseExit> is not reached
        // for an accepted line.
        ASSERT_NE(parsed, nullptr) << std::get<ParseExit>(result).text;
        EXPECT_EQ(parsed->args, c.expected) << c.arguments.front();
    }
}

// Each line reports one error, and the rows fix which. For --baud abc --help it is the bad value,
// for -b abc --bogus the unknown option, and for --baud 1 --baud=abc the repeat rather than the
// second value. A missing --port is reported when nothing else is wrong.
TEST(args_test, rejects_bad_command_lines_with_exact_text_and_status_2) {
    const std::string required =
        "error: the following required arguments were not provided:\n  --port <PORT>\n" + kUsage +
        kMoreInformation;
    // For errors about an option's value, bad or missing. These leave out the usage: the message
    // line, a blank line, then the hint at --help.
    auto plain = [](std::string_view text) {
        return "error: " + std::string(text) + "\n" + kMoreInformation;
    };
    // For errors about the shape of the line: an unknown argument, a value given to a flag, a
    // repeated option. The usage stands between message and hint.
    auto with_usage = [](std::string_view text) {
        return "error: " + std::string(text) + "\n" + kUsage + kMoreInformation;
    };
    struct Case {
        std::vector<std::string_view> arguments;
        std::string expected;
    };
    // Numbers pass two checks with different reasons. 9223372036854775808 is one more than a
    // signed 64-bit number holds, so it is too large to fit; 4294967296 fits but is one past the
    // baud range, so the range is named. The quoted value is as typed and the number after it as
    // parsed, hence '+0256' and 256. A negative number gets that far only when attached: --lane=-1
    // is out of range, --lane -1 is an unexpected argument.
    const std::vector<Case> cases{
        {{}, required},
        {{"--baud", "9600"}, required},
        {{"--rs485", "--"}, required},
        // not decimal numbers: the reason of a signed 64-bit read
        {{"-p", "x", "--baud", "abc"},
         plain("invalid value 'abc' for '--baud <BAUD>': invalid digit found in string")},
        {{"-p", "x", "--baud", "0x10"},
         plain("invalid value '0x10' for '--baud <BAUD>': invalid digit found in string")},
        {{"-p", "x", "--baud", " 9600"},
         plain("invalid value ' 9600' for '--baud <BAUD>': invalid digit found in string")},
        {{"-p", "x", "--lane=+"},
         plain("invalid value '+' for '--lane <LANE>': invalid digit found in string")},
        {{"-p", "x", "-b", "-"},
         plain("invalid value '-' for '--baud <BAUD>': invalid digit found in string")},
        {{"-p", "x", "--baud="},
         plain("invalid value '' for '--baud <BAUD>': cannot parse integer from empty string")},
        {{"-p", "x", "--baud", ""},
         plain("invalid value '' for '--baud <BAUD>': cannot parse integer from empty string")},
        {{"-p", "x", "--baud", "9223372036854775808"},
         plain("invalid value '9223372036854775808' for '--baud <BAUD>': number too large to fit "
               "in target type")},
        {{"-p", "x", "--lane=-9223372036854775809"},
         plain("invalid value '-9223372036854775809' for '--lane <LANE>': number too small to fit "
               "in target type")},
        // in 64 bits but out of range: the message shows the parsed number
        {{"-p", "x", "--baud", "4294967296"},
         plain("invalid value '4294967296' for '--baud <BAUD>': 4294967296 is not in "
               "0..=4294967295")},
        {{"-p", "x", "--lane", "256"},
         plain("invalid value '256' for '--lane <LANE>': 256 is not in 0..=255")},
        {{"-p", "x", "--lane=-1"},
         plain("invalid value '-1' for '--lane <LANE>': -1 is not in 0..=255")},
        {{"-p", "x", "--lane=+0256"},
         plain("invalid value '+0256' for '--lane <LANE>': 256 is not in 0..=255")},
        {{"-p", "x", "--baud=-9223372036854775808"},
         plain("invalid value '-9223372036854775808' for '--baud <BAUD>': -9223372036854775808 is "
               "not in 0..=4294967295")},
        // a bad value before --help fails first
        {{"--baud", "abc", "--help"},
         plain("invalid value 'abc' for '--baud <BAUD>': invalid digit found in string")},
        {{"-b", "abc", "-h"},
         plain("invalid value 'abc' for '--baud <BAUD>': invalid digit found in string")},
        // a missing value: last argument, or followed by another option
        {{"--port"}, plain("a value is required for '--port <PORT>' but none was supplied")},
        {{"-p"}, plain("a value is required for '--port <PORT>' but none was supplied")},
        {{"--port", "--baud", "9600"},
         plain("a value is required for '--port <PORT>' but none was supplied")},
        {{"-p", "x", "--secret", "--help"},
         plain("a value is required for '--secret <SECRET>' but none was supplied")},
        {{"-p", "x", "--lane", "--rs485"},
         plain("a value is required for '--lane <LANE>' but none was supplied")},
        {{"-p", "x", "--key", "--"},
         plain("a value is required for '--key <KEY>' but none was supplied")},
        // unrecognised arguments, reported even while a value is pending
        {{"--version"}, with_usage("unexpected argument '--version' found")},
        {{"-V"}, with_usage("unexpected argument '-V' found")},
        {{"-p", "x", "extra"}, with_usage("unexpected argument 'extra' found")},
        {{"/dev/ttyUSB0"}, with_usage("unexpected argument '/dev/ttyUSB0' found")},
        {{"--bogus=1"}, with_usage("unexpected argument '--bogus' found")},
        {{"--lane", "-1"}, with_usage("unexpected argument '-1' found")},
        {{"-px", "-x"}, with_usage("unexpected argument '-x' found")},
        {{"-b", "abc", "--bogus"}, with_usage("unexpected argument '--bogus' found")},
        {{"-"}, with_usage("unexpected argument '-' found")},
        {{"-p", "x", "--", "--help"}, with_usage("unexpected argument '--help' found")},
        {{"-\xce\xbb"}, with_usage("unexpected argument '-\xce\xbb' found")},
        // a flag given a value
        {{"-p", "x", "--rs485=x"},
         with_usage("unexpected value 'x' for '--rs485' found; no more were expected")},
        {{"-p", "x", "--rs485="},
         with_usage("unexpected value '' for '--rs485' found; no more were expected")},
        {{"--help=1"},
         with_usage("unexpected value '1' for '--help' found; no more were expected")},
        // the same option twice, in any of its forms
        {{"-p", "/dev/ttyUSB0", "-p", "/dev/ttyUSB1"},
         with_usage("the argument '--port <PORT>' cannot be used multiple times")},
        {{"--port=a", "-pb"},
         with_usage("the argument '--port <PORT>' cannot be used multiple times")},
        {{"-p", "x", "--baud", "1", "--baud=abc"},
         with_usage("the argument '--baud <BAUD>' cannot be used multiple times")},
        {{"-p", "x", "--rs485", "--rs485"},
         with_usage("the argument '--rs485' cannot be used multiple times")},
        {{"-p", "x", "--key", "", "--key", ""},
         with_usage("the argument '--key <KEY>' cannot be used multiple times")},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.arguments);
        const auto* exit = std::get_if<ParseExit>(&result);
        // The first row has no arguments, and back() on an empty vector is undefined.
        ASSERT_NE(exit, nullptr) << (c.arguments.empty() ? "(none)" : c.arguments.back());
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->text, c.expected);
    }
}

// The tip comes on top of the usual error and changes neither its first line nor the status.
// Likeness is a matter of degree: --rs-485 is near enough to --rs485, --rs232 is not. The rows on
// both sides hold that border in place when the measure changes.
TEST(args_test, an_unrecognised_long_option_like_a_listed_one_gets_a_tip_naming_it) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string_view unexpected;
        std::string_view similar;  // empty: no tip
    };
    const std::vector<Case> cases{
        // a longer name, with or without a value
        {{"-p", "x", "--baudrate", "9600"}, "--baudrate", "--baud"},
        {{"-p", "x", "--baudrate=9600"}, "--baudrate", "--baud"},
        // swapped, dropped or added letters, another case
        {{"--buad", "9600"}, "--buad", "--baud"},
        {{"--hots", "ws://h"}, "--hots", "--host"},
        {{"--Port", "x"}, "--Port", "--port"},
        {{"--ports", "x"}, "--ports", "--port"},
        {{"-p", "x", "--rs-485"}, "--rs-485", "--rs485"},
        {{"-p", "x", "--secrets", "s"}, "--secrets", "--secret"},
        {{"-p", "x", "--dev", "d"}, "--dev", "--device"},
        {{"--hel"}, "--hel", "--help"},
        // a tip also when a value is pending, which is reported after it
        {{"-p", "x", "--lane", "--lanes"}, "--lanes", "--lane"},
        // nothing like enough: no tip
        {{"--version"}, "--version", ""},
        {{"--bogus=1"}, "--bogus", ""},
        {{"-p", "x", "--verbose"}, "--verbose", ""},
        {{"-p", "x", "--rs232"}, "--rs232", ""},
        {{"-p", "x", "--url", "u"}, "--url", ""},
        // short options and stray values get none
        {{"-B", "9600"}, "-B", ""},
        {{"-p", "x", "port"}, "port", ""},
    };
    for (const Case& c : cases) {
        std::string expected =
            "error: unexpected argument '" + std::string(c.unexpected) + "' found\n";
        if (!c.similar.empty()) {
            // The leading line feed sets the tip off from the error, and kUsage brings the next
            // blank line. For --buad the order is error, tip naming --baud, usage, hint.
            expected += "\n  tip: a similar argument exists: '" + std::string(c.similar) + "'\n";
        }
        expected += kUsage + kMoreInformation;
        const auto result = parse(c.arguments);
        const auto* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr) << c.unexpected;
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->text, expected);
    }
}

// Where the bytes stand decides the treatment. A bad option value is refused with a general text
// that does not name the option, and before the digits are checked, as the --baud row shows. An
// unrecognised argument is still quoted in its error, so its bad bytes have to be replaced.
TEST(args_test, invalid_utf8_in_a_value_is_rejected_and_elsewhere_shown_replaced) {
    const std::string invalid_utf8 =
        "error: invalid UTF-8 was detected in one or more arguments\n" + kUsage + kMoreInformation;
    for (const auto& arguments : std::vector<std::vector<std::string_view>>{
             {"--port", "/dev/tty\xff"},
             {"--port=\xc3"},
             {"-p\xed\xa0\x80"},  // an encoded surrogate
             {"-p", "x", "--baud", "96\xff"},
             {"-p", "x", "--secret", "\xf4\x90\x80\x80"},  // past U+10FFFF
             // converted, and rejected, before a later --help is met
             {"--key", "\xc0\xaf", "--help"},
         }) {
        const auto result = parse(arguments);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << arguments.back();
        EXPECT_EQ(std::get<ParseExit>(result).status, 2);
        EXPECT_EQ(std::get<ParseExit>(result).text, invalid_utf8);
    }
    // An unrecognised argument is named, with U+FFFD for each invalid sequence.
    const auto unknown = parse({"--fo\xe2\x82o"});
    // E2 82 begins a three-byte sequence that the letter o cuts short. The two bytes count as one
    // invalid sequence and give one U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(std::get<ParseExit>(unknown).text,
              "error: unexpected argument '--fo\xef\xbf\xbdo' found\n" + kUsage + kMoreInformation);
    const auto positional = parse({"-p", "x", "a\xff\xfe"});
    // FF and FE cannot begin a sequence, so each is replaced on its own and two U+FFFD appear.
    EXPECT_EQ(std::get<ParseExit>(positional).text,
              "error: unexpected argument 'a\xef\xbf\xbd\xef\xbf\xbd' found\n" + kUsage +
                  kMoreInformation);
}

TEST(args_test, reports_where_the_secrets_live) {
    struct Case {
        const char* what;
        std::vector<std::string_view> arguments;
        std::vector<ArgumentBytes> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"none", {"-p", "x"}, {}},
             {"--secret VALUE", {"-p", "x", "--secret", "hunter2"}, {{4, 0, 7}}},
             {"--secret=VALUE", {"--secret=hunter2", "-p", "x"}, {{1, 9, 7}}},
             {"an empty --secret", {"-p", "x", "--secret="}, {{3, 9, 0}}},
             {"a host URL without a password", {"-p", "x", "--host", "ws://alice@h"}, {}},
             {"the password of a host URL",
              {"-p", "x", "--host", "ws://alice:PASS@h"},
              {{4, 11, 4}}},
             {"--host=URL", {"--host=ws://a:PW@h/p", "-p", "x"}, {{1, 14, 2}}},
             {"both, in the order given",
              {"--secret", "s", "--host", "ws://a:b@h", "-p", "x"},
              {{2, 0, 1}, {4, 7, 1}}},
         }) {
        const auto result = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<Parsed>(result)) << c.what;
        EXPECT_EQ(std::get<Parsed>(result).secrets, c.expected) << c.what;
    }
}

TEST(args_test, scrubbing_overwrites_only_the_secrets_and_keeps_the_parsed_values) {
    // Arrays rather than pointers to literals, because scrub_secrets writes through argv and
    // writing to a string literal is undefined.
    char program[] = "korvex-agent";
    char port_option[] = "-p";
    char port[] = "/dev/ttyUSB0";
    char secret_option[] = "--secret=hunter2";
    char host_option[] = "--host";
    char host[] = "ws://alice:PASS@h:4000/x?a=b@c";
    std::vector<char*> argv{program, port_option, port, secret_option, host_option, host};
    // These views look at the very bytes that are overwritten below. The later checks on
    // parsed.args hold only if the parser copied the text.
    const std::vector<std::string_view> views(argv.begin(), argv.end());
    auto result = parse_args(views);
    const Parsed parsed = std::get<Parsed>(result);

    scrub_secrets(argv, parsed.secrets);

    // One x per byte, so the argument keeps its length and the option name stays readable.
    EXPECT_STREQ(secret_option, "--secret=xxxxxxx");
    // The password ends at the @ before the host; the later @ in the query does not stretch it.
    EXPECT_STREQ(host, "ws://alice:xxxx@h:4000/x?a=b@c");
    EXPECT_STREQ(port, "/dev/ttyUSB0");
    EXPECT_EQ(parsed.args.secret, "hunter2");
    EXPECT_EQ(parsed.args.host, "ws://alice:PASS@h:4000/x?a=b@c");

    // Bytes past the end of an argument are never touched.
    char short_value[] = "s";
    std::vector<char*> apart{program, short_value};
    // The first range runs over the end of a one-byte argument, so just that byte is replaced. The
    // second starts past the end and the third names argument 7 of a two-element vector; both have
    // no effect.
    const std::vector<ArgumentBytes> beyond{{1, 0, 5}, {1, 3, 1}, {7, 0, 1}};
    scrub_secrets(apart, beyond);
    EXPECT_STREQ(short_value, "x");
}

}  // namespace
}  // namespace korvex::cli
