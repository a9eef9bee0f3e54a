#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "session/hold_ring.hpp"
#include "session/serial_link.hpp"

namespace korvex::session {

// The serial port held across sessions, as the operator's hold setting asks, owned above them
// and lent to each.
//
// With the hold on, a session hands the link it opened to the hold, which keeps it open and
// exclusive until a failure of the line itself lets it go. Whenever no session relays it (the
// back-off, connecting, the hello) a reader reads the line into the ring, waking only when the
// line has bytes or has ended; a line that ends there is closed, and the next session opens it
// afresh. A session that relays takes the line over from the reader and sends the ring's bytes
// first. The ring is allocated once, when the hold is made, and outlives any one link: bytes it
// holds when the line ends are still the next relay's first.
//
// With the hold off (a size of 0) there is no ring and no reader: the session owns its link and
// closes it when it ends, as the agent always did.
class LineHold {
  public:
    // `setting` names the setting that asked for the hold, for the warning about dropped bytes.
    LineHold(std::size_t size, std::string setting);
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    bool on() const { return ring_.has_value(); }
    const std::string& setting() const { return setting_; }

    // What a session relays: the held link, and the ring to drain before it.
    struct Lent {
        SerialLink& link;
        HoldRing& held;
    };

    // Whether a link is held, which a session relays without opening the port.
    bool holding() const { return link_.has_value(); }
    // Takes a freshly opened link in (the hold is on) and reads it until a session relays it.
    void hold(SerialLink link);
    // A session that has connected is about to relay (the hold is on): the reader stops, and
    // the session gets the link and the ring it filled. The line may have ended since the
    // session began (the link is closed then): that end, as a relay would have met it.
    Result<Lent> lend();
    // A session has ended: its link stays held, read again until the next relay, or is closed.
    void session_ended(bool keep_line);

  private:
    asio::awaitable<void> read_while_away(std::uint64_t turn);
    void start_reading();
    void stop_reading();
    void let_go();

    std::string setting_;
    std::optional<HoldRing> ring_;
    std::optional<SerialLink> link_;
    // Why the reader let the last link go.
    std::optional<Error> line_end_;
    // The reader of this turn is the one reading; one of an older turn, still to be resumed by
    // its cancelled wait, ends without touching the line.
    std::uint64_t turn_ = 0;
    bool reading_ = false;
};

}  // namespace korvex::session
