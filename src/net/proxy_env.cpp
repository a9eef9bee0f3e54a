/*
 * Decides whether a connection goes through a proxy by reading the environment through a
 * caller-supplied lookup. The scheme selects which proxy variables are tried, and only once one of
 * them has a value is the bypass list read and walked entry by entry. An entry is tested as a
 * wildcard, a CIDR range, an address or a host name, in that order. Addresses are compared as
 * bytes and names as text, and the two kinds never match each other. An entry that cannot be
 * parsed matches nothing and does not stop the walk.
 */
#include "net/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/decimal.hpp"

namespace korvex::net {
namespace {

// An IPv4 or IPv6 address in network byte order.
struct Address {
    // An IPv4 address fills only the first 4 bytes. size() answers 16 for any family but AF_INET,
    // so it means something only once parse_address has set the family.
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> parse_address(std::string_view text) {
    text = ws::without_brackets(text);
    // inet_pton wants a terminated string; no address is longer than this.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    // The view need not end in a null. The array starts zeroed and the check above keeps the text
    // shorter than it, so a terminator always follows the copy.
    char terminated[INET6_ADDRSTRLEN] = {};
    std::memcpy(terminated, text.data(), text.size());
    Address address;
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, terminated, address.bytes.data()) == 1) {
            address.family = family;
            return address;
        }
    }
    return std::nullopt;
}

bool in_range(const Address& address, const Address& network, unsigned prefix_bits) {
    // The length check also rejects an IPv4 range such as "/33", which the caller's limit of 128
    // lets through.
    if (address.family != network.family || prefix_bits > address.size() * 8) {
        return false;
    }
    const std::size_t whole = prefix_bits / 8;
    if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole, network.bytes.begin())) {
        return false;
    }
    const unsigned rest = prefix_bits % 8;
    // Must return before the masking: a /128 prefix has 16 whole bytes, and bytes[16] would lie
    // past the array. A /0 prefix ends here too and matches every address of its family.
    if (rest == 0) {
        return true;
    }
    // The shift is done in int, and the cast drops what goes beyond eight bits: for 4 bits 0xFF0
    // becomes 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

// The limit is checked on the parsed value before it is narrowed, so a large number is refused
// instead of wrapping into range.
std::optional<unsigned> parse_number(std::string_view digits, unsigned limit) {
    const auto value = parse_unsigned_decimal(digits);
    if (!value || *value > limit) {
        return std::nullopt;
    }
    return static_cast<unsigned>(*value);
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view without_trailing_dot(std::string_view name) {
    return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// The name itself or a name below it: "plc.example.com" is in "example.com".
bool in_domain(std::string_view host, std::string_view domain) {
    host = without_trailing_dot(host);
    domain = without_trailing_dot(domain);
    // Entries such as "." and "*." leave an empty domain, which matches nothing. The length check
    // keeps the subtraction below from wrapping.
    if (domain.empty() || host.size() < domain.size()) {
        return false;
    }
    // The character before the tail must be a dot unless the tail is the whole host. With
    // "badexample.com" and "example.com" the tail matches, but the character at 14 - 11 - 1 = 2 is
    // 'd', so the answer is no.
    const std::string_view tail = host.substr(host.size() - domain.size());
    return equals_ignoring_case(tail, domain) &&
           (host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.');
}

// An entry split into its destination and its optional port; std::nullopt when the port is not a
// port. An IPv6 address has colons of its own: it takes a port only inside brackets.
struct Entry {
    std::string_view destination;
    std::optional<std::uint16_t> port;
};

// In "[::1]:8443" the bracket closes at 4 and the port's colon is at 5; the destination keeps its
// brackets, which parse_address takes off. "::1" has more than one colon and stays whole.
std::optional<Entry> split_port(std::string_view entry) {
    std::size_t colon = std::string_view::npos;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close != std::string_view::npos && close + 1 < entry.size() &&
            entry[close + 1] == ':') {
            colon = close + 1;
        }
    } else if (std::ranges::count(entry, ':') == 1) {
        colon = entry.find(':');
    }
    if (colon == std::string_view::npos) {
        return Entry{entry, std::nullopt};
    }
    const auto port = parse_number(entry.substr(colon + 1), 0xFFFF);
    if (!port) {
        return std::nullopt;
    }
    return Entry{entry.substr(0, colon), static_cast<std::uint16_t>(*port)};
}

bool names_destination(std::string_view entry, std::string_view host,
                       const std::optional<Address>& host_address, std::uint16_t port) {
    if (entry == "*") {
        return true;
    }
    // A slash settles that the entry is a range; if either half fails to parse, it is not tried
    // again as a name.
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = parse_address(entry.substr(0, slash));
        const auto bits = parse_number(entry.substr(slash + 1), 128);
        return network && bits && host_address && in_range(*host_address, *network, *bits);
    }
    const auto split = split_port(entry);
    if (!split || (split->port && *split->port != port)) {
        return false;
    }
    // A single address is a range with a full-length prefix, 32 or 128 bits.
    if (const auto address = parse_address(split->destination)) {
        return host_address && in_range(*host_address, *address, address->size() * 8);
    }
    std::string_view domain = split->destination;
    if (domain.starts_with("*.")) {
        domain.remove_prefix(2);
    } else if (domain.starts_with('.')) {
        domain.remove_prefix(1);
    }
    return !host_address && in_domain(host, domain);
}

// The first of the variables that is set and not empty.
std::optional<ProxySetting> first_set(std::initializer_list<std::string_view> names,
                                      const EnvironmentLookup& environment) {
    for (const std::string_view name : names) {
        // The lookup needs a terminated name, which data() gives only because the callers pass
        // string literals. The returned setting's variable also points into that literal.
        const char* value = environment(name.data());
        if (value != nullptr && *value != '\0') {
            return ProxySetting{name, value};
        }
    }
    return std::nullopt;
}

}  // namespace

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    const auto host_address = parse_address(host);
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        const std::string_view entry = trim_blanks(no_proxy.substr(0, comma));
        // The last entry has to empty the list explicitly: npos + 1 wraps to 0, so substr would
        // return the whole list again and the loop would not end.
        no_proxy =
            comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        if (!entry.empty() && names_destination(entry, host, host_address, port)) {
            return true;
        }
    }
    return false;
}

std::optional<ProxySetting> proxy_setting(ws::Scheme scheme, std::string_view host,
                                          std::uint16_t port,
                                          const EnvironmentLookup& environment) {
    std::optional<ProxySetting> proxy;
    if (scheme == ws::Scheme::ws) {
        proxy = first_set({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, environment);
    } else if (scheme == ws::Scheme::wss) {
        proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, environment);
    }
    if (!proxy) {
        return std::nullopt;
    }
    const auto no_proxy = first_set({"no_proxy", "NO_PROXY"}, environment);
    if (no_proxy && bypasses_proxy(no_proxy->value, host, port)) {
        return std::nullopt;
    }
    return proxy;
}

}  // namespace korvex::net
