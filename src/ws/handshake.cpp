#include "ws/handshake.hpp"

#include "ws/ws_error.hpp"

namespace korvex::ws {

Result<std::string> generate_key() {
    return std::string();
}

std::string accept_value(std::string_view key) {
    return std::string(key);
}

std::string build_request(const Url& url, std::string_view key) {
    return "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host_header +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
           "13\r\nSec-WebSocket-Key: " +
           std::string(key) + "\r\n\r\n";
}

Result<std::optional<std::size_t>> check_response_head(std::span<const std::uint8_t> bytes,
                                                       std::string_view key) {
    (void)bytes;
    (void)key;
    return std::nullopt;
}

Error handshake_not_finished() {
    return protocol_error("Handshake not finished");
}

std::string_view canonical_reason(int status) {
    (void)status;
    return "<unknown status code>";
}

}  // namespace korvex::ws
