#pragma once

#include <cstdint>
#include <span>

namespace korvex::ws {

enum class MessageKind { text, binary, ping, pong, close };

// A message as the receiving side hands it out. The payload is a view: into the connection's read
// buffer for a message that came in one frame, into the reader's assembly buffer for a fragmented
// one. It stays valid until the next receive/take on that connection.
struct Message {
    MessageKind kind;
    std::span<const std::uint8_t> payload;
};

}  // namespace korvex::ws
