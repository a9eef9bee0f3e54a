#include "session/session.hpp"

namespace korvex::session {

asio::awaitable<Result<void>> run(const cli::Args&, std::string_view, std::string_view) {
    co_return Result<void>{};
}

}  // namespace korvex::session
