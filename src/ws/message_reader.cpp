#include "ws/message_reader.hpp"

namespace korvex::ws {

Result<ReadStep> MessageReader::read(std::span<const std::uint8_t> bytes) {
    (void)bytes;
    return ReadStep{};
}

}  // namespace korvex::ws
