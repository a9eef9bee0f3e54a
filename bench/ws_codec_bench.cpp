// The WebSocket codec on the agent's hot path: a 4 KiB serial read framed and masked for the host,
// and a 4 KiB host frame decoded into a message. Bytes per second are payload bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ws/frame.hpp"
#include "ws/message_reader.hpp"

namespace {

using namespace korvex::ws;

constexpr std::size_t kPayload = 4096;
constexpr MaskKey kKey{0x37, 0xfa, 0x21, 0x3d};

// What a send does: header into the headroom, payload masked in place.
void encode_with_masking(benchmark::State& state) {
    std::vector<std::uint8_t> frame(kMaxClientFrameHeader + kPayload, 0x5A);
    const std::span<std::uint8_t> headroom = std::span(frame).first(kMaxClientFrameHeader);
    const std::span<std::uint8_t> payload = std::span(frame).subspan(kMaxClientFrameHeader);
    for (auto _ : state) {
        const auto header = encode_client_header_before(headroom, Opcode::binary, kPayload, kKey);
        apply_mask(payload, kKey);
        benchmark::DoNotOptimize(header.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(encode_with_masking);

// Masking alone, byte by byte as RFC 6455 writes it: the baseline the word-wide loop is measured
// against.
void mask_bytewise(benchmark::State& state) {
    std::vector<std::uint8_t> payload(kPayload, 0x5A);
    for (auto _ : state) {
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] ^= kKey[i % 4];
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(mask_bytewise);

std::vector<std::uint8_t> server_frame(std::uint8_t first, std::uint8_t fill) {
    std::vector<std::uint8_t> frame(4 + kPayload, fill);
    frame[0] = first;
    frame[1] = 126;  // 16-bit length follows
    frame[2] = kPayload >> 8;
    frame[3] = kPayload & 0xFF;
    return frame;
}

// Binary frames are handed out as views; text frames add the UTF-8 check (ASCII here, the common
// case for host messages).
void decode(benchmark::State& state, std::uint8_t first, std::uint8_t fill) {
    const auto frame = server_frame(first, fill);
    MessageReader reader;
    for (auto _ : state) {
        auto step = reader.read(frame);
        benchmark::DoNotOptimize(step);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK_CAPTURE(decode, binary, 0x82, 0xA5);
BENCHMARK_CAPTURE(decode, text, 0x81, 'a');

}  // namespace

BENCHMARK_MAIN();
