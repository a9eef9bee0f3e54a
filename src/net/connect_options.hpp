#pragma once

#include <functional>
#include <map>
#include <string>

#include "net/proxy_env.hpp"

namespace korvex::net {

// What the operator gives the TLS client besides OpenSSL's default store (tls_credentials).
// Each is empty when unset.
struct TlsFiles {
    std::string ca_file;             // KORVEX_AGENT_CA_FILE
    std::string client_certificate;  // KORVEX_AGENT_CLIENT_CERT
    std::string client_key;          // KORVEX_AGENT_CLIENT_KEY
    // $CREDENTIALS_DIRECTORY, where systemd puts the credentials "ca", "client.crt" and
    // "client.key".
    std::string credentials_directory;
};

// What the operator set for every connection to the host, read once when the process starts.
struct ConnectOptions {
    // The proxy variables that are set (proxy_setting's), by name, as they are written.
    std::map<std::string, std::string, std::less<>> proxy_variables;
    TlsFiles tls;
};

// The options from the process environment, each variable looked up once.
ConnectOptions read_connect_options(const EnvironmentLookup& environment);

// A lookup over the proxy variables read into `options`, for proxy_setting.
EnvironmentLookup proxy_lookup(const ConnectOptions& options);

}  // namespace korvex::net
