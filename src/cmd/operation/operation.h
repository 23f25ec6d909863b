#ifndef VYRA_CMD_OPERATION_OPERATION_H_
#define VYRA_CMD_OPERATION_OPERATION_H_

#include <memory>
#include <string>
#include <string_view>

#include "cmdutil/command.h"
#include "cmdutil/factory.h"
#include "console/console.h"
#include "platform/operations.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::operation {

// The service that handed out an operation and answers its GetOperation.
// The platform's operation names carry no mark of it ("operations/<id>"
// everywhere), so the user names it; the generation service's operations
// are polled through the products service.
enum class Service { kProducts, kDbd, kGen };

// "products", "dbd" or "gen", the names of the factory's clients.
Result<Service> ParseService(std::string_view name);
std::string_view ServiceName(Service service);

// "operation describe|wait": one operation, named by what `vyra build
// --async` printed.
struct OperationOptions {
  std::string name;
  Service service = Service::kProducts;
  // The client of `service` (the products client for kGen).
  std::shared_ptr<platform::OperationGetter> ops_client;
  console::Console* console = nullptr;
  // One JSON object on standard output in place of the lines for people.
  bool json = false;
  platform::PollTiming timing = platform::RealPollTiming(platform::kWaitInterval);
};

// An operation's name as typed: not empty, printable ASCII without blanks,
// at most kMaxNameLength bytes; checked before it is sent anywhere.
inline constexpr std::size_t kMaxNameLength = 512;
Error ValidateOperationName(std::string_view name);

// What is shown of one operation, its peer texts made printable.
struct OperationState {
  std::string name;
  bool done = false;
  std::string state;  // "running", "done" or "failed"
  std::string progress;
  int error_code = 0;
  std::string error_message;
  std::string result;  // a short summary of the answer of a finished operation
};

OperationState DescribeOperation(const google::longrunning::Operation& op);
// The state as one JSON object on one line (ASCII only).
std::string StateJson(const OperationState& state);

// Prints the operation's state after one GetOperation call.
Error RunDescribe(const Context& ctx, const OperationOptions& options);
// Follows the operation to its end under a spinner, as a product build does;
// an operation that ends in an error is the run's error.
Error RunWait(const Context& ctx, const OperationOptions& options);

cmdutil::Command NewCmdOperation(cmdutil::Factory& factory);

}  // namespace vyra::operation

#endif  // VYRA_CMD_OPERATION_OPERATION_H_
