/*
 * Decides the order and timing of connection attempts from what the caller tells it, without
 * reading a clock. The pacing counts starts and running attempts and keeps the time the next one
 * is due: a start moves that time back, a failure brings it forward.
 */
#include "net/happy_eyeballs.hpp"

#include <algorithm>

namespace korvex::net {

std::vector<std::size_t> interleave_families(std::span<const int> families) {
    // One queue per family, in the order the families first appear.
    std::vector<int> family_order;
    // queues[i] belongs to family_order[i]; the two grow together.
    std::vector<std::vector<std::size_t>> queues;
    for (std::size_t index = 0; index < families.size(); ++index) {
        const auto known = std::ranges::find(family_order, families[index]);
        if (known == family_order.end()) {
            family_order.push_back(families[index]);
            queues.push_back({index});
        } else {
            queues[static_cast<std::size_t>(known - family_order.begin())].push_back(index);
        }
    }
    std::vector<std::size_t> order;
    order.reserve(families.size());
    // Round n takes the nth address of each family and skips queues that have run out: {6, 6, 6,
    // 4} gives {0, 3, 1, 2}.
    for (std::size_t round = 0; order.size() < families.size(); ++round) {
        for (const auto& queue : queues) {
            if (round < queue.size()) {
                order.push_back(queue[round]);
            }
        }
    }
    return order;
}

AttemptPacing::AttemptPacing(std::size_t attempts, Clock::duration delay)
    : attempts_(attempts), delay_(delay) {}

std::optional<std::size_t> AttemptPacing::start_due(Clock::time_point now) {
    if (started_ == attempts_ || now < due_) {
        return std::nullopt;
    }
    due_ = now + delay_;
    ++running_;
    return started_++;
}

void AttemptPacing::failed() {
    // The count is unsigned, so each call must match one attempt that start_due gave out.
    --running_;
    // The earliest time point lets the next start_due pass whatever its `now`.
    due_ = Clock::time_point::min();
}

std::optional<AttemptPacing::Clock::time_point> AttemptPacing::next_start() const {
    if (started_ == attempts_) {
        return std::nullopt;
    }
    return due_;
}

bool AttemptPacing::exhausted() const {
    return started_ == attempts_ && running_ == 0;
}

}  // namespace korvex::net
