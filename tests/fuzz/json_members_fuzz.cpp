// The host-message reader against a complete JSON parser: both must accept the same texts, and
// the strings picked must be the ones the full tree holds, cut where the reader says.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../unit/json_reference.hpp"
#include "session/json_members.hpp"

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 3> kNames{"t", "reason", ""};
constexpr std::size_t kKeep = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto picked = korvex::session::pick_string_members(text, kNames, kKeep);
    const json tree = korvex::session::json_reference::reference_tree(text);
    const bool reference_object = !tree.is_discarded() && tree.is_object();
    if (picked.has_value() != reference_object) {
        std::abort();
    }
    if (!picked) {
        return 0;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto member = tree.find(kNames[i]);
        const auto& mine = (*picked)[i];
        if (member == tree.end() || !member->is_string()) {
            if (mine) {
                std::abort();
            }
            continue;
        }
        const auto& whole = member->get_ref<const std::string&>();
        if (!mine || mine->length != whole.size() || mine->head.size() > kKeep ||
            !whole.starts_with(mine->head) ||
            (whole.size() <= kKeep && mine->head.size() != whole.size())) {
            std::abort();
        }
    }
    return 0;
}
