/*
 * Finds the proxy for a URL and turns a socket already connected to it into a tunnel. proxy_for
 * joins the environment's choice with the parsing of its value; open_tunnel then writes the
 * CONNECT and reads until the reply head is complete. Socket errors pass through
 * proxy_unreachable, so they are worded as proxy errors.
 */
#include "net/proxy_tunnel.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "net/await_tuple.hpp"
#include "net/proxy_env.hpp"
#include "net/transport.hpp"
#include "ws/ws_error.hpp"

namespace korvex::net {
namespace {

Error socket_failure(const asio::error_code& error) {
    return proxy_unreachable(transport_failure(error));
}

}  // namespace

Result<std::optional<Proxy>> proxy_for(const ws::Url& url, const ConnectOptions& options) {
    const auto setting =
        proxy_setting(url.scheme, url.address_host(), url.port, proxy_lookup(options));
    if (!setting) {
        return std::nullopt;
    }
    // The variable's name goes along so that an error can name it in place of the value.
    auto proxy = parse_proxy_url(setting->value, setting->variable);
    if (!proxy) {
        return std::unexpected(std::move(proxy.error()));
    }
    return std::move(*proxy);
}

Error proxy_unreachable(const Error& client_error) {
    // The client's errors repeat their detail as the first cause; the detail alone is kept.
    if (client_error.causes.empty()) {
        return ws::proxy_error(client_error);
    }
    // Causes {A, B} become a proxy error about A with B as its remaining cause. The check above
    // guarantees the first element that front() and begin() + 1 rely on.
    return ws::proxy_error(Error{client_error.causes.front(),
                                 {client_error.causes.begin() + 1, client_error.causes.end()}});
}

asio::awaitable<Result<void>> open_tunnel(asio::ip::tcp::socket& socket, const Proxy& proxy,
                                          const ws::Url& target) {
    // The write buffer only refers to this string, so it has to live until the write completes.
    const std::string request = connect_request(proxy, target);
    if (auto [error, written] =
            co_await asio::async_write(socket, asio::buffer(request), kAwaitTuple);
        error) {
        co_return std::unexpected(socket_failure(error));
    }
    // The head may arrive split over several reads, so the bytes are gathered here and checked
    // from the start after each read.
    std::vector<std::uint8_t> reply;
    std::array<std::uint8_t, 2048> chunk;
    for (;;) {
        auto [error, received] = co_await socket.async_read_some(asio::buffer(chunk), kAwaitTuple);
        // Tested ahead of the other errors because a close by the proxy gets a text of its own.
        if (error == asio::error::eof) {
            co_return std::unexpected(
                ws::proxy_error("the proxy closed the connection before its CONNECT reply"));
        }
        if (error) {
            co_return std::unexpected(socket_failure(error));
        }
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + received);
        auto head = check_connect_reply(reply);
        if (!head) {
            co_return std::unexpected(std::move(head.error()));
        }
        if (*head) {
            // Bytes beyond the head are already taken off the socket and would be lost with this
            // buffer: a 39-byte head in a 45-byte reply leaves 6 that no later reader could see.
            if (**head != reply.size()) {
                co_return std::unexpected(
                    ws::proxy_error("the proxy sent data after its CONNECT reply"));
            }
            co_return Result<void>();
        }
    }
}

}  // namespace korvex::net
