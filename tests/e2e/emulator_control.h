#ifndef VYRA_TESTS_E2E_EMULATOR_CONTROL_H_
#define VYRA_TESTS_E2E_EMULATOR_CONTROL_H_

// The emulator's fault switches and request log, reached the way vyra reaches
// the platform: over TLS on the platform's port, trusting the emulator's CA.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/emulator_process.h"
#include "vyra/emulator/v1/control.grpc.pb.h"

namespace vyra::testing {

class EmulatorControl {
 public:
  explicit EmulatorControl(const EmulatorProcess& emulator) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFile(emulator.ca_file());
    stub_ = emulator::v1::Control::NewStub(
        grpc::CreateChannel(emulator.settings().at("VYRA_DBD_HOST"), grpc::SslCredentials(tls)));
  }

  void SetFaults(const emulator::v1::Faults& faults) {
    google::protobuf::Empty empty;
    auto context = Context();
    grpc::Status status = stub_->SetFaults(context.get(), faults, &empty);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // Forgets the calls that arrived so far, so counts start again from zero.
  void ClearRequests() {
    google::protobuf::Empty empty;
    auto context = Context();
    grpc::Status status = stub_->ClearRequests(context.get(), google::protobuf::Empty(), &empty);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  emulator::v1::RequestLog Requests() {
    emulator::v1::RequestLog log;
    auto context = Context();
    grpc::Status status = stub_->ListRequests(context.get(), google::protobuf::Empty(), &log);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return log;
  }

  // How many calls of the method `bare_name` ("GetOperation") arrived.
  int Count(std::string_view bare_name) {
    int count = 0;
    const emulator::v1::RequestLog log = Requests();
    for (const auto& request : log.requests()) {
      const std::string& method = request.method();
      if (method.size() > bare_name.size() &&
          method.compare(method.size() - bare_name.size(), bare_name.size(), bare_name) == 0 &&
          method[method.size() - bare_name.size() - 1] == '/') {
        ++count;
      }
    }
    return count;
  }

  // Waits up to a minute for `count` calls of `bare_name`.
  bool WaitFor(std::string_view bare_name, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(bare_name) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return context;
  }

  std::unique_ptr<emulator::v1::Control::Stub> stub_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_EMULATOR_CONTROL_H_
