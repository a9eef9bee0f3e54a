# The package version, taken from git so that every package built from a later commit upgrades
# the one before it:
#   tagged commit v1.2.0                      1.2.0
#   5 commits after the tag v1.2.0            1.2.0+git5.1a2b3c4
#   no tag: 106 commits since the first one   <fallback>+git106.1a2b3c4
#   uncommitted changes                       ...+git106.1a2b3c4.dirty20261215103000 (build time,
#                                             so that each rebuild of a changed tree upgrades too)
#   no git (a source tarball)                 <fallback>, the project() version
# The commit count orders builds along one history; the abbreviated hash only names the commit.
# A release tag must name a version above the project() one: v0.1.0 would sort below the untagged
# 0.1.0+git<n> builds before it.
#
# As a script, for a look or a test:  cmake -DSOURCE_DIR=<dir> -DFALLBACK=0.1.0 -P version.cmake

function(korvex_git out source_dir)
  execute_process(COMMAND git -C "${source_dir}" ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Whether the source tree is a git work tree of its own, not one unpacked into another repository.
function(korvex_is_git_tree out source_dir)
  korvex_git(top "${source_dir}" rev-parse --show-toplevel)
  file(REAL_PATH "${source_dir}" source_dir)
  if(top AND top STREQUAL source_dir)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(korvex_upstream_version out source_dir fallback)
  set(${out} "${fallback}" PARENT_SCOPE)
  korvex_is_git_tree(is_git "${source_dir}")
  if(NOT is_git)
    return()
  endif()
  korvex_git(hash "${source_dir}" rev-parse --short=7 HEAD)
  korvex_git(described "${source_dir}" describe --tags --match "v[0-9]*" --long --abbrev=7)
  if(described MATCHES "^v([0-9][^-]*)-([0-9]+)-g[0-9a-f]+$")
    set(base "${CMAKE_MATCH_1}")
    set(count "${CMAKE_MATCH_2}")
  else()
    set(base "${fallback}")
    korvex_git(count "${source_dir}" rev-list --count HEAD)
  endif()
  if(NOT hash OR count STREQUAL "")
    return()
  endif()
  korvex_git(changes "${source_dir}" status --porcelain --untracked-files=no)
  if(count EQUAL 0 AND described AND NOT changes)
    set(version "${base}")
  else()
    set(version "${base}+git${count}.${hash}")
  endif()
  if(changes)
    string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
    string(APPEND version ".dirty${now}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvex_upstream_version(version "${SOURCE_DIR}" "${FALLBACK}")
  message("${version}")
endif()
