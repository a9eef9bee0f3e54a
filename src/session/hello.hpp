#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The session's way to the host: where the agent endpoint is, which secret to announce, and the
// hello message that registers the serial port as a source.
namespace korvex::session {

// The host base without its trailing solidi, then "/agent/socket".
std::string endpoint_url(std::string_view host);

// A non-empty --secret (command_line_secret); else the systemd credential "secret" (its content,
// std::nullopt when there is none) without one line end at its end, if it is valid UTF-8, even
// when empty; else the environment's secret (env_secret, std::nullopt when unset) if it is valid
// UTF-8, even when empty; else the empty string. A credential or variable that is not valid UTF-8
// counts as unset.
std::string resolve_secret(std::string_view command_line_secret,
                           const std::optional<std::string>& credential,
                           const std::optional<std::string>& env_secret);

// The hello as compact JSON, members in byte order of their names. Bytes that are not valid
// UTF-8 are written as U+FFFD.
std::string hello_text(std::uint32_t baud, std::string_view device, std::string_view key,
                       std::string_view secret);

}  // namespace korvex::session
