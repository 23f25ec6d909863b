// What `vyra operation` makes of an operation the platform sends: the progress
// text of each service's records, the summary of an answer, an error, and the
// JSON line, with hostile texts made harmless.
#include "cmd/operation/operation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/rpc.h"

namespace vyra::operation {
namespace {

namespace dbd_v1 = platform::dbd_v1;
namespace products_v1 = platform::products_v1;
using google::longrunning::Operation;

// PackFrom stores the type's name beside the bytes, which is how the reader can tell one service's
// metadata from another's.
template <typename Message>
Operation WithMetadata(const Message& metadata, bool done = false) {
  Operation op;
  op.set_name("operations/7");
  op.set_done(done);
  op.mutable_metadata()->PackFrom(metadata);
  return op;
}

// Builds a finished operation with a response. Response and error share a oneof in the message, so
// an operation holds at most one of them.
template <typename Message>
Operation Answered(const Message& response) {
  Operation op;
  op.set_name("operations/7");
  op.set_done(true);
  op.mutable_response()->PackFrom(response);
  return op;
}

TEST(DescribeOperation, ReadsEachServicesRecordsAndAnswers) {
  dbd_v1::RunBuildMetadata build;
  // The escape byte and the closing bell would let this text set the terminal's title. Each
  // control byte becomes one "?", so the expected text ends in "2/3?]0;owned?".
  build.set_message("Building image 2/3\x1b]0;owned\x07");
  dbd_v1::RunDeployMetadata deploy;
  deploy.set_message("Applying infrastructure");
  products_v1::Product product;
  product.set_name("organisations/acme/products/pr");
  product.set_version("2.4.1");
  products_v1::ProductDeployment deployment;
  deployment.set_name("organisations/acme/products/pr/deployments/dev");
  Operation failed;
  // The literal is split because a hex escape takes in every hex digit after it: joined, the 2
  // would become part of the escape. The byte 0x9b is a control character of its own, and it too
  // comes out as "?".
  failed.set_name(
      "operations/\x9b"
      "2J");
  failed.set_done(true);
  // No gRPC status has the code 99, and it has to come through unchanged.
  failed.mutable_error()->set_code(99);
  failed.mutable_error()->set_message("quota\x1b[1m gone");

  struct Case {
    const char* label;
    Operation op;
    OperationState want;
  };
  // The wanted values are name, done, state, progress, error code, error message and result, in
  // that order. An answer of a type without its own summary is described by its full type name.
  const Case cases[] = {
      {"a build's progress",
       WithMetadata(build),
       {"operations/7", false, "running", "Building image 2/3?]0;owned?", 0, "", ""}},
      {"a deploy's progress",
       WithMetadata(deploy),
       {"operations/7", false, "running", "Applying infrastructure", 0, "", ""}},
      // The products service's records carry no text.
      {"a product update",
       WithMetadata(products_v1::UpdateProductMetadata()),
       {"operations/7", false, "running", "", 0, "", ""}},
      {"a product answered",
       Answered(product),
       {"operations/7", true, "done", "", 0, "",
        "product organisations/acme/products/pr at "
        "version 2.4.1"}},
      {"a deployment answered",
       Answered(deployment),
       {"operations/7", true, "done", "", 0, "",
        "product deployment organisations/acme/products/pr/deployments/dev"}},
      {"an answer of another type",
       Answered(dbd_v1::RunBuildResponse()),
       {"operations/7", true, "done", "", 0, "", "vyra.os.services.dbd.v1.RunBuildResponse"}},
      {"a failure", failed, {"operations/?2J", true, "failed", "", 99, "quota?[1m gone", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const OperationState got = DescribeOperation(c.op);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.done, c.want.done);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.progress, c.want.progress);
    EXPECT_EQ(got.error_code, c.want.error_code);
    EXPECT_EQ(got.error_message, c.want.error_message);
    EXPECT_EQ(got.result, c.want.result);
  }
}

TEST(StateJson, OneAsciiLineThatReadsBackAsTheState) {
  // The first two escaped bytes are one valid UTF-8 letter, while 0xff can occur nowhere in UTF-8.
  OperationState state{"operations/7", true, "failed", "", 9, "caf\xc3\xa9 \xff closed", ""};
  const std::string line = StateJson(state);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // The unsigned type matters: where char is signed, a byte above 0x7f would be negative and pass
  // the comparison.
  for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
  const nlohmann::json read = nlohmann::json::parse(line);
  // Fields that are empty are written as well, so a reader can count on all seven keys.
  EXPECT_EQ(read.size(), 7u);
  EXPECT_EQ(read["name"], "operations/7");
  EXPECT_EQ(read["done"], true);
  EXPECT_EQ(read["state"], "failed");
  EXPECT_EQ(read["progress"], "");
  EXPECT_EQ(read["error_code"], 9);
  // A byte that is no UTF-8 is replaced, not a reason to fail.
  EXPECT_EQ(read["error_message"], "caf\xc3\xa9 \xef\xbf\xbd closed");
  EXPECT_EQ(read["result"], "");
}

}  // namespace
}  // namespace vyra::operation
