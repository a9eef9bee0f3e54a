/*
 * Settles the key and device name a source goes by. An explicit key or device is taken as given;
 * otherwise the key is the host name followed by the slug of the port path, and the device is the
 * path itself.
 */
#include "cli/identity.hpp"

#include "base/utf8.hpp"
#include "cli/alphanumeric.hpp"

namespace korvex::cli {

namespace {

constexpr std::string_view kFallbackHostName = "agent";

}  // namespace

std::string port_slug(std::string_view port_path) {
    std::string slug;
    slug.reserve(port_path.size());
    std::size_t position = 0;
    while (position < port_path.size()) {
        const utf8::Step step = utf8::decode(port_path.substr(position));
        if (step.valid && is_alphanumeric(step.scalar)) {
            // The original bytes are copied, so letters outside ASCII survive: "/dev/ttyUSB0"
            // becomes "-dev-ttyUSB0".
            slug += port_path.substr(position, step.length);
        } else {
            // One '-' per character; a byte that is not part of a valid character counts as one.
            slug.append(step.valid ? 1 : step.length, '-');
        }
        position += step.length;
    }
    return slug;
}

DeviceIdentity resolve_identity(const Args& args, const char* hostname) {
    std::string key;
    if (args.key) {
        key = *args.key;
    } else {
        // The null test must come first, as a string_view cannot be built from null.
        const bool usable = hostname != nullptr && utf8::is_valid(hostname);
        key = std::string(usable ? std::string_view(hostname) : kFallbackHostName) +
              port_slug(args.port);
    }
    return {std::move(key), args.device.value_or(args.port)};
}

}  // namespace korvex::cli
