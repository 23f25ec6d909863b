#ifndef VYRA_EMULATOR_CONTROL_SERVICE_H_
#define VYRA_EMULATOR_CONTROL_SERVICE_H_

// Lets a test in another process switch faults and read the request logs.
// Control calls need no token and are not themselves logged.

#include "emulator/gate.h"
#include "vyra/emulator/v1/control.grpc.pb.h"

namespace vyra::emulator {

class ControlService : public ::vyra::emulator::v1::Control::Service {
 public:
  explicit ControlService(Gate& gate) : gate_(gate) {}

  grpc::Status SetFaults(grpc::ServerContext* context, const v1::Faults* request,
                         google::protobuf::Empty* response) override;
  grpc::Status ListRequests(grpc::ServerContext* context, const google::protobuf::Empty* request,
                            v1::RequestLog* response) override;
  grpc::Status ClearRequests(grpc::ServerContext* context, const google::protobuf::Empty* request,
                             google::protobuf::Empty* response) override;
  grpc::Status ListTokenRequests(grpc::ServerContext* context,
                                 const google::protobuf::Empty* request,
                                 v1::TokenRequestLog* response) override;

 private:
  Gate& gate_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_CONTROL_SERVICE_H_
