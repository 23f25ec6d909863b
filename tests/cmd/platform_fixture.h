/*
 * Gives tests of the commands a running platform and reads back what the commands sent to it.
 * StartPlatform has to come first: it starts the emulator and fills the settings, workspace,
 * context and clients, which are null or empty before. RequestsTo then filters the emulator's
 * recorded requests by method name, and LastRequest and AllRequests parse them into messages.
 */
#ifndef VYRA_TESTS_CMD_PLATFORM_FIXTURE_H_
#define VYRA_TESTS_CMD_PLATFORM_FIXTURE_H_

// The emulator in-process with clients over TLS, a signed-in builder's
// settings and a workspace in a temporary home, for tests that call the
// commands' run functions with a scripted console and polls that do not
// sleep.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/clients.h"
#include "platform/connection.h"
#include "resource/namer.h"
#include "settings/config.h"
#include "support/run_process.h"
#include "support/scripted_console.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace vyra::testing {

// The address in the id token, so the settings belong to this user.
inline constexpr char kBuilder[] = "builder@acme.example";

class PlatformTest : public ::testing::Test {
 protected:
  // Starts the emulator (the demo fixture when `fixture` is empty), with its
  // git host over SSH when asked.
  void StartPlatform(const std::string& fixture, bool git_host) {
    emulator::EmulatorOptions options;
    options.data_dir = dir_.Join("emulator");
    options.ssh_address = git_host ? "auto" : "";
    options.fixture_text = fixture;
    auto started = emulator::Emulator::Start(options);
    // An ASSERT leaves only this function, so a caller with more to do has to check
    // HasFatalFailure before it uses the clients.
    ASSERT_TRUE(started.ok()) << started.error().Text();
    emulator_ = std::move(*started);

    std::filesystem::create_directories(home());
    // The id token has the three parts of a JWT: header, claims and signature. The signature is a
    // plain word, and the expiry lies in the year 2100, so the sign-in does not run out.
    auto settings = settings::ParseSettings(
        "auth:\n  id_token: " + EncodeBase64Url(R"({"alg":"RS256"})") + "." +
        EncodeBase64Url(std::string(R"({"email":")") + kBuilder + R"(","exp":4102444800})") +
        ".sig\n");
    ASSERT_TRUE(settings.ok());
    cfg_ = std::make_unique<settings::Cfg>(home() + "/.vyra.yaml", *settings);

    workspace_.root_dir = home() + "/vyra.build";
    workspace_.console_url = "https://console.vyra.example";
    ctx_.metadata.emplace_back("authorization", "Bearer test-token");
    // The emulator's own CA file is passed so that the TLS connection can accept its certificate.
    auto channel = platform::NewServerConnection(ctx_, emulator_->host(), {emulator_->ca_file()});
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    products_ = std::make_shared<platform::ProductsClient>(*channel);
    dbd_ = std::make_shared<platform::DbdClient>(*channel);
    gen_ = std::make_shared<platform::GenClient>(*channel);
    templates_ = std::make_shared<platform::TemplatesClient>(*channel);
  }

  std::string home() const { return dir_.Join("home"); }

  // Polls that follow each other at once.
  static platform::PollTiming NoWait() {
    // The wait function does nothing, so no time passes between polls even if a longer delay is
    // asked for.
    return {std::chrono::nanoseconds(0), [](const Context&, std::chrono::nanoseconds) {}};
  }

  std::vector<emulator::RecordedRequest> RequestsTo(const std::string& method) const {
    std::vector<emulator::RecordedRequest> matching;
    for (const auto& request : emulator_->Requests()) {
      if (request.MethodName() == method) matching.push_back(request);
    }
    return matching;
  }

  template <typename Message>
  Message LastRequest(const std::string& method) const {
    auto requests = RequestsTo(method);
    Message message;
    // The function returns a value, so it cannot use ASSERT; with no request recorded the test
    // fails but goes on with an empty message.
    EXPECT_FALSE(requests.empty()) << "no " << method;
    if (!requests.empty()) EXPECT_TRUE(message.ParseFromString(requests.back().payload));
    return message;
  }

  template <typename Message>
  std::vector<Message> AllRequests(const std::string& method) const {
    std::vector<Message> messages;
    for (const auto& request : RequestsTo(method)) {
      messages.emplace_back();
      EXPECT_TRUE(messages.back().ParseFromString(request.payload));
    }
    return messages;
  }

  void SetFaults(const std::function<void(emulator::Faults&)>& change) {
    // Starts from default faults on each call, so those of an earlier call are not carried along.
    emulator::Faults faults;
    change(faults);
    emulator_->SetFaults(faults);
  }

  // Declared first and so destroyed last: the directory outlives the emulator that keeps its data
  // in it.
  TempDir dir_;
  std::unique_ptr<emulator::Emulator> emulator_;
  std::unique_ptr<settings::Cfg> cfg_;
  resource::Workspace workspace_;
  Context ctx_;
  std::shared_ptr<platform::ProductsClient> products_;
  std::shared_ptr<platform::DbdClient> dbd_;
  std::shared_ptr<platform::GenClient> gen_;
  std::shared_ptr<platform::TemplatesClient> templates_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_CMD_PLATFORM_FIXTURE_H_
