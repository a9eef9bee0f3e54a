#pragma once

#include <functional>
#include <map>
#include <string>

#include "net/proxy_env.hpp"

namespace korvex::net {

// A file the operator names in a setting, and the setting's name, which an error about the
// setting itself gives.
struct PathSetting {
    std::string path;  // empty when the setting is not given
    std::string setting;
};

// What the operator gives the TLS client besides OpenSSL's default store (tls_credentials).
// Each path is empty when unset.
struct TlsFiles {
    std::string ca_file;
    // Given together or not at all.
    PathSetting client_certificate;
    PathSetting client_key;
    // Where systemd puts the credentials "ca", "client.crt" and "client.key".
    std::string credentials_directory;
};

// What the operator set for every connection to the host, read once when the process starts.
struct ConnectOptions {
    // The proxy variables that are set (proxy_setting's), by name, as they are written.
    std::map<std::string, std::string, std::less<>> proxy_variables;
    TlsFiles tls;
};

// A lookup over the proxy variables in `options`, for proxy_setting.
EnvironmentLookup proxy_lookup(const ConnectOptions& options);

}  // namespace korvex::net
