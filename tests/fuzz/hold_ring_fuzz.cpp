// The hold's ring driven by arbitrary steps and checked against the plain rule: it holds the
// newest `capacity` bytes of what came and was not taken, gives them oldest first, and counts
// every byte that made way. The first byte picks the capacity; then each pair of bytes is a step:
// the line brings bytes (into space(), as much of it as the step says) or a session takes some.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "session/hold_ring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t capacity = std::size_t{data[0]} + 1;
    korvex::session::HoldRing ring(capacity);
    std::deque<std::uint8_t> held;
    std::uint8_t next = 0;
    std::vector<std::uint8_t> buffer;
    for (std::size_t at = 1; at + 1 < size; at += 2) {
        const bool arrives = (data[at] & 1) != 0;
        const std::size_t count = data[at + 1];
        if (arrives) {
            const auto space = ring.space();
            if (space.empty()) {
                std::abort();
            }
            const std::size_t written = std::min(count, space.size());
            for (std::size_t i = 0; i < written; ++i) {
                space[i] = next;
                held.push_back(next++);
            }
            ring.commit(written);
            std::size_t dropped = 0;
            while (held.size() > capacity) {
                held.pop_front();
                ++dropped;
            }
            if (ring.take_dropped() != dropped) {
                std::abort();
            }
        } else {
            buffer.assign(count, 0);
            const std::size_t taken = ring.take(buffer);
            if (taken != std::min(count, held.size()) ||
                !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken),
                            held.begin())) {
                std::abort();
            }
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
        }
        if (ring.size() != held.size()) {
            std::abort();
        }
    }
    return 0;
}
