#include "cli/args.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "cli/concat.hpp"
#include "cli/help_text.hpp"
#include "cli/option_table.hpp"
#include "ws/url_redaction.hpp"

namespace korvex::cli {

namespace {

// The reason the error line gives for a value that is not a number.
std::string_view decimal_error_text(DecimalError error) {
    switch (error) {
        case DecimalError::empty:
            return "cannot parse integer from empty string";
        case DecimalError::invalid_digit:
            return "invalid digit found in string";
        case DecimalError::too_large:
            return "number too large to fit in target type";
        case DecimalError::too_small:
            return "number too small to fit in target type";
    }
    return "";
}

// Where an option's value starts in the argument vector: argv[index] from byte offset on.
struct ValueStart {
    std::size_t index;
    std::size_t offset;
};

// Set when parsing must end here, with help or an error.
using Stop = std::optional<ParseExit>;

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

const OptionSpec* find_long(std::string_view name) {
    for (const OptionSpec& option : kOptions) {
        if (option.long_name == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionSpec* find_short(char32_t name) {
    for (const OptionSpec& option : kOptions) {
        if (option.short_name != '\0' && static_cast<char32_t>(option.short_name) == name) {
            return &option;
        }
    }
    return nullptr;
}

// The Jaro similarity of two names, from 0 (nothing in common) to 1 (equal): the share of
// characters that match within a short distance of each other, and how many of those matches
// are in order. It forgives a dropped, added or swapped letter and a changed case of one,
// which is what a misspelt option looks like.
double jaro_similarity(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        return a.empty() && b.empty() ? 1.0 : 0.0;
    }
    const std::size_t longer = std::max(a.size(), b.size());
    const std::size_t reach = longer < 2 ? 0 : longer / 2 - 1;
    std::vector<bool> a_matched(a.size());
    std::vector<bool> b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t from = i > reach ? i - reach : 0;
        const std::size_t to = std::min(b.size(), i + reach + 1);
        for (std::size_t j = from; j < to; ++j) {
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) {
        return 0.0;
    }
    std::size_t out_of_order = 0;
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) {
            continue;
        }
        while (!b_matched[j]) {
            ++j;
        }
        out_of_order += a[i] != b[j++];
    }
    // Two matches out of order make one transposition; an odd one left over makes none.
    const std::size_t transpositions = out_of_order / 2;
    const auto m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

// The tip for an unrecognised long option: the long option most like it, when one is like it
// enough ("--baudrate" is "--baud"), first in the table on a tie.
std::string similar_option_tip(std::string_view name) {
    constexpr double kLikeEnough = 0.7;
    const OptionSpec* best = nullptr;
    double best_similarity = kLikeEnough;
    for (const OptionSpec& option : kOptions) {
        const double similarity = jaro_similarity(name, option.long_name);
        if (similarity > best_similarity) {
            best = &option;
            best_similarity = similarity;
        }
    }
    if (best == nullptr) {
        return "";
    }
    return concat({"a similar argument exists: '--", best->long_name, "'"});
}

std::size_t index_of(const OptionSpec& option) {
    return static_cast<std::size_t>(&option - kOptions.data());
}

// Left to right, each argument is an option, the value of the option before it, or an error. A
// value given as the next argument is held pending and converted only when the next option, or
// the end of the line, is met; so an error in an earlier value is reported before a later
// --help takes effect, and an unrecognised argument is reported before the pending value.
class Parser {
  public:
    explicit Parser(std::span<const std::string_view> argv)
        : argv_(argv), program_(program_name(argv)) {}

    std::variant<Parsed, ParseExit> run() {
        bool options_ended = false;
        for (std::size_t index = 1; index < argv_.size(); ++index) {
            const std::string_view argument = argv_[index];
            if (!options_ended) {
                if (argument == "--") {
                    options_ended = true;
                    continue;
                }
                if (argument.starts_with("--")) {
                    if (Stop stop = parse_long(index)) {
                        return *stop;
                    }
                    continue;
                }
                if (argument.starts_with('-') && argument.size() > 1) {
                    if (Stop stop = parse_short(index)) {
                        return *stop;
                    }
                    continue;
                }
                if (pending_ && !pending_->value) {
                    pending_->value = ValueStart{index, 0};
                    continue;
                }
            }
            return unexpected_argument("", utf8::to_lossy(argument));
        }
        if (Stop stop = resolve_pending()) {
            return *stop;
        }
        std::string missing;
        for (const OptionSpec& option : kOptions) {
            if (option.required && !seen_[index_of(option)]) {
                missing += concat({"\n  ", option_display(option)});
            }
        }
        if (!missing.empty()) {
            return fail(concat({"the following required arguments were not provided:", missing}),
                        true);
        }
        return std::move(parsed_);
    }

  private:
    // "--name", "--name=value"
    Stop parse_long(std::size_t index) {
        const std::string_view body = argv_[index].substr(2);
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        if (!utf8::is_valid(name)) {
            return unexpected_argument("--", utf8::to_lossy(name));
        }
        const OptionSpec* option = find_long(name);
        if (option == nullptr) {
            return unexpected_argument("--", name, similar_option_tip(name));
        }
        if (option->takes_value()) {
            if (equals != std::string_view::npos) {
                return react(*option, ValueStart{index, 2 + equals + 1});
            }
            return await_value(*option);
        }
        if (equals != std::string_view::npos) {
            return fail(
                concat({"unexpected value '", utf8::to_lossy(body.substr(equals + 1)), "' for '",
                        option_display(*option), "' found; no more were expected"}),
                true);
        }
        return react(*option, std::nullopt);
    }

    // "-h", "-p VALUE", "-pVALUE", "-p=VALUE"; flags may be grouped, and the first option that
    // takes a value takes the rest of the argument.
    Stop parse_short(std::size_t index) {
        const std::string_view flags = argv_[index].substr(1);
        const std::size_t valid_length = utf8::valid_prefix_length(flags);
        std::size_t position = 0;
        while (position < flags.size()) {
            if (position >= valid_length) {
                return unexpected_argument("-", utf8::to_lossy(flags.substr(position)));
            }
            const utf8::Step step = utf8::decode(flags.substr(position));
            const OptionSpec* option = find_short(step.scalar);
            if (option == nullptr) {
                return unexpected_argument("-", flags.substr(position, step.length));
            }
            position += step.length;
            if (!option->takes_value()) {
                if (Stop stop = react(*option, std::nullopt)) {
                    return stop;
                }
                continue;
            }
            if (position == flags.size()) {
                return await_value(*option);
            }
            const std::size_t skip_equals = flags[position] == '=' ? 1 : 0;
            return react(*option, ValueStart{index, 1 + position + skip_equals});
        }
        return std::nullopt;
    }

    Stop await_value(const OptionSpec& option) {
        if (Stop stop = resolve_pending()) {
            return stop;
        }
        pending_ = Pending{index_of(option), std::nullopt};
        return std::nullopt;
    }

    Stop resolve_pending() {
        if (!pending_) {
            return std::nullopt;
        }
        const Pending pending = *pending_;
        pending_.reset();
        return react(kOptions[pending.option], pending.value);
    }

    // One occurrence of an option, with its value when it takes one.
    Stop react(const OptionSpec& option, std::optional<ValueStart> value) {
        if (Stop stop = resolve_pending()) {
            return stop;
        }
        if (option.takes_value() && !value) {
            return fail(concat({"a value is required for '", option_display(option),
                                "' but none was supplied"}),
                        false);
        }
        if (option.is_help()) {
            return ParseExit{0, help_screen(program_)};
        }
        bool& seen = seen_[index_of(option)];
        if (seen) {
            return fail(concat({"the argument '", option_display(option),
                                "' cannot be used multiple times"}),
                        true);
        }
        seen = true;
        if (!value) {
            parsed_.args.*std::get<bool Args::*>(option.field) = true;
            return std::nullopt;
        }
        return store(option, *value);
    }

    Stop store(const OptionSpec& option, ValueStart where) {
        const std::string_view text = argv_[where.index].substr(where.offset);
        if (!utf8::is_valid(text)) {
            return fail(kInvalidUtf8, true);
        }
        note_secret(option.secrecy, where, text);
        return std::visit(
            [&](const auto& field) -> Stop {
                using Field = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<Field, std::string Args::*> ||
                              std::is_same_v<Field, std::optional<std::string> Args::*>) {
                    parsed_.args.*field = std::string(text);
                    return std::nullopt;
                } else if constexpr (std::is_same_v<Field, std::uint32_t Args::*> ||
                                     std::is_same_v<Field, std::uint8_t Args::*>) {
                    auto& target = parsed_.args.*field;
                    using Number = std::remove_reference_t<decltype(target)>;
                    auto number = number_within(option, text, std::numeric_limits<Number>::max());
                    if (!number) {
                        return std::move(number).error();
                    }
                    target = static_cast<Number>(*number);
                    return std::nullopt;
                } else {
                    return std::nullopt;
                }
            },
            option.field);
    }

    void note_secret(Secrecy secrecy, ValueStart where, std::string_view text) {
        if (secrecy == Secrecy::whole_value) {
            parsed_.secrets.push_back({where.index, where.offset, text.size()});
        } else if (secrecy == Secrecy::url_password) {
            if (const auto password = ws::find_url_password(text)) {
                parsed_.secrets.push_back(
                    {where.index, where.offset + password->offset, password->length});
            }
        }
    }

    // A plain function, not a template over the field's type: clang 16 takes a member template
    // of this internal class, called from the generic lambda above, as used but never defined
    // (-Wundefined-internal).
    std::expected<std::int64_t, ParseExit> number_within(const OptionSpec& option,
                                                         std::string_view text,
                                                         std::int64_t max) const {
        const std::string prefix =
            concat({"invalid value '", text, "' for '", option_display(option), "': "});
        const auto number = parse_signed_decimal(text);
        if (!number) {
            return std::unexpected(
                fail(concat({prefix, decimal_error_text(number.error())}), false));
        }
        if (*number < 0 || *number > max) {
            return std::unexpected(fail(
                concat({prefix, std::to_string(*number), " is not in 0..=", std::to_string(max)}),
                false));
        }
        return *number;
    }

    // An unrecognised argument is reported as it is, whatever value is still pending.
    ParseExit unexpected_argument(std::string_view dashes, std::string_view argument,
                                  std::string_view tip = {}) const {
        std::string text = "unexpected argument '";
        text.append(dashes).append(argument).append("' found");
        return ParseExit{2, error_message(program_, text, true, tip)};
    }

    ParseExit fail(std::string_view text, bool with_usage) const {
        return ParseExit{2, error_message(program_, text, with_usage)};
    }

    struct Pending {
        std::size_t option;
        std::optional<ValueStart> value;  // not yet met
    };

    std::span<const std::string_view> argv_;
    std::string program_;
    Parsed parsed_;
    std::array<bool, kOptions.size()> seen_{};
    std::optional<Pending> pending_;
};

}  // namespace

std::variant<Parsed, ParseExit> parse_args(std::span<const std::string_view> argv) {
    return Parser(argv).run();
}

void scrub_secrets(std::span<char*> argv, std::span<const ArgumentBytes> secrets) {
    for (const ArgumentBytes& secret : secrets) {
        if (secret.index >= argv.size() || argv[secret.index] == nullptr) {
            continue;
        }
        char* argument = argv[secret.index];
        const std::size_t length = std::strlen(argument);
        if (secret.offset <= length) {
            // Same length, so the kernel's view of the argument area keeps its shape.
            std::memset(argument + secret.offset, 'x',
                        std::min(secret.length, length - secret.offset));
        }
    }
}

}  // namespace korvex::cli
