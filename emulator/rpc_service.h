#ifndef VYRA_EMULATOR_RPC_SERVICE_H_
#define VYRA_EMULATOR_RPC_SERVICE_H_

// One platform service served from its descriptor: every method the schema
// declares is registered on its own path, and every call passes the gate (log,
// token, fault switches) before the handler given for its RPC answers it. A
// method without a handler answers that the emulator does not implement it.

#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "emulator/gate.h"
#include "platform/rpc.h"
#include "util/error.h"

namespace google::protobuf {
class ServiceDescriptor;
}

namespace vyra::emulator {

class RpcService : public grpc::Service {
 public:
  // The service `full_name` of the schemas; an error when there is none.
  static Result<std::unique_ptr<RpcService>> New(Gate& gate, std::string_view full_name);

  // Answers `rpc` with `answer`, which runs only for calls the gate let
  // through; a successful answer is then grown as the oversize switch asks.
  // An RPC not of this service is an error of Register.
  template <typename Req, typename Resp>
  void Handle(const platform::Rpc<Req, Resp>& rpc,
              std::type_identity_t<std::function<grpc::Status(const Req&, Resp*)>> answer) {
    Result<platform::ResolvedRpc> resolved = platform::Resolve(rpc);
    if (!resolved || !Owns(*resolved)) {
      errors_.push_back(resolved ? fmt::format("{} is not served by this service", rpc.method)
                                 : resolved.error().Text());
      return;
    }
    const std::string path = resolved->path;
    Gate* gate = &gate_;
    handlers_[resolved->descriptor] = [gate, path, answer = std::move(answer), this] {
      using Base = google::protobuf::MessageLite;
      return new grpc::internal::RpcMethodHandler<RpcService, Req, Resp, Base, Base>(
          [gate, path, answer](RpcService*, grpc::ServerContext* context, const Req* request,
                               Resp* response) {
            grpc::Status admitted = gate->Admit(context, path, *request);
            if (!admitted.ok()) return admitted;
            grpc::Status answered = answer(*request, response);
            if (answered.ok()) gate->Oversize(path, response);
            return answered;
          },
          this);
    };
  }

  // Adds every method of the service, with its handler or none; must come
  // before the service is registered with a server.
  Error Register();

 private:
  RpcService(Gate& gate, const google::protobuf::ServiceDescriptor* descriptor)
      : gate_(gate), descriptor_(descriptor) {}

  bool Owns(const platform::ResolvedRpc& rpc) const;

  Gate& gate_;
  const google::protobuf::ServiceDescriptor* descriptor_;
  std::map<const google::protobuf::MethodDescriptor*,
           std::function<grpc::internal::MethodHandler*()>>
      handlers_;
  std::vector<std::string> errors_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_RPC_SERVICE_H_
