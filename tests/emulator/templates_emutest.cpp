// The templates service and the lite generation service.

#include <gtest/gtest.h>

#include <functional>

#include "emulator/emulator_client.h"

namespace vyra::emulator::testing {
namespace {

// The first segment names the top folder. Files under "define" keep the whole package as folders
// (acme/define/acme/pr/resources/users/v1), while files under "build" drop the leading "acme"
// (acme/build/pr/resources/users/v1).
constexpr char kUsers[] = "acme.pr.resources.users.v1";

class TemplatesTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }
};

using Call = std::function<grpc::Status(templates_v1::TemplatesService::Stub&, const std::string&,
                                        templates_v1::Template*)>;

// Wraps a stub method of one request type in the common Call signature, so a single table can hold
// RPCs whose requests differ. Request is deduced from the method pointer alone; a lambda passed as
// fill does not convert to std::function during deduction, so rows with a fill name Request
// explicitly.
template <typename Request>
Call Kickstarter(grpc::Status (templates_v1::TemplatesService::Stub::*method)(
                     grpc::ClientContext*, const Request&, templates_v1::Template*),
                 std::function<void(Request&)> fill = nullptr) {
  // Both captures are copies, because the callable outlives this function's parameters.
  return [method, fill](templates_v1::TemplatesService::Stub& stub, const std::string& package,
                        templates_v1::Template* response) {
    Request request;
    request.set_proto_package(package);
    // An empty std::function tests false, and calling it would throw, so rows without a fill send
    // a request that holds just the package.
    if (fill) fill(request);
    // A gRPC client context serves one call, so each invocation makes its own. The temporary that
    // holds it lives until the end of the statement, which covers the whole blocking call.
    return (stub.*method)(MakeContext().get(), request, response);
  };
}

TEST_F(TemplatesTest, KickstartersReturnFilesForTheRequest) {
  using Stub = templates_v1::TemplatesService::Stub;
  using Server = templates_v1::GenerateServerKickstarterRequest;
  using Client = templates_v1::GenerateClientKickstarterRequest;
  using Job = templates_v1::GenerateScriptJobKickstarterRequest;
  struct Case {
    const char* label;
    Call call;
    std::string expected_file;  // path/name of one of the files
  };
  const Case cases[] = {
      {"proto", Kickstarter(&Stub::GenerateProtoKickstarter),
       "acme/define/acme/pr/resources/users/v1/users.proto"},
      {"server python",
       Kickstarter<Server>(&Stub::GenerateServerKickstarter,
                           [](Server& r) { r.set_programming_language(Server::PYTHON); }),
       "acme/build/pr/resources/users/v1/server/server.py"},
      {"server go",
       Kickstarter<Server>(&Stub::GenerateServerKickstarter,
                           [](Server& r) { r.set_programming_language(Server::GOLANG); }),
       "acme/build/pr/resources/users/v1/server/main.go"},
      {"client python",
       Kickstarter<Client>(&Stub::GenerateClientKickstarter,
                           [](Client& r) { r.set_programming_language(Client::PYTHON); }),
       "acme/build/pr/resources/users/v1/client/client.py"},
      {"excel",
       Kickstarter<templates_v1::GenerateExcelKickstarterRequest>(&Stub::GenerateExcelKickstarter),
       "acme/define/acme/pr/resources/users/v1/excel/config.json"},
      {"console", Kickstarter(&Stub::GenerateConsoleKickstarter),
       "acme/build/pr/resources/users/v1/console/backend/main.go"},
      {"rshiny", Kickstarter(&Stub::GenerateRShinyKickstarter),
       "acme/build/pr/resources/users/v1/dashboard/app.R"},
      {"streamlit", Kickstarter(&Stub::GenerateStreamlitKickstarter),
       "acme/build/pr/resources/users/v1/dashboard/app.py"},
      {"script job R",
       Kickstarter<Job>(&Stub::GenerateScriptJobKickstarter,
                        [](Job& r) { r.set_programming_language(Job::R_PROJECT); }),
       "acme/build/pr/resources/users/v1/job/main.R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    templates_v1::Template response;
    auto status = c.call(*templates_, kUsers, &response);
    // The checks below read the response, so a failed call ends the test here, with the label of
    // the case in the trace.
    ASSERT_TRUE(status.ok()) << status.error_message();
    bool found = false;
    for (const auto& file : response.files()) {
      // A file without a folder is known by its name alone; joining regardless would give "/name",
      // which matches no expected path.
      std::string path = file.path().empty() ? file.name() : file.path() + "/" + file.name();
      if (path == c.expected_file) {
        found = true;
        // The requested package must appear in the file's text, so a template with the right path
        // but fixed content fails.
        EXPECT_NE(file.content().find(kUsers), std::string::npos) << file.content();
      }
    }
    EXPECT_TRUE(found) << response.DebugString();

    // The same callable is used again with another package, so each row also proves that the
    // lookup of the package applies to that RPC and language.
    response.Clear();
    EXPECT_EQ(c.call(*templates_, "acme.pr.services.unknown.v1", &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
}

TEST_F(TemplatesTest, UnsupportedRpcsAnswerUnimplemented) {
  templates_v1::Template response;
  // The braces stand for a default request: the answer must not depend on what was asked.
  EXPECT_EQ(
      templates_->GenerateClientConnectionSnippet(MakeContext().get(), {}, &response).error_code(),
      grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(templates_->GenerateAiChatKickstarter(MakeContext().get(), {}, &response).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // The lite generation service is on the port, with every RPC unimplemented.
  genlite_v1::RunProtocResponse protoc;
  EXPECT_EQ(genlite_->RunProtoc(MakeContext().get(), {}, &protoc).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  genlite_v1::GenerateGoCodeResponse go_code;
  EXPECT_EQ(genlite_->GenerateGoCode(MakeContext().get(), {}, &go_code).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // Refused calls are recorded too, in call order: two template calls at 0 and 1, RunProtoc at 2
  // and GenerateGoCode at 3. The size is asserted first because index 2 is read next.
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "/vyra.cl.services.gen.v1.Gen/RunProtoc");
}

}  // namespace
}  // namespace vyra::emulator::testing
