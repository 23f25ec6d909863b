/*
 * Looks an RPC up in the generated descriptor pool, checks its shape and types, and makes blocking
 * calls on the path that results. BlockingStub::Call runs the two functions in that order and
 * makes no call when the lookup fails. The paths sit in one map shared by all threads behind a
 * mutex.
 */
#include "platform/rpc.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include <map>
#include <mutex>
#include <string>

#include "vyra_schemas.h"

namespace vyra::platform {

Result<ResolvedRpc> ResolveRpc(std::string_view service, std::string_view method,
                               const google::protobuf::Descriptor* request,
                               const google::protobuf::Descriptor* response) {
  proto::RegisterSchemas();
  const std::string full_name = fmt::format("{}.{}", service, method);
  const google::protobuf::MethodDescriptor* found =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full_name);
  if (found == nullptr) {
    return StatusErrorf(StatusCode::kInternal, "no RPC {} in the platform's schemas", full_name);
  }
  // Types are compared by descriptor address: a pool holds one descriptor per message type, and
  // generated classes take theirs from the generated pool.
  if (found->client_streaming() || found->server_streaming() || found->input_type() != request ||
      found->output_type() != response) {
    return StatusErrorf(StatusCode::kInternal, "the RPC {} is not unary from {} to {}", full_name,
                        request->full_name(), response->full_name());
  }
  // The paths are made once and never freed: gRPC keeps a method's name by
  // pointer.
  static std::mutex mutex;
  // A std::map never moves its nodes as it grows, so pointers handed out earlier stay valid.
  static std::map<const google::protobuf::MethodDescriptor*, std::string> paths;
  std::lock_guard lock(mutex);
  auto [entry, added] = paths.try_emplace(found);
  // Filled under the same lock as the insertion, so no other thread sees the entry still empty.
  // Service "a.b.S" with method "Get" gives "/a.b.S/Get".
  if (added) entry->second = fmt::format("/{}/{}", found->service()->full_name(), found->name());
  return ResolvedRpc{found, entry->second.c_str()};
}

grpc::Status BlockingCall(grpc::ChannelInterface& channel, const char* path,
                          grpc::ClientContext* context,
                          const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite* response) {
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  // Naming the base type for both messages lets one instantiation serve all request and response
  // types.
  return grpc::internal::BlockingUnaryCall<google::protobuf::MessageLite,
                                           google::protobuf::MessageLite>(&channel, method, context,
                                                                          request, response);
}

}  // namespace vyra::platform
