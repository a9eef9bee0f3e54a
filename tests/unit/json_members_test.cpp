/*
 * Tests the reader that goes through the text of a JSON object and returns, for each wanted name,
 * the start of its string value and that value's full length in bytes. One table fixes which texts
 * are accepted, and each row is checked against both the reader and a full JSON parser, so the two
 * must agree. A second table fixes which values are picked and where they are cut. The last test
 * bounds the memory kept for a huge value.
 */
#include "session/json_members.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "json_reference.hpp"

namespace korvex::session {
namespace {

// The order matters: results come back by position, so index 0 is "t" and index 1 is "url" in the
// checks below.
constexpr std::array<std::string_view, 2> kNames{"t", "url"};

// What the reference accepts as an object is what pick_string_members must accept.
bool reference_accepts_object(std::string_view text) {
    // Valid JSON with another top value, such as [] or 1, gives a tree too, so parsing alone is
    // not enough to be accepted.
    const nlohmann::json tree = json_reference::reference_tree(text);
    return !tree.is_discarded() && tree.is_object();
}

std::string nested_arrays(std::size_t depth) {
    // A depth of 2 gives "[[]]". The rows below put the arrays inside an object, which adds one
    // level: 126 arrays make 127 levels and are accepted, 127 make 128 and are refused.
    return std::string(depth, '[') + std::string(depth, ']');
}

// 2^1024 - 2^970, halfway between the largest double and 2^1024: from here on a number reads as
// infinity.
const std::string kOverflowThreshold =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";
// The threshold ends in 2, so putting 1 in place of its last digit gives exactly one less. It must
// stay defined after kOverflowThreshold, since both are built at start-up in the order they stand
// in.
const std::string kBelowThreshold =
    kOverflowThreshold.substr(0, kOverflowThreshold.size() - 1) + "1";

// The text is a std::string and not a C string because some rows are built by concatenation and
// one has a NUL inside, which would end a C string early.
struct AcceptCase {
    const char* what;
    std::string text;
    bool accepted;
};

TEST(json_members_test, accepts_exactly_the_objects_a_full_parser_accepts) {
    // The number rows sit on both sides of the overflow limit. 1 followed by 309 zeros is 1e309
    // and too large, with 308 zeros it is 1e308 and fits. A point, 500 zeros and a 1 make 1e-501,
    // so e800 gives 1e299, which fits, and e810 gives 1e309, which does not. The rows with a
    // 1000-digit fraction differ from the threshold only in digits far out, so a reader that drops
    // late digits must still remember whether they were zero.
    const std::vector<AcceptCase> cases{
        {"empty object", "{}", true},
        {"whitespace around and inside", " \t\r\n{ \"a\" : [ 1 , { } ] }\n", true},
        {"empty text", "", false},
        {"not an object: array", "[]", false},
        {"not an object: string", R"("t")", false},
        {"not an object: number", "1", false},
        {"a second value", "{}{}", false},
        {"trailing garbage", "{} x", false},
        {"a NUL after the object", std::string("{}\0", 3), false},
        {"a byte order mark", "\xEF\xBB\xBF{}", false},
        {"a form feed is not whitespace", "\f{}", false},
        {"unclosed object", R"({"a":1)", false},
        {"unclosed nested array", R"({"a":[1,2})", false},
        {"trailing comma in an object", R"({"a":1,})", false},
        {"trailing comma in an array", R"({"a":[1,]})", false},
        {"leading comma", R"({,"a":1})", false},
        {"a name that is not a string", R"({a:1})", false},
        {"a number as a name", R"({1:1})", false},
        {"no colon", R"({"a" 1})", false},
        {"no value", R"({"a":})", false},
        {"mismatched brackets", R"({"a":[}])", false},
        {"literals", R"({"a":[true,false,null]})", true},
        {"a literal cut short", R"({"a":tru})", false},
        {"a literal run on", R"({"a":truex})", false},
        {"capitalised literal", R"({"a":True})", false},
        {"two values without a comma", R"({"a":[1 2]})", false},
        {"numbers of every form", R"({"a":[0,-0,1,-1,0.5,1e5,1E+5,1e-5,-1.25e05,123456789]})",
         true},
        {"leading zero", R"({"a":01})", false},
        {"a bare minus", R"({"a":-})", false},
        {"a plus sign", R"({"a":+1})", false},
        {"a point with no digits after it", R"({"a":1.})", false},
        {"a point with no digits before it", R"({"a":.5})", false},
        {"an exponent with no digits", R"({"a":1e})", false},
        {"an exponent with only a sign", R"({"a":1e+})", false},
        {"hexadecimal", R"({"a":0x10})", false},
        {"an integer too large for 64 bits is read as a double", R"({"a":18446744073709551616})",
         true},
        {"the largest double", R"({"a":1.7976931348623157e308})", true},
        {"just above the largest double, still rounding down", R"({"a":1.7976931348623158e308})",
         true},
        {"rounds up to infinity", R"({"a":1.7976931348623159e308})", false},
        {"1e309 overflows", R"({"a":1e309})", false},
        {"-1e309 overflows", R"({"a":-1e309})", false},
        {"a 310-digit integer overflows", R"({"a":1)" + std::string(309, '0') + "}", false},
        {"a 309-digit integer fits", R"({"a":1)" + std::string(308, '0') + "}", true},
        {"the overflow threshold itself rounds to infinity", R"({"a":)" + kOverflowThreshold + "}",
         false},
        {"one below the threshold fits", R"({"a":)" + kBelowThreshold + "}", true},
        {"below the threshold by less than the 800th digit can tell",
         R"({"a":)" + kBelowThreshold + "." + std::string(1000, '9') + "}", true},
        {"above the threshold by a digit far out",
         R"({"a":)" + kOverflowThreshold + "." + std::string(1000, '0') + "1}", false},
        {"leading fraction zeros shift the exponent",
         R"({"a":0.)" + std::string(500, '0') + "1e800}", true},
        {"and overflow when shifted too far", R"({"a":0.)" + std::string(500, '0') + "1e810}",
         false},
        {"underflow is fine", R"({"a":1e-400})", true},
        {"zero with a huge exponent", R"({"a":0e99999999999999999999999})", true},
        {"a huge exponent", R"({"a":1e99999999999999999999999})", false},
        {"a huge negative exponent", R"({"a":1e-99999999999999999999999})", true},
        {"string escapes", R"({"a":"\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \ud83d\ude00"})", true},
        {"an unknown escape", R"({"a":"\x41"})", false},
        {"a unicode escape with two digits", R"({"a":"\u41"})", false},
        {"a lone high surrogate", R"({"a":"\ud800"})", false},
        {"a high surrogate before a letter", R"({"a":"\ud800x"})", false},
        {"a high surrogate before another high one", R"({"a":"\ud800\ud800"})", false},
        {"a lone low surrogate", R"({"a":"\udc00"})", false},
        {"a raw tab in a string", "{\"a\":\"\t\"}", false},
        {"a raw DEL in a string is allowed", "{\"a\":\"\x7f\"}", true},
        {"raw UTF-8", "{\"a\":\"\u00e9\u2714\U0001F600\"}", true},
        {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", false},
        {"an encoded surrogate in a string", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"invalid UTF-8 in a name", "{\"\xc0\x80\":1}", false},
        {"an unclosed string", R"({"a":"b)", false},
        {"a backslash at the very end", R"({"a":"b\)", false},
        {"127 levels of nesting", "{\"a\":" + nested_arrays(126) + "}", true},
        {"128 levels of nesting", "{\"a\":" + nested_arrays(127) + "}", false},
        {"deep objects", R"({"a":{"b":{"c":{}}},"d":[{"e":[]}]})", true},
    };
    for (const AcceptCase& c : cases) {
        // Only the verdict counts here; the picked strings are compared in the next test.
        EXPECT_EQ(pick_string_members(c.text, kNames, 16).has_value(), c.accepted) << c.what;
        // The reference is held to the same expected verdict, so a mistaken row fails here as
        // well, and a difference between the two parsers shows which one departs from the table.
        EXPECT_EQ(reference_accepts_object(c.text), c.accepted) << "reference: " << c.what;
    }
}

// An empty optional means that the name is absent at the top level or that its last value is not a
// string. An empty string would be a StringHead of length 0 instead.
struct PickCase {
    const char* what;
    std::string text;
    std::optional<StringHead> t;
    std::optional<StringHead> url;
};

StringHead whole(std::string text) {
    // The size is read before the move. Members in braces are initialised from left to right, so
    // text.size() written there would be asked of a string already moved from.
    const std::size_t length = text.size();
    return {std::move(text), length};
}

TEST(json_members_test, picks_the_last_string_of_each_name_and_keeps_its_start) {
    const std::vector<PickCase> cases{
        {"both present", R"({"t":"a","url":"u"})", whole("a"), whole("u")},
        {"absent", R"({"x":"a"})", std::nullopt, std::nullopt},
        {"not strings", R"({"t":1,"url":{"t":"a"}})", std::nullopt, std::nullopt},
        {"names inside nested objects do not count", R"({"x":{"t":"a"},"y":[{"url":"u"}]})",
         std::nullopt, std::nullopt},
        {"the last occurrence counts", R"({"t":"a","t":"b"})", whole("b"), std::nullopt},
        {"a later non-string undoes an earlier string", R"({"t":"a","t":null})", std::nullopt,
         std::nullopt},
        {"a later string replaces an earlier non-string", R"({"t":[],"t":"b"})", whole("b"),
         std::nullopt},
        {"names are unescaped before they are compared", R"({"\u0074":"a","ur\u006c":"u"})",
         whole("a"), whole("u")},
        {"names differing in case do not count", R"({"T":"a","URL":"u"})", std::nullopt,
         std::nullopt},
        {"a name that only starts with a wanted one", R"({"tt":"a","url2":"u"})", std::nullopt,
         std::nullopt},
        {"values are unescaped", R"({"t":"\n\u0000\u00e9\ud83d\ude00"})",
         whole(std::string("\n\0\u00e9\U0001F600", 8)), std::nullopt},
        {"a string longer than kept: its start and its whole length",
         R"({"url":"0123456789abcdefXYZ"})", std::nullopt, StringHead{"0123456789abcdef", 19}},
        {"escapes count as the bytes they stand for",
         R"({"url":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})", std::nullopt,
         StringHead{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 18}},
        {"a character that does not fit ends the start", "{\"url\":\"0123456789abcde\u2714f\"}",
         std::nullopt, StringHead{"0123456789abcde", 19}},
    };
    for (const PickCase& c : cases) {
        const auto picked = pick_string_members(c.text, kNames, 16);
        // Stops the test on a refused text, since the lines below dereference the result.
        ASSERT_TRUE(picked.has_value()) << c.what;
        EXPECT_EQ((*picked)[0], c.t) << c.what;
        EXPECT_EQ((*picked)[1], c.url) << c.what;
    }
}

TEST(json_members_test, a_huge_string_costs_only_its_kept_start) {
    // "t" comes first and is short, so the 8 MiB value is the only large thing the reader meets.
    const std::string text = R"({"t":"error","url":")" + std::string(8 * 1024 * 1024, 'a') + "\"}";
    const auto picked = pick_string_members(text, kNames, 4096);
    ASSERT_TRUE(picked.has_value());
    // The length counts all 8388608 bytes although only 4096 are kept, so a caller can tell that
    // the value was cut.
    EXPECT_EQ((*picked)[1], (StringHead{std::string(4096, 'a'), 8 * 1024 * 1024}));
    // Looks at the capacity because the comparison above would also pass for a string that had
    // collected all 8 MiB and was then cut, and such a string can keep its large buffer. Twice the
    // limit leaves room for a string that grows by doubling.
    EXPECT_LE((*picked)[1]->head.capacity(), 2 * 4096);
}

}  // namespace
}  // namespace korvex::session
