#include "session/hold_ring.hpp"

#include <algorithm>
#include <utility>

namespace korvex::session {

HoldRing::HoldRing(std::size_t capacity)
    : capacity_(capacity), storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

std::span<std::uint8_t> HoldRing::space() {
    const std::size_t newest_end = (oldest_ + size_) % capacity_;
    // Free bytes run to the oldest when they wrap past the end, else to the end; with none free,
    // the oldest bytes onwards are overwritten.
    const std::size_t end = size_ < capacity_ && newest_end < oldest_ ? oldest_ : capacity_;
    return {storage_.get() + newest_end, end - newest_end};
}

void HoldRing::commit(std::size_t count) {
    const std::size_t free = capacity_ - size_;
    if (count <= free) {
        size_ += count;
        return;
    }
    const std::size_t overwritten = count - free;
    dropped_ += overwritten;
    oldest_ = (oldest_ + overwritten) % capacity_;
    size_ = capacity_;
}

std::size_t HoldRing::take(std::span<std::uint8_t> into) {
    std::size_t taken = 0;
    // At most two pieces: up to the storage's end, then from its start.
    while (taken < into.size() && size_ > 0) {
        const std::size_t piece = std::min({into.size() - taken, size_, capacity_ - oldest_});
        std::copy_n(storage_.get() + oldest_, piece,
                    into.begin() + static_cast<std::ptrdiff_t>(taken));
        taken += piece;
        size_ -= piece;
        oldest_ = (oldest_ + piece) % capacity_;
    }
    if (size_ == 0) {
        // Empty, it starts over at the beginning: the next bytes fill the storage in one piece.
        oldest_ = 0;
    }
    return taken;
}

std::uint64_t HoldRing::take_dropped() {
    return std::exchange(dropped_, 0);
}

}  // namespace korvex::session
