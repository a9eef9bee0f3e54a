// The frame decoder and message reader on arbitrary server bytes. The first input byte chooses
// how the rest is cut into reads, so that fragments, partial frames and frame boundaries at every
// position are explored. It must never crash or over-allocate, must consume nothing on "need
// more", never more than it was given, and must see the same messages whatever the cutting.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws/message_reader.hpp"

namespace {

using korvex::ws::MessageReader;

// Every message (kind and payload) in order, then the error text if the stream failed.
std::string transcript(std::span<const std::uint8_t> stream, std::size_t chunk) {
    MessageReader reader;
    std::vector<std::uint8_t> buffer;
    std::string record;
    std::size_t fed = 0;
    std::size_t awaited = 0;  // buffer size worth another read() call
    for (;;) {
        const std::size_t take = std::min(chunk, stream.size() - fed);
        buffer.insert(buffer.end(), stream.begin() + static_cast<long>(fed),
                      stream.begin() + static_cast<long>(fed + take));
        fed += take;
        // Like a connection, wait for the whole frame once its size is known.
        while (buffer.size() >= awaited) {
            // An exact-size copy, so that AddressSanitizer sees any read past the end.
            const std::vector<std::uint8_t> view(buffer);
            const auto step = reader.read(view);
            if (!step) {
                return record + "error " + step.error().render();
            }
            if (step->consumed > view.size()) {
                std::abort();
            }
            if (step->message) {
                const auto payload = step->message->payload;
                record += std::to_string(static_cast<int>(step->message->kind)) + ":" +
                          std::string(payload.begin(), payload.end()) + ";";
            }
            if (step->consumed == 0) {
                if (step->message) {
                    std::abort();  // every message takes at least a frame header
                }
                if (step->next_frame_size != 0 &&
                    (step->next_frame_size <= view.size() ||
                     step->next_frame_size >
                         korvex::ws::kMaxServerFrameHeader + korvex::ws::kMaxFramePayload)) {
                    std::abort();
                }
                awaited = std::max(view.size() + 1, step->next_frame_size);
                break;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(step->consumed));
            awaited = 0;
        }
        if (fed == stream.size()) {
            return record + "end with " + std::to_string(buffer.size()) + " bytes left";
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = data[0] % 16 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    if (transcript(stream, stream.size() + 1) != transcript(stream, chunk)) {
        std::abort();
    }
    return 0;
}
