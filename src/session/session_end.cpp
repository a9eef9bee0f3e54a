#include "session/session_end.hpp"

#include <utility>

namespace korvex::session {
namespace {

SessionEnd refused_then(std::string reason, HostClosed /*closed*/) {
    return HostRefused{std::move(reason), std::nullopt};
}
SessionEnd refused_then(std::string reason, Failed failed) {
    return HostRefused{std::move(reason), std::move(failed)};
}
// The host's latest reason is the one that counts.
SessionEnd refused_then(std::string reason, HostRefused refused) {
    return HostRefused{std::move(reason), std::move(refused.then)};
}
// Nothing is reported after a stop, the host's reason neither.
SessionEnd refused_then(const std::string& /*reason*/, Stopped /*stopped*/) {
    return Stopped{};
}

}  // namespace

SessionEnd after_host_error(std::string host_error, SessionEnd end) {
    return std::visit(
        [&host_error](auto& how) { return refused_then(std::move(host_error), std::move(how)); },
        end);
}

}  // namespace korvex::session
