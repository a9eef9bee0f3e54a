// A pure layer does no I/O, so it may not use the event loop.
#include <asio/io_context.hpp>
