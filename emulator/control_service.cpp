/*
 * Exposes the Gate over gRPC: each handler forwards to the one Gate held by reference, which must
 * outlive the service. In-process callers reach the same Gate through Emulator, so both sides
 * share its faults and logs.
 */
#include "emulator/control_service.h"

namespace vyra::emulator {

grpc::Status ControlService::SetFaults(grpc::ServerContext*, const v1::Faults* request,
                                       google::protobuf::Empty*) {
  gate_.SetFaults(*request);
  return grpc::Status::OK;
}

// Copies each record field by field into the response; an empty log gives an empty response with
// an OK status.
grpc::Status ControlService::ListRequests(grpc::ServerContext*, const google::protobuf::Empty*,
                                          v1::RequestLog* response) {
  for (const auto& request : gate_.Requests()) {
    auto* out = response->add_requests();
    out->set_method(request.method);
    out->set_authorization(request.authorization);
    out->set_type_name(request.type_name);
    out->set_payload(request.payload);
  }
  return grpc::Status::OK;
}

grpc::Status ControlService::ClearRequests(grpc::ServerContext*, const google::protobuf::Empty*,
                                           google::protobuf::Empty*) {
  gate_.ClearRequests();
  return grpc::Status::OK;
}

// Reads the gate's token log, which is separate from the one ListRequests returns.
grpc::Status ControlService::ListTokenRequests(grpc::ServerContext*, const google::protobuf::Empty*,
                                               v1::TokenRequestLog* response) {
  for (const auto& request : gate_.TokenRequests()) {
    auto* out = response->add_requests();
    out->set_grant_type(request.grant_type);
    out->set_client_id(request.client_id);
    out->set_client_auth(request.client_auth);
    out->set_status(request.status);
  }
  return grpc::Status::OK;
}

}  // namespace vyra::emulator
