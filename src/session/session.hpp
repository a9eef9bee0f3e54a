#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "base/error.hpp"
#include "cli/args.hpp"

namespace korvex::session {

// One connected period: serial link open, host connection, hello, then the pump until either
// side ends. Success only when the host closes or its message stream ends.
asio::awaitable<Result<void>> run(const cli::Args& args, std::string_view key,
                                  std::string_view device);

}  // namespace korvex::session
