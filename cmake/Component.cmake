# qm_component(<target> DEPS <targets...> [APART <folders...>]): a library made
# of every .cpp in the current folder (recursively) but those under the APART
# sub-folders, which build something of their own; or a header-only interface
# while it has none.
function(qm_component target)
  cmake_parse_arguments(C "" "" "DEPS;APART" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS C_APART)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS})
    qm_share_precompiled_headers(${target} components ${QM_PCH_HEADERS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  endif()
endfunction()

# qm_require_targets(<owner> <targets...>): a listed library that is not a
# target fails the configure step rather than dropping <owner> or a link.
function(qm_require_targets owner)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${owner}: library ${t} is not a target")
    endif()
  endforeach()
endfunction()

# qm_listed_executable(<name> [SOURCES <files...>] LIBS <targets...>): the
# executable built from its sources (default <name>.cpp, relative to the
# current folder). A missing source or library fails the configure step.
function(qm_listed_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT E_SOURCES)
    set(E_SOURCES ${name}.cpp)
  endif()
  set(sources)
  foreach(s IN LISTS E_SOURCES)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${name}: source ${s} does not exist")
    endif()
    list(APPEND sources ${path})
  endforeach()
  qm_require_targets(${name} ${E_LIBS})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${E_LIBS})
endfunction()

# qm_require_rows(<prefix>): every <prefix>*.cpp in the current folder has a
# row (a target of its name) in that folder's CMakeLists.txt.
function(qm_require_rows prefix)
  file(GLOB sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${prefix}*.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    if(NOT TARGET ${name})
      message(FATAL_ERROR "${folder}/${src} has no row in ${folder}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# The headers nearly every source includes, parsed once rather than once per
# source: nlohmann-json above all. Only third-party and standard headers, so
# that no source compiles differently for it.
set(QM_PCH_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <array> <cstddef> <cstdint> <cstring> <functional> <map> <memory> <optional>
  <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <openssl/evp.h> <openssl/x509.h>)

# qm_share_precompiled_headers(<target> <group> <headers...>): the first target
# of a group builds the precompiled headers and the others reuse them, which
# needs the same flags across the group (the components; the C++ tests).
function(qm_share_precompiled_headers target group)
  if(NOT QUILLMAR_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY QM_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY QM_PCH_OWNER_${group} ${target})
  endif()
endfunction()

# qm_unity_groups(<target> <group>...): each group, a quoted list of sources of the current
# folder (relative to it), compiles as one unit in the unity build; the other sources compile
# alone, so a new source joins no group unasked. The groups hold only sources that keep no
# helper name another of the group defines or calls: the C++ tests of a build without unity
# groups check it (cmake/unity_groups.py, which also suggests groups). A listed source that is
# missing, not the target's or in two groups fails the configure step.
function(qm_unity_groups target)
  get_target_property(target_sources ${target} SOURCES)
  set(index 0)
  foreach(group IN LISTS ARGN)
    separate_arguments(files UNIX_COMMAND "${group}")
    list(LENGTH files count)
    if(count LESS 2)
      message(FATAL_ERROR "${target}: unity group \"${group}\" holds fewer than two sources")
    endif()
    set(paths)
    foreach(f IN LISTS files)
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      if(NOT path IN_LIST target_sources)
        message(FATAL_ERROR "${target}: unity group source ${f} is not a source of ${target}")
      endif()
      get_property(grouped GLOBAL PROPERTY QM_UNITY_GROUPED)
      if(path IN_LIST grouped)
        message(FATAL_ERROR "${target}: ${f} is in two unity groups")
      endif()
      set_property(GLOBAL APPEND PROPERTY QM_UNITY_GROUPED ${path})
      list(APPEND paths ${path})
    endforeach()
    if(QUILLMAR_UNITY)
      set_source_files_properties(${paths} PROPERTIES UNITY_GROUP ${target}_${index})
    endif()
    list(JOIN paths " " line)
    set_property(GLOBAL APPEND_STRING PROPERTY QM_UNITY_GROUP_LINES "${target} ${line}\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(QUILLMAR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()
