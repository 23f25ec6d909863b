/*
 * Decides whether a platform call may reach its handler and keeps the logs and fault switches
 * behind that decision, all guarded by one mutex. Admit logs the request and copies the switches
 * in a single locked step, then judges the call by that copy without the lock, so a later
 * SetFaults does not change a decision already under way. Hang takes the lock again to wait until
 * the call is cancelled or Stop is called. Oversize works on the response instead, and the getters
 * return copies.
 */
#include "emulator/gate.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <string>

#include "emulator/socket_drop.h"

namespace vyra::emulator {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Zero is OK in gRPC, so passing it through would turn a fail switch into an admitted call. Codes
// run up to 16: 14 stays UNAVAILABLE, while 0, -1 and 17 become UNKNOWN.
grpc::StatusCode CodeOrUnknown(int code) {
  if (code <= 0 || code > grpc::StatusCode::UNAUTHENTICATED) return grpc::StatusCode::UNKNOWN;
  return static_cast<grpc::StatusCode>(code);
}

}  // namespace

// With no slash, rfind gives npos and adding 1 wraps to 0, so the whole path is returned.
std::string_view BareMethodName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

grpc::Status Gate::Admit(grpc::ServerContext* context, std::string_view path,
                         const google::protobuf::Message& request) {
  return Admit(context, path, request.GetDescriptor()->full_name(), request.SerializeAsString());
}

grpc::Status Gate::Admit(grpc::ServerContext* context, std::string_view path, std::string type_name,
                         std::string payload) {
  RecordedRequest record;
  record.method = std::string(path);
  const auto& metadata = context->client_metadata();
  auto found = metadata.find("authorization");
  if (found != metadata.end())
    record.authorization.assign(found->second.data(), found->second.size());
  record.type_name = std::move(type_name);
  record.payload = std::move(payload);
  Faults faults;
  {
    std::lock_guard lock(mutex_);
    // Logged before any check, so refused, dropped and failed calls appear in Requests() too.
    requests_.push_back(record);
    faults = faults_;
  }

  std::string_view token = record.authorization;
  if (found == metadata.end()) {
    return {grpc::StatusCode::UNAUTHENTICATED,
            "missing credentials: send \"authorization: Bearer <token>\" metadata"};
  }
  // The prefix is matched case-sensitively and needs at least one character after it: "Bearer x"
  // passes, "Bearer " does not.
  if (token.substr(0, kBearer.size()) != kBearer || token.size() == kBearer.size()) {
    return {grpc::StatusCode::UNAUTHENTICATED,
            "invalid credentials: the authorization metadata must be \"Bearer <token>\""};
  }

  std::string_view method = BareMethodName(path);
  // An empty method name means the switch is off. If several switches name the same method, hang
  // wins over drop, and drop over fail.
  if (!faults.hang_method().empty() && faults.hang_method() == method) return Hang(context);
  if (!faults.drop_method().empty() && faults.drop_method() == method) {
    DropPeerConnection(context->peer());
    return {grpc::StatusCode::UNAVAILABLE, "connection dropped"};
  }
  if (!faults.fail_method().empty() && faults.fail_method() == method) {
    return {CodeOrUnknown(faults.fail_code()), faults.fail_message()};
  }
  return grpc::Status::OK;
}

void Gate::Oversize(std::string_view path, google::protobuf::Message* response) const {
  // The highest field number a message may have, which no schema here uses.
  constexpr int kPaddingField = (1 << 29) - 1;
  const Faults switches = faults();
  if (response == nullptr || switches.oversize_bytes() <= 0 ||
      switches.oversize_method() != BareMethodName(path)) {
    return;
  }
  // An unknown field is serialized with the message, yet leaves its declared fields alone. For
  // 1000 bytes of padding the message grows by 1007: a 5-byte tag, a 2-byte length and the data.
  response->GetReflection()->MutableUnknownFields(response)->AddLengthDelimited(
      kPaddingField, std::string(static_cast<std::size_t>(switches.oversize_bytes()), 'x'));
}

grpc::Status Gate::Hang(grpc::ServerContext* context) {
  std::unique_lock lock(mutex_);
  // The cancellation of a call comes with no notification here, so it is
  // polled; a stop wakes the wait at once.
  while (!stopping_ && !context->IsCancelled()) {
    // Waiting releases the mutex, so other calls are still admitted while this one hangs.
    stopped_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return {grpc::StatusCode::CANCELLED, "the call was abandoned"};
}

void Gate::SetFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
  // The hook runs with the mutex held, so it must not call Gate methods that lock, or it
  // deadlocks.
  if (on_faults_changed_) on_faults_changed_(faults_);
}

void Gate::OnFaultsChanged(std::function<void(const Faults&)> hook) {
  std::lock_guard lock(mutex_);
  on_faults_changed_ = std::move(hook);
}

Faults Gate::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<RecordedRequest> Gate::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Gate::RecordTokenRequest(TokenRequest request) {
  std::lock_guard lock(mutex_);
  token_requests_.push_back(std::move(request));
}

std::vector<TokenRequest> Gate::TokenRequests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

void Gate::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  token_requests_.clear();
}

void Gate::Stop() {
  {
    // Set under the lock so that a waiter cannot miss it between its test and its wait. It is
    // never cleared: later hangs return at once.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace vyra::emulator
