/*
 * Starts an emulator inside the test process and gives tests the TLS channel, stubs and web
 * requests to reach it. StartEmulatorWith must run first: it takes the address and CA file from
 * the running emulator and builds one channel that the stubs share. Calls then use a fresh context
 * each, and the polling helpers turn a started operation into a finished one. Web requests bypass
 * the channel and go through the HTTP client with the same CA file.
 */
#include "emulator/emulator_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

namespace vyra::emulator::testing {

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& host, const std::string& ca_file) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ::vyra::testing::ReadFile(ca_file);
  grpc::ChannelArguments args;
  // -1 lifts gRPC's size limits, which would otherwise refuse received messages above 4 MB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(host, grpc::SslCredentials(ssl), args);
}

std::unique_ptr<grpc::ClientContext> MakeContext(const std::string& token, int seconds) {
  auto context = std::make_unique<grpc::ClientContext>();
  // gRPC requires metadata keys in lower case. An empty token leaves the header out altogether,
  // which lets a test call without credentials.
  if (!token.empty()) context->AddMetadata("authorization", "Bearer " + token);
  // The deadline is a point in time fixed here, not at the call, and gRPC does not allow a context
  // to be reused; make a new one for each call.
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return context;
}

http::Response WebSend(const Emulator& emulator, const std::string& method,
                       const std::string& path_and_query, const http::Headers& headers,
                       const std::string& body) {
  http::Request request;
  request.method = method;
  request.url = emulator.web_url() + path_and_query;
  request.headers = headers;
  request.body = body;
  http::ClientOptions options{.ca_file = emulator.ca_file()};
  options.io_timeout = std::chrono::seconds(20);
  auto response = http::Send(Context(), request, options);
  EXPECT_TRUE(response.ok()) << method << " " << request.url << ": " << response.error().Text();
  return response.ok() ? *response : http::Response{};
}

http::Response WebGet(const Emulator& emulator, const std::string& path_and_query) {
  return WebSend(emulator, "GET", path_and_query);
}

http::Response WebPost(const Emulator& emulator, const std::string& path, const Form& form,
                       http::Headers headers) {
  // `headers` is a copy, so the caller's list stays as it was.
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return WebSend(emulator, "POST", path, headers, http::FormEncode(form));
}

void EmulatorTest::SetUp() {}

void EmulatorTest::TearDown() {
  // Null when the test never started an emulator or the start failed; gtest calls TearDown even
  // after a fatal failure in SetUp.
  if (emulator_) emulator_->Stop();
}

void EmulatorTest::StartEmulator(const std::string& fixture_text) {
  EmulatorOptions options;
  options.fixture_text = fixture_text;
  StartEmulatorWith(options);
}

void EmulatorTest::StartEmulatorWith(EmulatorOptions options) {
  // Replaces any directory the caller set, so tests can rely on finding the files under dir_.
  options.data_dir = dir_.Join("data");
  auto started = Emulator::Start(options);
  // Leaves only this function, with the stubs still null. When called from SetUp, gtest then skips
  // the test body.
  ASSERT_TRUE(started.ok()) << started.error().Text();
  emulator_ = std::move(*started);
  channel_ = MakeChannel(emulator_->host(), emulator_->ca_file());
  products_ = std::make_unique<platform::BlockingStub>(channel_);
  gen_ = std::make_unique<platform::BlockingStub>(channel_);
  dbd_ = dbd_v1::DefineBuildDeploy::NewStub(channel_);
  templates_ = templates_v1::TemplatesService::NewStub(channel_);
  genlite_ = genlite_v1::Gen::NewStub(channel_);
  control_ = ::vyra::emulator::v1::Control::NewStub(channel_);
}

// An operation that is already done comes back without a call. Otherwise each poll overwrites
// `operation`, while the name is taken from `started`; a failed call ends the loop early, and the
// check after it then fails too.
longrunning::Operation EmulatorTest::PollDbd(const longrunning::Operation& started, int limit) {
  longrunning::Operation operation = started;
  for (int i = 0; i < limit && !operation.done(); ++i) {
    longrunning::GetOperationRequest request;
    request.set_name(started.name());
    auto status = dbd_->GetOperation(MakeContext().get(), request, &operation);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!status.ok()) break;
  }
  EXPECT_TRUE(operation.done()) << operation.DebugString();
  return operation;
}

// Works like PollDbd but asks the products service, because an operation is known only to the
// service that started it.
longrunning::Operation EmulatorTest::PollProducts(const longrunning::Operation& started,
                                                  int limit) {
  longrunning::Operation operation = started;
  for (int i = 0; i < limit && !operation.done(); ++i) {
    longrunning::GetOperationRequest request;
    request.set_name(started.name());
    auto status =
        products_->Call(platform::rpc::kGetOperation, MakeContext().get(), request, &operation);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!status.ok()) break;
  }
  EXPECT_TRUE(operation.done()) << operation.DebugString();
  return operation;
}

}  // namespace vyra::emulator::testing
