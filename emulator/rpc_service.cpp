/*
 * Turns a protobuf service descriptor into gRPC method registrations. New looks the descriptor up,
 * Handle collects handler factories keyed by method, and Register then walks the descriptor and
 * adds each method with its own handler or a fallback that ends in UNIMPLEMENTED. Handlers must
 * therefore be given before Register, which reads the map just once per method.
 */
#include "emulator/rpc_service.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/byte_buffer.h>

#include "vyra_schemas.h"

namespace vyra::emulator {
namespace {

grpc::Status Unimplemented(std::string_view method) {
  return {grpc::StatusCode::UNIMPLEMENTED,
          fmt::format("{} is not implemented by the emulator", method)};
}

// Joins the buffer's slices into one string; a buffer that cannot be dumped gives an empty string,
// the same as an empty message.
std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

}  // namespace

Result<std::unique_ptr<RpcService>> RpcService::New(Gate& gate, std::string_view full_name) {
  proto::RegisterSchemas();
  const google::protobuf::ServiceDescriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
  if (descriptor == nullptr) return Errorf("no service {} in the platform's schemas", full_name);
  // The constructor is private, so make_unique cannot reach it. The service keeps a reference to
  // the gate, which must outlive it.
  return std::unique_ptr<RpcService>(new RpcService(gate, descriptor));
}

// Comparing pointers is enough, as a descriptor pool holds one descriptor per service.
bool RpcService::Owns(const platform::ResolvedRpc& rpc) const {
  return rpc.descriptor->service() == descriptor_;
}

Error RpcService::Register() {
  // Handle returns nothing, so its failures wait in errors_ until here; the first is reported and
  // no method is added.
  if (!errors_.empty()) return Errorf("{}: {}", descriptor_->full_name(), errors_.front());
  for (int i = 0; i < descriptor_->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = descriptor_->method(i);
    // The path the client resolves the same way.
    Result<platform::ResolvedRpc> resolved = platform::ResolveRpc(
        descriptor_->full_name(), method->name(), method->input_type(), method->output_type());
    if (!resolved) return resolved.error();
    const char* path = resolved->path;
    grpc::internal::MethodHandler* handler = nullptr;
    if (auto found = handlers_.find(method); found != handlers_.end()) {
      // The factory makes a fresh handler, which the RpcServiceMethod below takes over.
      handler = found->second();
    } else {
      // Unparsed: the log keeps the bytes under the request's type.
      Gate* gate = &gate_;
      handler =
          new grpc::internal::RpcMethodHandler<RpcService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [gate, path, type = method->input_type()->full_name(), name = method->name()](
                  RpcService*, grpc::ServerContext* context, const grpc::ByteBuffer* request,
                  grpc::ByteBuffer*) {
                // The gate goes first, so its refusal wins over the UNIMPLEMENTED answer.
                grpc::Status admitted = gate->Admit(context, path, type, Bytes(*request));
                if (!admitted.ok()) return admitted;
                return Unimplemented(name);
              },
              this);
    }
    AddMethod(
        new grpc::internal::RpcServiceMethod(path, grpc::internal::RpcMethod::NORMAL_RPC, handler));
  }
  return {};
}

}  // namespace vyra::emulator
