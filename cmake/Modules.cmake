# One static library per module of src/, declared in the module's own folder:
#
#   vyra_add_module(NAME name SOURCES file... [PUBLIC target...] [PRIVATE target...]
#                   [PCH kind])
#
# makes the target vyra_<name>. Its headers are reached as "<folder>/<file>.h"
# (the folder relative to src/, e.g. "console/spinner.h" or
# "cmd/build/build.h") through an include root that holds only this module: a
# link under <build>/include/<name>/ to the folder. A unit that includes a
# header of a module its target does not link therefore fails to compile, so
# the graph between modules is the one the CMake files declare. PUBLIC lists
# the modules and libraries the module's headers need, PRIVATE those only its
# sources need.
include(${CMAKE_CURRENT_LIST_DIR}/Precompiled.cmake)
set(VYRA_MODULE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
set(VYRA_MODULES "" CACHE INTERNAL "every module target")

function(vyra_add_module)
  cmake_parse_arguments(ARG "" "NAME;PCH" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(target vyra_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${ARG_NAME})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE ${VYRA_MODULE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set(VYRA_MODULES ${VYRA_MODULES} ${target} CACHE INTERNAL "every module target")

  # Modules that see gRPC's and protobuf's headers parse them once.
  set(kind base)
  foreach(dependency IN LISTS ARG_PUBLIC ARG_PRIVATE)
    if(dependency MATCHES "^vyra_(platform|proto|cmdutil|cmd_.*|app)$")
      set(kind grpc)
    endif()
  endforeach()
  # In a fuzz configuration, coverage of the modules the fuzz targets link
  # (those without gRPC) guides the fuzzers, not only that of the targets.
  if(VYRA_FUZZ AND kind STREQUAL "base")
    target_compile_options(${target} PRIVATE ${VYRA_FUZZ_COVERAGE})
  endif()
  list(LENGTH ARG_SOURCES count)
  if(ARG_PCH)
    vyra_precompile(${target} ${ARG_PCH})
  elseif(count GREATER_EQUAL 3)
    vyra_precompile(${target} ${kind})
  else()
    vyra_precompile_shared(${target} ${kind})
  endif()
endfunction()
