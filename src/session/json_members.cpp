#include "session/json_members.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"

namespace korvex::session {
namespace {

// Where a decoded string goes: its first bytes into `head` (when there is one), its length always.
struct StringSink {
    std::string* head;
    std::size_t keep;
    std::size_t length = 0;
    bool full = false;  // a character did not fit: nothing after it may be kept either

    void add(std::string_view character) {
        length += character.size();
        if (head == nullptr || full) {
            return;
        }
        if (head->size() + character.size() > keep) {
            full = true;
            return;
        }
        head->append(character);
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a number written in JSON's grammar, however many digits it has, converts to a finite
// double: reading it must not overflow to infinity (underflow to zero is fine).
bool fits_double(std::string_view integer, std::string_view fraction, std::string_view exponent) {
    // Only the exponent of the first significant digit decides, except right at the top of the
    // range, where the digits are converted. The exponent saturates far outside that range.
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    std::int64_t written_exponent = 0;
    const bool negative_exponent = exponent.starts_with('-');
    for (const char c : exponent) {
        if (is_digit(c)) {
            written_exponent = std::min(written_exponent * 10 + (c - '0'), kSaturated);
        }
    }
    if (negative_exponent) {
        written_exponent = -written_exponent;
    }
    // The significant digits run on from the integer part into the fraction.
    std::string_view leading;         // from the first nonzero digit of the integer part, if any
    std::string_view trailing;        // the fraction, or its part from the first nonzero digit
    std::int64_t first_exponent = 0;  // decimal exponent of the first nonzero digit
    if (const auto first = integer.find_first_not_of('0'); first != std::string_view::npos) {
        first_exponent = static_cast<std::int64_t>(integer.size() - first - 1);
        leading = integer.substr(first);
        trailing = fraction;
    } else if (const auto in_fraction = fraction.find_first_not_of('0');
               in_fraction != std::string_view::npos) {
        first_exponent = -static_cast<std::int64_t>(in_fraction + 1);
        trailing = fraction.substr(in_fraction);
    } else {
        return true;  // zero
    }
    constexpr std::int64_t kLargestExponent = std::numeric_limits<double>::max_exponent10;  // 308
    const std::int64_t magnitude = first_exponent + written_exponent;
    if (magnitude != kLargestExponent) {
        return magnitude < kLargestExponent;
    }
    // Near DBL_MAX the digits decide: enough of them to round exactly are converted, with a
    // sticky 1 standing for any nonzero digit left out after them.
    constexpr std::size_t kExactDigits = 800;
    std::string digits;
    bool left_out_nonzero = false;
    for (const std::string_view part : {leading, trailing}) {
        const std::size_t taken = std::min(part.size(), kExactDigits - digits.size());
        digits.append(part.substr(0, taken));
        left_out_nonzero =
            left_out_nonzero || part.substr(taken).find_first_not_of('0') != std::string_view::npos;
    }
    if (left_out_nonzero) {
        digits += '1';
    }
    // d.ddd…e308
    std::string number(1, digits.front());
    number += '.';
    number.append(std::string_view(digits).substr(1));
    number += "e308";
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc{} && end == number.data() + number.size();
}

class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::optional<StringMembers> pick(std::span<const std::string_view> names, std::size_t keep) {
        StringMembers picked(names.size());
        std::size_t longest_name = 0;
        for (const std::string_view name : names) {
            longest_name = std::max(longest_name, name.size());
        }
        skip_whitespace();
        if (!take('{')) {
            return std::nullopt;
        }
        skip_whitespace();
        if (!take('}')) {
            do {
                skip_whitespace();
                // One byte more than the longest name tells a longer name from it.
                std::string name;
                StringSink name_sink{&name, longest_name + 1};
                if (!take('"') || !read_string(name_sink)) {
                    return std::nullopt;
                }
                skip_whitespace();
                if (!take(':')) {
                    return std::nullopt;
                }
                skip_whitespace();
                const auto wanted =
                    name_sink.length <= longest_name ? std::ranges::find(names, name) : names.end();
                if (wanted != names.end() && peek() == '"') {
                    ++position_;
                    StringHead value;
                    StringSink value_sink{&value.head, keep};
                    if (!read_string(value_sink)) {
                        return std::nullopt;
                    }
                    value.length = value_sink.length;
                    picked[static_cast<std::size_t>(wanted - names.begin())] = std::move(value);
                } else {
                    if (!skip_value()) {
                        return std::nullopt;
                    }
                    if (wanted != names.end()) {
                        picked[static_cast<std::size_t>(wanted - names.begin())].reset();
                    }
                }
                skip_whitespace();
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        skip_whitespace();
        if (position_ != text_.size()) {
            return std::nullopt;
        }
        return picked;
    }

  private:
    // A byte that can follow no JSON token, for the end of the text.
    static constexpr char kEnd = '\0';

    char peek() const { return position_ < text_.size() ? text_[position_] : kEnd; }

    bool take(char expected) {
        if (position_ < text_.size() && text_[position_] == expected) {
            ++position_;
            return true;
        }
        return false;
    }

    void skip_whitespace() {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++position_;
        }
    }

    // One value of any kind inside the top-level object, which is the one container open around
    // it. Containers are tracked on a fixed stack instead of by recursion, so that nesting costs
    // no call depth.
    bool skip_value() {
        std::bitset<kMaxJsonNesting> is_object;  // per open container below the top-level object
        std::size_t open = 0;
        for (;;) {
            // A value starts here.
            skip_whitespace();
            const char c = peek();
            if (c == '{' || c == '[') {
                if (open + 1 >= kMaxJsonNesting) {
                    return false;
                }
                ++position_;
                is_object[open++] = c == '{';
                skip_whitespace();
                if (take(c == '{' ? '}' : ']')) {
                    --open;
                } else {
                    if (c == '{' && !skip_member_name()) {
                        return false;
                    }
                    continue;
                }
            } else if (!skip_scalar()) {
                return false;
            }
            // A value has ended: close containers, or go on to the next element or member.
            for (;;) {
                if (open == 0) {
                    return true;
                }
                skip_whitespace();
                if (take(',')) {
                    if (is_object[open - 1] && !(skip_whitespace(), skip_member_name())) {
                        return false;
                    }
                    break;
                }
                if (!take(is_object[open - 1] ? '}' : ']')) {
                    return false;
                }
                --open;
            }
        }
    }

    // `"name" :` of a member inside a nested object.
    bool skip_member_name() {
        StringSink ignored{nullptr, 0};
        if (!take('"') || !read_string(ignored)) {
            return false;
        }
        skip_whitespace();
        return take(':');
    }

    bool skip_scalar() {
        const char c = peek();
        if (c == '"') {
            ++position_;
            StringSink ignored{nullptr, 0};
            return read_string(ignored);
        }
        if (c == '-' || is_digit(c)) {
            return read_number();
        }
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(position_).starts_with(literal)) {
                position_ += literal.size();
                return true;
            }
        }
        return false;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, finite as a double.
    bool read_number() {
        take('-');
        const std::size_t integer_start = position_;
        if (!take('0')) {
            if (!is_digit(peek())) {
                return false;
            }
            skip_digits();
        }
        const std::string_view integer = text_.substr(integer_start, position_ - integer_start);
        std::string_view fraction;
        if (take('.')) {
            const std::size_t start = position_;
            if (!skip_digits()) {
                return false;
            }
            fraction = text_.substr(start, position_ - start);
        }
        std::string_view exponent;
        if (take('e') || take('E')) {
            const std::size_t start = position_;
            if (!take('+')) {
                take('-');
            }
            if (!skip_digits()) {
                return false;
            }
            exponent = text_.substr(start, position_ - start);
        }
        return fits_double(integer, fraction, exponent);
    }

    // One or more digits.
    bool skip_digits() {
        const std::size_t start = position_;
        while (is_digit(peek())) {
            ++position_;
        }
        return position_ > start;
    }

    // The rest of a string after its opening quote, up to and including the closing one.
    bool read_string(StringSink& sink) {
        while (position_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[position_]);
            if (byte == '"') {
                ++position_;
                return true;
            }
            if (byte == '\\') {
                ++position_;
                if (!read_escape(sink)) {
                    return false;
                }
                continue;
            }
            if (byte < 0x20) {
                return false;
            }
            const utf8::Step step = utf8::decode(text_.substr(position_));
            if (!step.valid) {
                return false;
            }
            sink.add(text_.substr(position_, step.length));
            position_ += step.length;
        }
        return false;
    }

    // After a backslash.
    bool read_escape(StringSink& sink) {
        const char c = peek();
        ++position_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                sink.add(std::string_view(&c, 1));
                return true;
            case 'b':
                sink.add("\b");
                return true;
            case 'f':
                sink.add("\f");
                return true;
            case 'n':
                sink.add("\n");
                return true;
            case 'r':
                sink.add("\r");
                return true;
            case 't':
                sink.add("\t");
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        auto unit = read_hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
            return false;
        }
        char32_t scalar = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            // A high surrogate stands only in front of an escaped low one.
            if (!take('\\') || !take('u')) {
                return false;
            }
            const auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return false;
            }
            scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        sink.add(utf8::encode(scalar));
        return true;
    }

    std::optional<char32_t> read_hex4() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = peek();
            char32_t digit = 0;
            if (is_digit(c)) {
                digit = static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            ++position_;
            value = value * 16 + digit;
        }
        return value;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

std::optional<StringMembers> pick_string_members(std::string_view text,
                                                 std::span<const std::string_view> names,
                                                 std::size_t keep) {
    return JsonReader(text).pick(names, keep);
}

}  // namespace korvex::session
