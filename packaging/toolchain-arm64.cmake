# Cross build for 64-bit Arm (Raspberry Pi class gateways) with Debian's cross toolchain and the
# arm64 multiarch libraries (libssl-dev:arm64, libgtest-dev:arm64, ...); see scripts/cross-arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and their CMake packages come from /usr/lib/aarch64-linux-gnu, never from the
# build machine's own multiarch directory.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Test binaries and the help screen behind the man page run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
# dpkg-buildflags (packaging/hardening.cmake) gives the flags for the target architecture.
set(ENV{DEB_HOST_ARCH} arm64)
