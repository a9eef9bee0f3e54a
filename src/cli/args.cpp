#include "cli/args.hpp"

namespace korvex::cli {

std::variant<Parsed, ParseExit> parse_args(std::span<const std::string_view> argv) {
    Parsed parsed;
    for (std::size_t i = 1; i + 1 < argv.size(); i += 2) {
        if (argv[i] == "--port") {
            parsed.args.port = std::string(argv[i + 1]);
        }
    }
    if (parsed.args.port.empty()) {
        return ParseExit{2, "error: --port is required\n"};
    }
    return parsed;
}

void scrub_secret(std::span<char*>, ArgumentSpan) {}

}  // namespace korvex::cli
