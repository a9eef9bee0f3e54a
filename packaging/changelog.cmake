# The Debian changelog, made from CHANGELOG.md so that the operator's changelog is written once:
#   korvex-agent (<package version>) unstable; urgency=medium      the build's own entry: its line
#     * Build of commit ….                                         (Release …, Build of commit …),
#     * <the items under "Unreleased">                             then the items of "Unreleased",
#    -- <maintainer>  <date of the commit>                         or of its version for a release
#   korvex-agent (0.1.0) unstable; urgency=medium                  then one entry per release in
#     * <its items>                                                CHANGELOG.md, dated by its
#    -- <maintainer>  Tue, 15 Dec 2026 00:00:00 +0000              heading (midnight UTC)
# CHANGELOG.md's sections are "## Unreleased" and "## <version> (<YYYY-MM-DD>)"; an item is a line
# "- …" and the lines indented by two spaces after it.
#
# As a script, for a look or a test:
#   cmake -DCHANGELOG=CHANGELOG.md -DUPSTREAM_VERSION=0.2.0 -DPACKAGE_VERSION=0.2.0-1
#         -DENTRY="Release 0.2.0." -DMAINTAINER="Name <address>" -DDATE="<RFC 5322 date>"
#         -P changelog.cmake                                        prints it on standard error

# The items of each section, as Debian changelog lines: out_names gets the section names in order
# and <out_prefix><index> each one's lines (a list, with ";" kept as "<semicolon>").
function(korvex_changelog_sections markdown out_names out_prefix)
  file(READ "${markdown}" text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  set(index -1)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## (.*)$")
      math(EXPR index "${index} + 1")
      list(APPEND names "${CMAKE_MATCH_1}")
      set(section_${index} "")
    elseif(index GREATER_EQUAL 0 AND line MATCHES "^- (.*)$")
      list(APPEND section_${index} "  * ${CMAKE_MATCH_1}")
    elseif(index GREATER_EQUAL 0 AND line MATCHES "^  ([^ ].*)$")
      list(APPEND section_${index} "    ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
  foreach(i RANGE ${index})
    if(i GREATER_EQUAL 0)
      set(${out_prefix}${i} "${section_${i}}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# One entry of the Debian changelog, its items given as a list of lines.
function(korvex_changelog_entry out version items maintainer date)
  set(entry "korvex-agent (${version}) unstable; urgency=medium\n\n")
  foreach(line IN LISTS items)
    string(APPEND entry "${line}\n")
  endforeach()
  string(APPEND entry "\n -- ${maintainer}  ${date}\n")
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()

function(korvex_debian_changelog out markdown upstream_version package_version entry maintainer
         date)
  korvex_changelog_sections("${markdown}" names section_)
  # The build's own entry: a release takes the items of its section, any other build those not
  # yet released.
  if(upstream_version MATCHES "[+~]")
    set(own_section "Unreleased")
  else()
    set(own_section "${upstream_version}")
  endif()
  set(own_items "  * ${entry}")
  set(older "")
  set(index 0)
  foreach(name IN LISTS names)
    if(name STREQUAL own_section OR name MATCHES "^${own_section} \\(")
      list(APPEND own_items ${section_${index}})
    elseif(name MATCHES "^([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
      set(version "${CMAKE_MATCH_1}")
      execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}" OUTPUT_VARIABLE released
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      korvex_changelog_entry(release "${version}" "${section_${index}}" "${maintainer}"
                             "${released}")
      string(APPEND older "\n${release}")
    elseif(NOT name STREQUAL "Unreleased")
      message(FATAL_ERROR "${markdown}: the section \"## ${name}\" is neither \"## Unreleased\" "
                          "nor \"## <version> (<YYYY-MM-DD>)\"")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  korvex_changelog_entry(changelog "${package_version}" "${own_items}" "${maintainer}" "${date}")
  string(APPEND changelog "${older}")
  string(REPLACE "<semicolon>" ";" changelog "${changelog}")
  set(${out} "${changelog}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvex_debian_changelog(changelog "${CHANGELOG}" "${UPSTREAM_VERSION}" "${PACKAGE_VERSION}"
                          "${ENTRY}" "${MAINTAINER}" "${DATE}")
  message("${changelog}")
endif()
