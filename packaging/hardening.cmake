# Debian's hardening flags for optimised builds: fortified libc calls, the stack protector, format
# string checks, a read-only GOT bound at start-up (relro, bindnow) and a position-independent
# executable. The flags come from dpkg-buildflags, so they follow the toolchain's defaults for
# the target architecture (DEB_HOST_ARCH, set by the arm64 toolchain file); the build type keeps
# choosing the optimisation level and debug information.
option(KORVEX_HARDENING "Build optimised configurations with dpkg-buildflags' hardening flags" ON)

# _FORTIFY_SOURCE needs optimisation, and AddressSanitizer replaces the checked libc functions.
if(NOT KORVEX_HARDENING OR KORVEX_SANITIZE)
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

function(korvex_dpkg_buildflags out kind)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # -O2 and -g are the build type's to choose; -ffile-prefix-map names the directory
  # dpkg-buildflags ran in, not the sources (-fmacro-prefix-map covers those).
  list(FILTER flags EXCLUDE REGEX "^(-O.*|-g.*|-ffile-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

korvex_dpkg_buildflags(korvex_cppflags CPPFLAGS)
korvex_dpkg_buildflags(korvex_cxxflags CXXFLAGS)
korvex_dpkg_buildflags(korvex_ldflags LDFLAGS)
set(korvex_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
add_compile_options("$<${korvex_optimised}:${korvex_cppflags};${korvex_cxxflags}>")
add_link_options("$<${korvex_optimised}:${korvex_ldflags}>")

# Position-independent executables, asked for explicitly rather than left to the compiler's
# default.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
