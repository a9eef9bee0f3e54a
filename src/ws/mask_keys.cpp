/*
 * Walks an offset through the batch, refilling at its end, which is also where a new object
 * starts.
 */
#include "ws/mask_keys.hpp"

#include <algorithm>

#include "ws/random.hpp"

namespace korvex::ws {

Result<MaskKey> MaskKeys::next() {
    if (used_ == batch_.size()) {
        // On failure used_ stays at the end, so the next call tries the fill again.
        if (auto filled = fill_random(batch_); !filled) {
            return std::unexpected(filled.error());
        }
        used_ = 0;
    }
    MaskKey key;
    std::copy_n(batch_.begin() + static_cast<std::ptrdiff_t>(used_), key.size(), key.begin());
    // A key is never handed out twice.
    std::fill_n(batch_.begin() + static_cast<std::ptrdiff_t>(used_), key.size(), 0);
    used_ += key.size();
    return key;
}

}  // namespace korvex::ws
