#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvex::ws {

// SHA-1 of `bytes`: only for the handshake's Sec-WebSocket-Accept, which RFC 6455 defines with it.
// libcrypto's own SHA-1 routine rather than its EVP interface, so that a ws:// agent never starts
// OpenSSL (its providers, algorithm tables and error strings cost every process ~100 KiB of heap).
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);

}  // namespace korvex::ws
