# korvex_layer(<name> [PURE | NO_ASIO] SOURCES <.cpp>... HEADERS <.hpp>... LINKS <target>...)
#
# One layer of the source: a target made of exactly the files listed, relative to the calling
# folder. Its include root is a folder of links to its own headers only, at their usual paths
# ("ws/frame.hpp"), so code sees the headers of its own layer and of the layers it links, and an
# include that crosses the layering fails to build. A PURE layer (no I/O at all) and a NO_ASIO
# layer (system calls of its own, but no event loop) are compiled with a header that poisons the
# name asio, so that an Asio include there fails to build too.
function(korvex_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "PURE;NO_ASIO" "" "SOURCES;HEADERS;LINKS")
  if(layer_SOURCES)
    add_library(${name} STATIC ${layer_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()

  set(root ${PROJECT_BINARY_DIR}/include/${name})
  # Rebuilt at every configure, so a header taken out of the list is no longer reachable.
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS layer_HEADERS)
    cmake_path(GET header PARENT_PATH folder)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${name} ${scope} ${root})
  target_link_libraries(${name} ${scope} ${layer_LINKS})

  if((layer_PURE OR layer_NO_ASIO) AND layer_SOURCES)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/no_asio.hpp)
  endif()
endfunction()
