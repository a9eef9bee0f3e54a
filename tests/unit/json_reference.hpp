#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "session/json_members.hpp"

// The reference for the host-message reader: a complete JSON parser building the whole tree, with
// the same nesting limit. Shared by the unit test and the differential fuzz target.
namespace korvex::session::json_reference {

// The whole tree, or a discarded value when the text is not one JSON value nested at most
// kMaxJsonNesting deep. The parser would skip a byte order mark and stop at a NUL, so those are
// turned away first.
inline nlohmann::json reference_tree(std::string_view text) {
    using nlohmann::json;
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        return json(json::value_t::discarded);
    }
    bool too_deep = false;
    const json::parser_callback_t limit_nesting = [&too_deep](int depth, json::parse_event_t event,
                                                              json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= static_cast<int>(kMaxJsonNesting)) {
            too_deep = true;
        }
        return true;
    };
    json tree = json::parse(text, limit_nesting, /*allow_exceptions=*/false);
    return too_deep ? json(json::value_t::discarded) : tree;
}

}  // namespace korvex::session::json_reference
