#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvex::cli {

// Joins message pieces in one allocation. (Also keeps clear of `"literal" + std::string&&`, which
// g++ 12 flags with a false -Wrestrict in optimised builds.)
inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    std::string joined;
    joined.reserve(size);
    for (const std::string_view part : parts) {
        joined.append(part);
    }
    return joined;
}

}  // namespace korvex::cli
