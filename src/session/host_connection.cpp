#include "session/host_connection.hpp"

#include <nlohmann/json.hpp>
#include <span>

#include "ws/utf8.hpp"

namespace korvex::session {
namespace {

constexpr std::string_view kEndpointPath = "/agent/socket";

}  // namespace

std::string endpoint_url(std::string_view host) {
    const std::size_t kept = host.find_last_not_of('/');
    std::string url(host.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
    url += kEndpointPath;
    return url;
}

std::string resolve_secret(const cli::Args& args, const char* env_secret) {
    if (!args.secret.empty()) {
        return args.secret;
    }
    if (env_secret == nullptr) {
        return "";
    }
    const std::string_view value(env_secret);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    if (!ws::validate_utf8(bytes)) {
        return "";
    }
    return std::string(value);
}

std::string hello_text(std::uint32_t baud, std::string_view device, std::string_view key,
                       std::string_view secret) {
    // The object keeps its members in byte order of their names, whatever order they are set in.
    const nlohmann::json hello{
        {"baud", baud}, {"device", device}, {"key", key}, {"secret", secret}, {"t", "hello"},
    };
    // A name from the command line need not be UTF-8; the hello still goes out, with U+FFFD in
    // place of each bad byte, rather than failing every session for good.
    return hello.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<ws::Connection>> connect_host(std::string_view url) {
    co_return co_await ws::connect(url);
}

asio::awaitable<Result<void>> send_hello(ws::Sender& sender, const cli::Args& args,
                                         std::string_view key, std::string_view device,
                                         std::string_view secret) {
    const std::string hello = hello_text(args.baud, device, key, secret);
    co_return co_await sender.send(
        ws::MessageKind::text,
        std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
}

}  // namespace korvex::session
