# clang 16 over Debian 12's libstdc++ 12 and Asio 1.22, for the libFuzzer build (scripts/fuzz) and
# clang-tidy's compile database (scripts/tidy):
#   cmake -S . -B build-fuzz -DCMAKE_TOOLCHAIN_FILE=cmake/clang-16.cmake
set(CMAKE_CXX_COMPILER clang++-16)
# libstdc++ 12 offers std::expected only when __cpp_concepts announces complete C++20 concepts,
# which clang 16 implements but still reports as 201907. Asio 1.22 looks for clang's co_await only
# beside <experimental/coroutine>, which clang 16 no longer has; it has the standard coroutines,
# which Asio finds on its own.
set(CMAKE_CXX_FLAGS_INIT
    "-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -DASIO_HAS_CO_AWAIT=1")
