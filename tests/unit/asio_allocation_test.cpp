// Asio's recycled blocks (coroutine frames, operation states) are often taken in one file and
// given back in another. Asio allocates them with aligned_alloc or with operator new depending on
// whether the standard library's headers came first; src/CMakeLists.txt makes that choice once
// for every file. This file includes a standard header first, asio_allocation_other_file.cpp
// includes Asio first: without the common choice, ASan at -O2 aborts here with
// "alloc-dealloc-mismatch (operator new vs free)".
#include <cstddef>

#include <gtest/gtest.h>
#include <asio/detail/thread_info_base.hpp>

namespace korvex::test {
void* asio_block_taken_where_asio_came_first(std::size_t size);
}  // namespace korvex::test

TEST(asio_allocation_test, a_block_taken_where_asio_came_first_is_freed_as_it_was_allocated) {
    constexpr std::size_t kSize = 100;
    // Without a thread context the block goes straight to the allocator and back.
    void* block = korvex::test::asio_block_taken_where_asio_came_first(kSize);
    ASSERT_NE(block, nullptr);
    asio::detail::thread_info_base::deallocate(nullptr, block, kSize);
}
