# Installation layout, the man page and the Debian package.
#   cmake --install build [--prefix DIR]     installs the files below under the prefix
#   scripts/package                          builds build/korvex-agent_<version>_<arch>.deb,
#                                            installed under /usr

set(korvex_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(korvex_doc_dir share/doc/korvex-agent)

# The template unit starts the binary where it is installed, so the unit is written at install
# time: the prefix of `cmake --install --prefix` or of the package is known only then.
set(korvex_unit ${PROJECT_BINARY_DIR}/packaging/korvex-agent@.service)
install(CODE "
  set(KORVEX_AGENT_PATH \"\${CMAKE_INSTALL_PREFIX}/bin/korvex-agent\")
  configure_file(\"${korvex_packaging_dir}/korvex-agent@.service.in\" \"${korvex_unit}\" @ONLY)
")
install(FILES ${korvex_unit} DESTINATION lib/systemd/system)
install(FILES ${korvex_packaging_dir}/korvex-agent.sysusers DESTINATION lib/sysusers.d
        RENAME korvex-agent.conf)
# The one lintian tag the unit earns on purpose, with the reason.
install(FILES ${korvex_packaging_dir}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME korvex-agent)
# An operator's documentation: README.Debian, not the developer README.
install(FILES ${korvex_packaging_dir}/ttyUSB0.env.example ${korvex_packaging_dir}/debian/README.Debian
              ${korvex_packaging_dir}/debian/copyright
        DESTINATION ${korvex_doc_dir})

# Stripped as Debian's own packages are: without the .comment and .note sections either.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/korvex-agent\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

# The package version: from git (see version.cmake), or KORVEX_VERSION when given, followed by
# the Debian revision of the packaging.
include(${korvex_packaging_dir}/version.cmake)
set(KORVEX_VERSION "" CACHE STRING "Version of the agent (empty: from git, else the project version)")
set(KORVEX_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package")
if(KORVEX_VERSION)
  set(korvex_upstream_version ${KORVEX_VERSION})
else()
  korvex_upstream_version(korvex_upstream_version ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
endif()
set(korvex_package_version ${korvex_upstream_version}-${KORVEX_DEBIAN_REVISION})
message(STATUS "Package version: ${korvex_package_version}")

# The maintainer: KORVEX_MAINTAINER, else DEBFULLNAME <DEBEMAIL> as dch takes them, else the
# project's maintainers.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(korvex_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(korvex_default_maintainer "Korvex maintainers <maintainers@korvex.example.com>")
endif()
set(KORVEX_MAINTAINER "${korvex_default_maintainer}" CACHE STRING
    "Maintainer of the Debian package: Name <address>")

# changelog.Debian: one entry for this build, dated by its commit (the build time without git).
korvex_is_git_tree(korvex_is_git ${PROJECT_SOURCE_DIR})
if(korvex_is_git)
  korvex_git(korvex_commit_date ${PROJECT_SOURCE_DIR} log -1 --format=%cD)
  korvex_git(korvex_commit ${PROJECT_SOURCE_DIR} rev-parse HEAD)
endif()
if(korvex_commit_date)
  set(KORVEX_CHANGELOG_DATE "${korvex_commit_date}")
else()
  string(TIMESTAMP KORVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
if(korvex_upstream_version MATCHES "\\.dirty")
  set(KORVEX_CHANGELOG_ENTRY "Build of commit ${korvex_commit}, with changes.")
elseif(korvex_upstream_version MATCHES "\\+git")
  set(KORVEX_CHANGELOG_ENTRY "Build of commit ${korvex_commit}.")
else()
  set(KORVEX_CHANGELOG_ENTRY "Release ${korvex_upstream_version}.")
endif()
# Made from CHANGELOG.md (changelog.cmake); written only when it changes, so gzip runs again only
# then.
include(${korvex_packaging_dir}/changelog.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
korvex_debian_changelog(korvex_changelog_text ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                        "${korvex_upstream_version}" "${korvex_package_version}"
                        "${KORVEX_CHANGELOG_ENTRY}" "${KORVEX_MAINTAINER}" "${KORVEX_CHANGELOG_DATE}")
set(korvex_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
if(EXISTS ${korvex_changelog})
  file(READ ${korvex_changelog} korvex_changelog_written)
endif()
if(NOT korvex_changelog_written STREQUAL korvex_changelog_text)
  file(WRITE ${korvex_changelog} "${korvex_changelog_text}")
endif()
add_custom_command(
  OUTPUT ${korvex_changelog}.gz
  COMMAND gzip -9 -n -c ${korvex_changelog} > ${korvex_changelog}.gz
  DEPENDS ${korvex_changelog}
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${korvex_changelog}.gz)
install(FILES ${korvex_changelog}.gz DESTINATION ${korvex_doc_dir})

# The man page is the agent's own help screen, put into shape by help2man, plus the sections
# in korvex-agent.h2m.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  set(korvex_man_page ${PROJECT_BINARY_DIR}/korvex-agent.1)
  # help2man names the page after the program it runs; a cross-built binary runs through the
  # emulator from a wrapper of the same name.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " korvex_emulator)
    set(korvex_help_program ${PROJECT_BINARY_DIR}/packaging/emulated/korvex-agent)
    file(GENERATE OUTPUT ${korvex_help_program}
         CONTENT "#!/bin/sh\nexec ${korvex_emulator} $<TARGET_FILE:korvex-agent> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  else()
    set(korvex_help_program $<TARGET_FILE:korvex-agent>)
  endif()
  add_custom_command(
    OUTPUT ${korvex_man_page} ${korvex_man_page}.gz
    COMMAND ${HELP2MAN} --no-info --version-string=${korvex_upstream_version}
            "--name=headless serial source for the Korvex host service"
            --include=${korvex_packaging_dir}/korvex-agent.h2m
            --output=${korvex_man_page} ${korvex_help_program}
    COMMAND ${GZIP} -9 -n -f -k ${korvex_man_page}
    DEPENDS korvex-agent ${korvex_packaging_dir}/korvex-agent.h2m
    COMMENT "Generating the man page korvex-agent(1)"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${korvex_man_page})
  install(FILES ${korvex_man_page}.gz DESTINATION share/man/man1)
else()
  # Running the agent needs no man page; the package's lintian check notices one missing.
  message(STATUS "help2man or gzip not found: no man page (scripts/bootstrap package installs them)")
endif()

# What the package holds, built by scripts/package before cpack; cpack itself builds nothing (with
# its default, the install step would build every target first, the tests too). The same holds
# for `make install`: build first.
add_custom_target(package_contents)
add_dependencies(package_contents korvex-agent changelog)
if(TARGET man_page)
  add_dependencies(package_contents man_page)
endif()
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex-agent)
set(CPACK_DEBIAN_PACKAGE_VERSION ${korvex_package_version})
set(CPACK_PACKAGE_VERSION ${korvex_package_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${KORVEX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Opens a serial port exclusively, relays its bytes both ways over WebSocket\n"
    "to a Korvex host and prints the shareable watch URL the host hands out.\n"
    "Ships a hardened systemd template unit, korvex-agent@DEVICE, that runs one\n"
    "instance per port.")
list(JOIN CPACK_DEBIAN_PACKAGE_DESCRIPTION "" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from the libraries the binary links against, plus what the maintainer scripts
# run: systemd-sysusers creates the service's account.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
# wss:// hosts are verified against the system's CA certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${korvex_packaging_dir}/debian/postinst ${korvex_packaging_dir}/debian/prerm
    ${korvex_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
