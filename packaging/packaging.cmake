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
install(FILES ${korvex_packaging_dir}/ttyUSB0.env.example ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${korvex_doc_dir})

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
    COMMAND ${HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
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
  message(WARNING "help2man or gzip not found: no man page (scripts/bootstrap installs them)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Korvex maintainers <korvex@localhost>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Opens a serial port exclusively, relays its bytes both ways over WebSocket to a Korvex\n"
    "host and prints the shareable watch URL the host hands out. Ships a hardened systemd\n"
    "template unit, korvex-agent@DEVICE, that runs one instance per port.")
list(JOIN CPACK_DEBIAN_PACKAGE_DESCRIPTION "" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from the libraries the binary links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${korvex_packaging_dir}/debian/postinst ${korvex_packaging_dir}/debian/prerm
    ${korvex_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
