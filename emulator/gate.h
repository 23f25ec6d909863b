#ifndef VYRA_EMULATOR_GATE_H_
#define VYRA_EMULATOR_GATE_H_

// What every platform call passes before its handler runs: the request log,
// the bearer token check and the fault switches that act on the call itself.
// The web endpoints read the same switches and keep their own log here.

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"

namespace google::protobuf {
class Message;
}

namespace vyra::emulator {

// "/pkg.Service/Method" -> "Method".
std::string_view BareMethodName(std::string_view path);

class Gate {
 public:
  // Records the call, then checks its token and applies the hang, drop and
  // fail switches; the handler runs only on OK.
  grpc::Status Admit(grpc::ServerContext* context, std::string_view path,
                     const google::protobuf::Message& request);
  // The same for a request kept unparsed: its type's full name and its bytes.
  grpc::Status Admit(grpc::ServerContext* context, std::string_view path, std::string type_name,
                     std::string payload);

  // Grows a successful answer as the oversize switch asks.
  void Oversize(std::string_view path, google::protobuf::Message* response) const;

  void SetFaults(const Faults& faults);
  Faults faults() const;
  // Told every new set of switches, for those that act outside this process.
  void OnFaultsChanged(std::function<void(const Faults&)> hook);

  std::vector<RecordedRequest> Requests() const;
  void RecordTokenRequest(TokenRequest request);
  std::vector<TokenRequest> TokenRequests() const;
  // Clears both logs.
  void ClearRequests();

  // Releases calls held by the hang switch; the server can then drain.
  void Stop();

 private:
  grpc::Status Hang(grpc::ServerContext* context);

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  Faults faults_;
  std::function<void(const Faults&)> on_faults_changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<TokenRequest> token_requests_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_GATE_H_
