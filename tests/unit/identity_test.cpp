#include "cli/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex::cli {
namespace {

Args args_for(std::string port, std::optional<std::string> key = std::nullopt,
              std::optional<std::string> device = std::nullopt) {
    Args args;
    args.port = std::move(port);
    args.key = std::move(key);
    args.device = std::move(device);
    return args;
}

TEST(identity_test, derives_key_and_device_from_host_name_and_port) {
    struct Case {
        const char* hostname;  // null: HOSTNAME unset
        std::string port;
        std::string key;
    };
    for (const Case& c : std::vector<Case>{
             {"pi4", "/dev/ttyUSB0", "pi4-dev-ttyUSB0"},
             {nullptr, "/dev/ttyAMA0", "agent-dev-ttyAMA0"},
             // the host name is used unchanged, dots and case included
             {"Lab.Gateway", "/dev/serial/by-id/usb-Vendor_X-if00",
              "Lab.Gateway-dev-serial-by-id-usb-Vendor-X-if00"},
             {"", "/dev/ttyS1", "-dev-ttyS1"},
             {"box", "/tmp/\xcf\x80_line\xc2\xb2", "box-tmp-\xcf\x80-line\xc2\xb2"},
             // separators are neither merged nor trimmed
             {"gw", "/dev//ttyUSB0/", "gw-dev--ttyUSB0-"},
             {"gw", "", "gw"},
             // a host name that is not valid UTF-8 falls back as if unset
             {"gw\xff", "/dev/ttyS0", "agent-dev-ttyS0"},
             {"\xe2\x82", "/dev/ttyS0", "agent-dev-ttyS0"},
         }) {
        const DeviceIdentity identity = resolve_identity(args_for(c.port), c.hostname);
        EXPECT_EQ(identity.key, c.key) << c.port;
        // without --device the name is the path as typed, not the slug
        EXPECT_EQ(identity.device, c.port);
    }
}

TEST(identity_test, given_key_and_device_win_even_when_empty) {
    struct Case {
        Args args;
        DeviceIdentity expected;
    };
    for (const Case& c : std::vector<Case>{
             {args_for("/dev/ttyUSB0", "meter-7"), {"meter-7", "/dev/ttyUSB0"}},
             {args_for("/dev/ttyUSB0", ""), {"", "/dev/ttyUSB0"}},
             {args_for("/dev/ttyUSB0", std::nullopt, "Meter"), {"pi4-dev-ttyUSB0", "Meter"}},
             {args_for("/dev/ttyUSB0", std::nullopt, ""), {"pi4-dev-ttyUSB0", ""}},
             {args_for("/dev/ttyUSB0", "k", "d"), {"k", "d"}},
         }) {
        const DeviceIdentity identity = resolve_identity(c.args, "pi4");
        EXPECT_EQ(identity.key, c.expected.key);
        EXPECT_EQ(identity.device, c.expected.device);
    }
    // A given key does not depend on HOSTNAME at all.
    EXPECT_EQ(resolve_identity(args_for("/dev/ttyS0", "k"), nullptr).key, "k");
}

TEST(identity_test, slug_keeps_unicode_letters_and_numbers_per_character) {
    struct Case {
        std::string path;
        std::string slug;
    };
    for (const Case& c : std::vector<Case>{
             {"/dev/ttyUSB0", "-dev-ttyUSB0"},
             {"a.b_c-d e:f", "a-b-c-d-e-f"},
             // Cyrillic and CJK letters
             {"/dev/\xd0\xbf\xd0\xbe\xd1\x80\xd1\x82", "-dev-\xd0\xbf\xd0\xbe\xd1\x80\xd1\x82"},
             {"/\xe4\xb8\xb2\xe5\x8f\xa3", "-\xe4\xb8\xb2\xe5\x8f\xa3"},
             // Arabic-Indic digit three (Nd), superscript two and one half (No)
             {"\xd9\xa3\xc2\xb2\xc2\xbd", "\xd9\xa3\xc2\xb2\xc2\xbd"},
             // Roman numeral twelve and ideographic zero (Nl)
             {"\xe2\x85\xab.\xe3\x80\x87", "\xe2\x85\xab-\xe3\x80\x87"},
             // outside the BMP: double-struck zero (Nd), Gothic hwair (Lo); an emoji is not
             {"\xf0\x9d\x9f\x98\xf0\x90\x8d\x88\xf0\x9f\x94\x8c",
              "\xf0\x9d\x9f\x98\xf0\x90\x8d\x88-"},
             // a combining mark counts only when Alphabetic: acute accent no, ypogegrammeni yes;
             // a spacing vowel sign (Mc) is Alphabetic
             {"e\xcc\x81", "e-"},
             {"\xce\xb1\xcd\x85", "\xce\xb1\xcd\x85"},
             {"\xe0\xa4\x95\xe0\xa4\xbe", "\xe0\xa4\x95\xe0\xa4\xbe"},
             // punctuation, symbols, private use and the last code point are replaced
             {"\xc2\xb7\xe2\x80\x94\xee\x80\x80\xf4\x8f\xbf\xbf", "----"},
             // every byte that is not part of a valid character becomes one '-'
             {"a\xffz", "a-z"},
             {"a\xe2\x82z", "a--z"},
             {"\xed\xa0\x80", "---"},
         }) {
        EXPECT_EQ(port_slug(c.path), c.slug) << c.path;
    }
}

}  // namespace
}  // namespace korvex::cli
