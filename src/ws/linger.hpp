#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// When a connection the client has closed may be let go. After its close frame the client sends
// nothing more and reads and drops whatever the host still sends, as nginx's lingering close
// does: a socket closed while host bytes keep arriving answers them with a reset, and the reset
// makes the host's kernel throw away whatever the client wrote that the host has not read yet.
namespace korvex::ws {

// A lingering connection is let go after this long whatever happens...
inline constexpr std::chrono::milliseconds kLingerLimit{30'000};
// ...and as soon as nothing moves for this long: the host neither acknowledges nor sends.
inline constexpr std::chrono::milliseconds kLingerStill{5'000};

// Why a lingering connection is let go.
enum class LingerEnd {
    host_closed,       // the host's close or the end of its stream arrived, or reading failed
    all_acknowledged,  // the host has acknowledged every byte sent, the close frame included
    stalled,           // nothing moved for kLingerStill
    time_limit,        // kLingerLimit has passed
};

// What one look at a lingering connection found.
struct LingerLook {
    std::chrono::milliseconds elapsed;  // since the linger began
    // Bytes written to the socket and not yet acknowledged by the host, unsent ones included;
    // std::nullopt when the socket cannot tell.
    std::optional<std::size_t> unacknowledged;
    bool heard;  // the host sent something since the last look
    bool host_closed;
    // Everything the client had left to send is in the socket: a frame the session left under
    // way, then the close frame. Until then an empty queue only means the socket took all it
    // was given so far.
    bool all_written = true;
};

// Follows the looks at one lingering connection and says when to let it go.
class LingerWatch {
  public:
    // std::nullopt to go on lingering.
    std::optional<LingerEnd> look(const LingerLook& look);
    // Lets go at this time since the linger began at the latest, if that is sooner than the
    // bound so far (kLingerLimit): a process that is stopping waits a few seconds, not thirty.
    void limit_to(std::chrono::milliseconds elapsed);

  private:
    std::optional<std::size_t> last_unacknowledged_;
    std::chrono::milliseconds last_movement_{0};
    std::chrono::milliseconds limit_ = kLingerLimit;
};

}  // namespace korvex::ws
