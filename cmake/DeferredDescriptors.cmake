# Descriptors registered when first needed, not at start.
#
# Generated protobuf code registers every schema's descriptor with the
# generated pool from a static constructor, which parses each serialized file
# descriptor: half of the instructions of a `vyra --version`, for a run that
# never looks at a descriptor. Those constructors, and only those, are
# placed in the `.init_array.00102` sections of the generated objects
# (protobuf's second init priority). Removing the sections leaves
# registration to the code that needs it: a message's own descriptor or
# reflection registers its file and the files it imports on first use, and
# a name lookup in the generated pool must first call
# vyra::proto::RegisterSchemas() (the RPC layer and the emulator do).

# vyra_descriptor_table_name(RELATIVE_PROTO OUT): the name of the generated
# descriptor table of a schema, e.g. descriptor_table_a_2fb_5fc_2eproto for
# a/b_c.proto (every character but a letter or a digit becomes _ and its hex).
function(vyra_descriptor_table_name relative out)
  set(name "")
  string(LENGTH "${relative}" length)
  math(EXPR last "${length} - 1")
  foreach(index RANGE ${last})
    string(SUBSTRING "${relative}" ${index} 1 char)
    if(char MATCHES "^[A-Za-z0-9]$")
      string(APPEND name "${char}")
    else()
      string(HEX "${char}" hex)
      string(APPEND name "_${hex}")
    endif()
  endforeach()
  set(${out} "descriptor_table_${name}" PARENT_SCOPE)
endfunction()

# vyra_defer_descriptors(TARGET): strips the registering constructors from a
# static library target after each build of it.
function(vyra_defer_descriptors target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.init_array.00102 $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# vyra_deferred_archive(ARCHIVE OUT): a copy of a third-party archive (the
# protobuf runtime, with the well-known types and descriptor.proto itself)
# without the registering constructors, made at configure time and again
# whenever the archive is newer than the copy.
function(vyra_deferred_archive archive out)
  get_filename_component(name "${archive}" NAME)
  set(copy "${CMAKE_BINARY_DIR}/deferred-descriptors/${name}")
  if(NOT EXISTS "${copy}" OR "${archive}" IS_NEWER_THAN "${copy}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/deferred-descriptors")
    execute_process(
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.init_array.00102 "${archive}" "${copy}.part"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot strip the descriptor constructors from ${archive}")
    endif()
    file(RENAME "${copy}.part" "${copy}")
  endif()
  set(${out} "${copy}" PARENT_SCOPE)
endfunction()
