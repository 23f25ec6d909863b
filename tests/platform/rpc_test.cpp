// The platform's RPCs as the client and the emulator name them, checked
// against the generated schemas: a method or a type that does not match them
// must fail here, not call a path no server serves.
#include "platform/rpc.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "platform/clients.h"
#include "util/context.h"

namespace vyra::platform {
namespace {

TEST(RpcTest, EveryClientRpcIsAUnaryMethodOfTheSchemasWithItsTypes) {
  std::set<std::string> paths;
  std::apply(
      [&](const auto&... rpcs) {
        (
            [&](const auto& rpc) {
              using R = std::decay_t<decltype(rpc)>;
              Result<ResolvedRpc> resolved = Resolve(rpc);
              ASSERT_TRUE(resolved)
                  << rpc.service << "." << rpc.method << ": " << resolved.error().Text();
              const google::protobuf::MethodDescriptor* method = resolved->descriptor;
              EXPECT_EQ(method->service()->full_name(), rpc.service);
              EXPECT_EQ(method->name(), rpc.method);
              EXPECT_EQ(method->input_type(), R::Request::descriptor());
              EXPECT_EQ(method->output_type(), R::Response::descriptor());
              EXPECT_EQ(std::string(resolved->path),
                        "/" + std::string(rpc.service) + "/" + std::string(rpc.method));
              paths.insert(resolved->path);
            }(rpcs),
            ...);
      },
      rpc::kAll);
  // No two RPCs share a path, so none stands in for another.
  EXPECT_EQ(paths.size(), std::tuple_size_v<decltype(rpc::kAll)>);
}

TEST(RpcTest, ANameOrTypeTheSchemasDoNotHaveIsRefused) {
  const struct {
    const char* what;
    Result<ResolvedRpc> resolved;
  } cases[] = {
      {"misspelt method", Resolve(Rpc<products_v1::GetProductRequest, products_v1::Product>{
                              rpc::kProducts, "GetProducts"})},
      {"wrong service",
       Resolve(Rpc<products_v1::GetProductRequest, products_v1::Product>{rpc::kDbd, "GetProduct"})},
      {"wrong request", Resolve(Rpc<products_v1::GetNeuronRequest, products_v1::Product>{
                            rpc::kProducts, "GetProduct"})},
      {"wrong response", Resolve(Rpc<longrunning::GetOperationRequest, products_v1::Product>{
                             rpc::kProducts, "GetOperation"})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.resolved) << c.what;
    EXPECT_EQ(c.resolved.error().code(), StatusCode::kInternal) << c.what;
  }
}

TEST(RpcTest, AClientCallOfAnUnknownRpcFailsBeforeItIsSent) {
  // Nothing listens here; a call that went out would fail as unreachable.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  const Rpc<products_v1::GetProductRequest, products_v1::Product> misspelt{rpc::kProducts,
                                                                           "GetProducts"};
  Result<products_v1::Product> answer =
      Call(Context(), *channel, CallSettings{}, misspelt, products_v1::GetProductRequest());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), StatusCode::kInternal);
  EXPECT_NE(answer.error().Text().find("vyra.os.resources.products.v1.Service.GetProducts"),
            std::string::npos)
      << answer.error().Text();
}

}  // namespace
}  // namespace vyra::platform
