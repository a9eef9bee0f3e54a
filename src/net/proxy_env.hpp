#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ws/url.hpp"

// Which HTTP proxy, if any, a connection goes through, read from the environment in the
// conventions that curl and the common HTTP clients share.
namespace korvex::net {

// One read of the environment: the variable's value, or null when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Every variable proxy_setting may read.
inline constexpr std::array<const char*, 8> kProxyVariables{
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

struct ProxySetting {
    // The variable the value came from, for error texts: the value itself may hold a password.
    std::string_view variable;
    std::string value;
};

// The proxy for a connection to `host` (an IPv6 literal without brackets) and `port`:
// - ws:// reads http_proxy, then HTTP_PROXY; wss:// reads https_proxy, then HTTPS_PROXY; both then
//   fall back to all_proxy, then ALL_PROXY. The first of them that is set and not empty counts, so
//   the lower-case name wins over the upper-case one.
// - no_proxy, else NO_PROXY (the first that is set and not empty), lists the destinations reached
//   directly; see bypasses_proxy.
// std::nullopt when no variable names a proxy, when the destination is bypassed, and for a scheme
// other than ws and wss.
std::optional<ProxySetting> proxy_setting(ws::Scheme scheme, std::string_view host,
                                          std::uint16_t port, const EnvironmentLookup& environment);

// Whether a no_proxy list names the destination. The list is separated by commas; blanks around an
// entry are ignored, and so are empty or unreadable entries. An entry is
// - "*": every destination;
// - an IP address ("10.1.2.3", "::1" or "[::1]"): that address, compared as an address, so that
//   "::0:1" names "::1"; a host name never matches an address (nothing is looked up);
// - a CIDR range ("10.0.0.0/8", "fd00::/8"): the addresses in it;
// - a host name: that name and every name below it, ignoring case and a trailing dot, so that
//   "example.com" (or ".example.com", or "*.example.com") names example.com and
//   plc.example.com, but not badexample.com;
// - a host name or address with ":port" ("example.com:8443", "[::1]:8443"): as above, for that
//   port only.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace korvex::net
