#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvex::ws {

// The connection's one read buffer: bytes read from the socket and not yet used up. Bytes are
// dropped from the front only once whatever was made of them is no longer needed, and they move
// (compaction, growth) only inside space(), so views into unread() stay valid until then.
class ReadBuffer {
  public:
    static constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

    ReadBuffer();

    std::span<const std::uint8_t> unread() const { return {data_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t size);
    void clear() { begin_ = end_ = 0; }

    // Free room after the unread bytes for the next read: enough to complete a frame of
    // `frame_size` bytes that starts at the front of unread() when that is given, otherwise
    // kReadChunk. Moves the unread bytes, so it invalidates views into them.
    std::span<std::uint8_t> space(std::size_t frame_size = 0);
    void commit(std::size_t size) { end_ += size; }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace korvex::ws
