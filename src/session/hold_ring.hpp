#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace korvex::session {

// The line's bytes read while no session relays them, oldest first, in storage of a fixed
// capacity allocated once. When it is full, new bytes take the place of the oldest, which are
// counted as dropped. The line is read straight into it (space(), then commit()), and a
// session takes the bytes out in order (take()).
class HoldRing {
  public:
    // Precondition: capacity > 0. The storage is not written until bytes come, so that pages the
    // ring has not needed yet cost no memory.
    explicit HoldRing(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Where the next bytes go, in one piece: after the newest, up to the oldest or the storage's
    // end. Full, it is the oldest bytes themselves, which the next commit() drops.
    std::span<std::uint8_t> space();
    // `count` bytes, at most space().size(), were written into space().
    void commit(std::size_t count);
    // Moves the oldest bytes into `into`, as many as fit; how many.
    std::size_t take(std::span<std::uint8_t> into);
    // The bytes dropped since the last call, and the count starts again.
    std::uint64_t take_dropped();

  private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> storage_;
    // Where the oldest byte is, and how many there are.
    std::size_t oldest_ = 0;
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace korvex::session
