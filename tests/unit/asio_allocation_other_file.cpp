// Includes Asio before any standard header, on purpose: see asio_allocation_test.cpp.
#include <asio/detail/thread_info_base.hpp>

#include <cstddef>

namespace korvex::test {

void* asio_block_taken_where_asio_came_first(std::size_t size) {
    return asio::detail::thread_info_base::allocate(nullptr, size);
}

}  // namespace korvex::test
