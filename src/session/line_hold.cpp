#include "session/line_hold.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

namespace korvex::session {

LineHold::LineHold(std::size_t size, std::string setting) : setting_(std::move(setting)) {
    if (size > 0) {
        ring_.emplace(size);
    }
}

void LineHold::hold(SerialLink link) {
    link_.emplace(std::move(link));
    line_end_.reset();
    start_reading();
}

Result<LineHold::Lent> LineHold::lend() {
    if (!link_) {
        return std::unexpected(line_end_.value_or(Error::plain("serial port closed (EOF)")));
    }
    stop_reading();
    return Lent{.link = *link_, .held = *ring_};
}

void LineHold::session_ended(bool keep_line) {
    if (!link_) {
        return;
    }
    if (keep_line) {
        start_reading();
    } else {
        let_go();
    }
}

void LineHold::start_reading() {
    if (reading_) {
        return;
    }
    reading_ = true;
    asio::co_spawn(link_->executor(), read_while_away(++turn_), asio::detached);
}

// The reader's wait is cancelled at once and it ends when resumed, before the session starts
// waits of its own on the line: the session's reads alone decide the order of what is relayed.
void LineHold::stop_reading() {
    if (!reading_) {
        return;
    }
    reading_ = false;
    ++turn_;
    link_->cancel_waits();
}

// The line ended or failed: it is closed, and the next session opens it afresh.
void LineHold::let_go() {
    stop_reading();
    link_.reset();
}

// Reads whatever the line has into the ring, then sleeps until it has more. The line's end is
// seen as a read of it: a hung-up line is readable and reads as the end of the file or fails.
asio::awaitable<void> LineHold::read_while_away(std::uint64_t turn) {
    while (turn == turn_) {
        for (;;) {
            const std::optional<Result<std::size_t>> read = link_->try_read(ring_->space());
            if (!read) {
                break;
            }
            if (!*read || **read == 0) {
                line_end_ = *read ? Error::plain("serial port closed (EOF)") : read->error();
                let_go();
                co_return;
            }
            ring_->commit(**read);
        }
        co_await link_->wait_readable();
    }
}

}  // namespace korvex::session
