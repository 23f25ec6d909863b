#ifndef VYRA_TESTS_EMULATOR_EMULATOR_CLIENT_H_
#define VYRA_TESTS_EMULATOR_EMULATOR_CLIENT_H_

// A test fixture that runs an emulator in-process and talks to it the way the
// client does: TLS trusting only DIR/ca.pem, a bearer token on every call.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/emulator.h"
#include "google/longrunning/operations.pb.h"
#include "http/client.h"
#include "platform/rpc.h"
#include "support/temp_dir.h"
#include "vyra/cl/services/gen/v1/gen.grpc.pb.h"
#include "vyra/emulator/v1/control.grpc.pb.h"
#include "vyra/os/services/dbd/v1/dbd.grpc.pb.h"
#include "vyra/os/services/templates/v1/templates.grpc.pb.h"

namespace vyra::emulator::testing {

namespace products_v1 = ::vyra::os::resources::products::v1;
namespace dbd_v1 = ::vyra::os::services::dbd::v1;
namespace gen_v1 = ::vyra::os::services::gen::v1;
namespace genlite_v1 = ::vyra::cl::services::gen::v1;
namespace templates_v1 = ::vyra::os::services::templates::v1;
namespace longrunning = ::google::longrunning;

// A channel to `host` that trusts the certificates in `ca_file`.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& host, const std::string& ca_file);

// A context carrying "authorization: Bearer <token>" (none when empty) and a
// deadline of `seconds`.
std::unique_ptr<grpc::ClientContext> MakeContext(const std::string& token = "test-token",
                                                 int seconds = 20);

using Form = std::vector<std::pair<std::string, std::string>>;

// One request to the emulator's web endpoints, trusting only its CA; fails
// the test on a transport error and answers an empty response then.
http::Response WebSend(const Emulator& emulator, const std::string& method,
                       const std::string& path_and_query, const http::Headers& headers = {},
                       const std::string& body = "");
http::Response WebGet(const Emulator& emulator, const std::string& path_and_query);
// A form POST.
http::Response WebPost(const Emulator& emulator, const std::string& path, const Form& form,
                       http::Headers headers = {});

template <typename T>
T Unpack(const google::protobuf::Any& any) {
  T message;
  EXPECT_TRUE(any.UnpackTo(&message)) << "holds " << any.type_url();
  return message;
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the emulator; the demo fixture when `fixture_text` is empty.
  void StartEmulator(const std::string& fixture_text = "");
  // Starts the emulator with `options`, whose data dir becomes DIR/data.
  void StartEmulatorWith(EmulatorOptions options);

  // Polls an operation on the given service until it is done, at most
  // `limit` times; fails the test when it never finishes.
  longrunning::Operation PollDbd(const longrunning::Operation& started, int limit = 10);
  longrunning::Operation PollProducts(const longrunning::Operation& started, int limit = 10);

  ::vyra::testing::TempDir dir_;
  std::unique_ptr<Emulator> emulator_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<platform::BlockingStub> products_;
  std::unique_ptr<platform::BlockingStub> gen_;
  std::unique_ptr<dbd_v1::DefineBuildDeploy::Stub> dbd_;
  std::unique_ptr<templates_v1::TemplatesService::Stub> templates_;
  std::unique_ptr<genlite_v1::Gen::Stub> genlite_;
  std::unique_ptr<::vyra::emulator::v1::Control::Stub> control_;
};

}  // namespace vyra::emulator::testing

#endif  // VYRA_TESTS_EMULATOR_EMULATOR_CLIENT_H_
