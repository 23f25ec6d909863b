# Precompiled headers: most of a unit's compile time is spent parsing the
# same third-party headers (gRPC and protobuf above all), so each large target
# parses them once. Only headers of the standard library and of third-party
# libraries go in, never the project's own, so a precompiled header never
# hides a missing link between modules.
#
#   vyra_precompile(target KIND)   KIND: base, grpc, test or beast
#   vyra_precompile_shared(target KIND) reuse one header of that kind,
#                                  for the targets of one or two units
set(VYRA_PCH_BASE
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <set>
  <string> <string_view> <utility> <vector> <fmt/core.h>)
set(VYRA_PCH_GRPC ${VYRA_PCH_BASE}
  <grpcpp/grpcpp.h> <google/protobuf/message.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/repeated_field.h> <google/protobuf/extension_set.h>
  <google/protobuf/unknown_field_set.h> <google/protobuf/timestamp.pb.h>
  <google/protobuf/any.pb.h> <google/protobuf/empty.pb.h> <google/protobuf/duration.pb.h>)
set(VYRA_PCH_TEST ${VYRA_PCH_GRPC} <gtest/gtest.h> <gmock/gmock.h>)
# The HTTP module's units share Asio and Beast.
set(VYRA_PCH_BEAST ${VYRA_PCH_BASE}
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ssl/stream.hpp>
  <boost/asio/ssl/context.hpp> <boost/asio/basic_waitable_timer.hpp>
  <boost/beast/core/basic_stream.hpp> <boost/beast/core/flat_buffer.hpp>
  <boost/beast/http/parser.hpp> <boost/beast/http/read.hpp> <boost/beast/http/write.hpp>
  <boost/beast/http/empty_body.hpp> <boost/beast/http/string_body.hpp>)

option(VYRA_PRECOMPILED_HEADERS "Parse the third-party headers once per target" ON)

function(vyra_precompile target kind)
  if(NOT VYRA_PRECOMPILED_HEADERS)
    return()
  endif()
  string(TOUPPER ${kind} kind)
  target_precompile_headers(${target} PRIVATE ${VYRA_PCH_${kind}})
endfunction()

# Small targets share one header per kind, made by a target of their own
# that links what they link.
function(vyra_precompile_shared target kind)
  if(NOT VYRA_PRECOMPILED_HEADERS)
    return()
  endif()
  set(owner vyra_pch_${kind})
  if(NOT TARGET ${owner})
    add_library(${owner} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
    target_compile_options(${owner} PRIVATE ${VYRA_MODULE_WARNINGS})
    target_link_libraries(${owner} PRIVATE vyra_util)
    if(kind STREQUAL "grpc")
      target_link_libraries(${owner} PRIVATE vyra_proto)
    elseif(VYRA_FUZZ)
      # A header is shared only by units built with the same instrumentation.
      target_compile_options(${owner} PRIVATE ${VYRA_FUZZ_COVERAGE})
    endif()
    string(TOUPPER ${kind} upper)
    target_precompile_headers(${owner} PRIVATE ${VYRA_PCH_${upper}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
