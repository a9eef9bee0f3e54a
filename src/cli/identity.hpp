#pragma once

#include <string>
#include <string_view>

#include "cli/args.hpp"

namespace korvex::cli {

struct DeviceIdentity {
    std::string key;
    std::string device;
};

// Every character of the path that is alphanumeric in Unicode (Alphabetic, or a number of
// category Nd, Nl or No) is kept, every other one becomes a single '-'; a byte that is not part of
// valid UTF-8 counts as one character.
std::string port_slug(std::string_view port_path);

// hostname is the value of HOSTNAME, or null when it is unset.
DeviceIdentity resolve_identity(const Args& args, const char* hostname);

}  // namespace korvex::cli
