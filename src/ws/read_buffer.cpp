#include "ws/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace korvex::ws {
namespace {

// A buffer grown for one big frame goes back to its first size once it is empty, so that a single
// 16 MiB frame does not pin 16 MiB for the rest of the connection.
constexpr std::size_t kKeepAtMost = std::size_t{1024} * 1024;

}  // namespace

ReadBuffer::ReadBuffer()
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk)), capacity_(kReadChunk) {}

void ReadBuffer::consume(std::size_t size) {
    begin_ += std::min(size, end_ - begin_);
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

std::span<std::uint8_t> ReadBuffer::space(std::size_t frame_size) {
    const std::size_t unread = end_ - begin_;
    const std::size_t wanted = frame_size > unread ? frame_size : unread + kReadChunk;
    if (unread == 0 && capacity_ > kKeepAtMost && wanted <= kReadChunk) {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
        capacity_ = kReadChunk;
    }
    if (capacity_ - begin_ < wanted || capacity_ == end_) {
        if (capacity_ < wanted) {
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
            std::memcpy(grown.get(), data_.get() + begin_, unread);
            data_ = std::move(grown);
            capacity_ = wanted;
        } else {
            std::memmove(data_.get(), data_.get() + begin_, unread);
        }
        begin_ = 0;
        end_ = unread;
    }
    return {data_.get() + end_, capacity_ - end_};
}

}  // namespace korvex::ws
