#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>

#include "base/error.hpp"
#include "net/connect_options.hpp"
#include "net/proxy_connect.hpp"
#include "ws/url.hpp"

// The way to the host through an HTTP proxy: which proxy the environment names for a URL, and the
// CONNECT that turns a TCP connection to the proxy into a tunnel to the host.
namespace korvex::net {

// The proxy the proxy variables in `options` name for a connection to `url` (see proxy_setting);
// std::nullopt for a direct connection; or parse_proxy_url's error.
Result<std::optional<Proxy>> proxy_for(const ws::Url& url, const ConnectOptions& options);

// A failure to reach the proxy itself, from the lookup or the dial: "proxy error: <what the
// client would have said after "IO error: ">" ("proxy error: Connection refused (os error 111)").
Error proxy_unreachable(const Error& client_error);

// Sends the CONNECT for `target` over the socket connected to the proxy and reads the proxy's
// reply. On success the socket is a tunnel to the host: nothing of the reply is left unread, so
// TLS or the WebSocket handshake start on a clean stream. Errors: check_connect_reply's, "proxy
// error: the proxy closed the connection before its CONNECT reply", "proxy error: the proxy sent
// data after its CONNECT reply" (no host may speak before the client), socket errors as "proxy
// error: <description> (os error <n>)".
asio::awaitable<Result<void>> open_tunnel(asio::ip::tcp::socket& socket, const Proxy& proxy,
                                          const ws::Url& target);

}  // namespace korvex::net
