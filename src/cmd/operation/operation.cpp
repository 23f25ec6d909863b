/*
 * Looks up one long-running operation and either prints its state or follows it to its end. Both
 * commands check the name, fetch the operation once and reduce the answer to an OperationState for
 * printing; the wait also hands an operation without an error to the platform's polling helper.
 * The command callback picks the client that matches the chosen service before either function
 * runs. In JSON mode standard output carries only the state, and errors from the lookup or the
 * wait go to standard error.
 */
#include "cmd/operation/operation.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "platform/clients.h"
#include "util/text.h"

namespace vyra::operation {
namespace {

namespace longrunning = ::google::longrunning;
namespace dbd_v1 = platform::dbd_v1;
namespace products_v1 = platform::products_v1;

// The progress text of a metadata record of type `Metadata`, if it is one.
template <typename Metadata>
std::optional<std::string> MessageOf(const google::protobuf::Any& metadata) {
  Metadata progress;
  // The type is compared before unpacking, so a record of another type is never parsed as this
  // one. An empty message still counts as found, which is different from nullopt.
  if (!metadata.Is<Metadata>() || !metadata.UnpackTo(&progress)) return std::nullopt;
  return progress.message();
}

// The progress message a synchronous build shows in its spinner. Only the
// define-build-deploy service's records carry one; the products service's
// are empty.
std::string ProgressText(const longrunning::Operation& op) {
  if (!op.has_metadata()) return "";
  const google::protobuf::Any& metadata = op.metadata();
  // Each further type is tried only while the ones before gave nullopt. A record has a single
  // type, so the order of the three does not change the result.
  std::optional<std::string> text = MessageOf<dbd_v1::RunBuildMetadata>(metadata);
  if (!text) text = MessageOf<dbd_v1::RunDefineMetadata>(metadata);
  if (!text) text = MessageOf<dbd_v1::RunDeployMetadata>(metadata);
  return text ? PrintablePeerText(*text) : "";
}

// What a finished operation gave back, in a few words: the product or
// deployment it made, otherwise the type of its answer.
std::string ResultSummary(const longrunning::Operation& op) {
  // A running operation, or one that ended in an error, has no answer to sum up. The empty text
  // makes the callers leave out the result line.
  if (!op.done() || !op.has_response()) return "";
  const google::protobuf::Any& response = op.response();
  products_v1::Product product;
  // A product named "organisations/acme/products/pay" with version "1.4.0" reads "product
  // organisations/acme/products/pay at version 1.4.0".
  if (response.Is<products_v1::Product>() && response.UnpackTo(&product)) {
    return PrintablePeerText("product " + product.name() + " at version " + product.version());
  }
  products_v1::ProductDeployment deployment;
  if (response.Is<products_v1::ProductDeployment>() && response.UnpackTo(&deployment)) {
    return PrintablePeerText("product deployment " + deployment.name());
  }
  std::string_view type = response.type_url();
  // Keeps what follows the last slash, so "prefix/google.protobuf.Empty" becomes
  // "google.protobuf.Empty". A type without a slash is shown whole. The view points into the
  // operation's own string, which outlives it here.
  if (auto slash = type.rfind('/'); slash != std::string_view::npos) type.remove_prefix(slash + 1);
  return PrintablePeerText(type);
}

// Fetches the operation once. A name the service does not know is said
// plainly, with the service that was asked.
Result<longrunning::Operation> FetchOperation(const Context& ctx, const OperationOptions& options) {
  longrunning::GetOperationRequest request;
  request.set_name(options.name);
  Result<longrunning::Operation> found = options.ops_client->GetOperation(ctx, request);
  // Only this code is reworded, because the likely cause is a wrong --service. Other failures go
  // back unchanged.
  if (!found && found.error().code() == StatusCode::kNotFound) {
    return Errorf("operation {} not found on the {} service", options.name,
                  ServiceName(options.service))
        .WithHint(
            "An operation is known only to the service that started it; choose that one with "
            "--service (products, dbd or gen).");
  }
  return found;
}

// In JSON mode standard output holds the state alone: an error goes to
// standard error, with its hint, and the entry prints nothing more.
Error ReportOnStandardError(console::Console& console, const Error& error) {
  std::string text =
      console::LayoutMessage(console::Label::kError, error.Text(), false, false) + "\n";
  if (!error.Hint().empty()) {
    text += console::LayoutMessage(console::Label::kHint, error.Hint(), false, false) + "\n";
  }
  console.WriteError(text);
  // The error is still returned, so the run counts as failed although its text has already been
  // written.
  return error.MarkReported();
}

// Expects a state built by DescribeOperation, whose peer texts are already printable, and writes
// them without a further check. The lines for people leave out an empty progress or result,
// whereas the JSON form keeps each key.
void PrintState(console::Console& console, const OperationState& state, bool json) {
  if (json) {
    console.Write(StateJson(state) + "\n");
    return;
  }
  std::string lines = "Operation: " + state.name + "\nState:     " + state.state + "\n";
  if (!state.progress.empty()) lines += "Progress:  " + state.progress + "\n";
  if (state.state == "failed") {
    // The code is the peer's: a number outside the known ones is shown as is.
    const int code = state.error_code;
    // The range test comes before the cast, so only a code within the known range is looked up by
    // name. Codes such as 0 or -1 are printed as numbers.
    const std::string name = code > 0 && code <= static_cast<int>(StatusCode::kUnauthenticated)
                                 ? std::string(StatusCodeName(static_cast<StatusCode>(code)))
                                 : std::to_string(code);
    lines += fmt::format("Error:     {} (code {})\n", state.error_message, name);
  }
  if (!state.result.empty()) lines += "Result:    " + state.result + "\n";
  console.Write(lines);
}

}  // namespace

// The match is exact and case-sensitive: "DBD" is refused. The rejected text is made printable
// before it is repeated in the message.
Result<Service> ParseService(std::string_view name) {
  if (name == "products") return Service::kProducts;
  if (name == "dbd") return Service::kDbd;
  if (name == "gen") return Service::kGen;
  return Errorf("unknown service \"{}\": choose products, dbd or gen", PrintablePeerText(name));
}

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. Until it gets a case of its own, such a value would be shown as "products".
std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::kDbd:
      return "dbd";
    case Service::kGen:
      return "gen";
    case Service::kProducts:
      break;
  }
  return "products";
}

Error ValidateOperationName(std::string_view name) {
  if (name.empty()) return Errorf("the operation's name is empty");
  // Length is tested before the characters, so an overlong name is reported by its size and not
  // echoed in full.
  if (name.size() > kMaxNameLength) {
    return Errorf("the operation's name is {} bytes long; names have at most {}", name.size(),
                  kMaxNameLength);
  }
  for (char c : name) {
    // Covers bytes outside ASCII whether char is signed or not: a byte such as 0xC3 is negative
    // when signed and fails the first test, and is above '~' when unsigned and fails the second.
    // Spaces, tabs and other control characters fail the first test too.
    if (c <= ' ' || c > '~') {
      return Errorf(
          "the operation's name \"{}\" holds a blank or a character that is not "
          "printable ASCII",
          PrintablePeerText(name));
    }
  }
  return {};
}

OperationState DescribeOperation(const longrunning::Operation& op) {
  OperationState state;
  state.name = PrintablePeerText(op.name());
  state.done = op.done();
  // An error outranks the done flag, so an operation that carries one is "failed" even if it is
  // not marked done. Without an error, the flag alone decides between "done" and "running".
  state.state = op.has_error() ? "failed" : op.done() ? "done" : "running";
  state.progress = ProgressText(op);
  if (op.has_error()) {
    state.error_code = op.error().code();
    state.error_message = PrintablePeerText(op.error().message());
  }
  state.result = ResultSummary(op);
  return state;
}

// All seven keys are written whatever the state, so a script can read them without testing for
// their presence. The library's default object sorts its keys, so the output follows the alphabet
// and not the order given here.
std::string StateJson(const OperationState& state) {
  nlohmann::json object = {
      {"name", state.name},
      {"done", state.done},
      {"state", state.state},
      {"progress", state.progress},
      {"error_code", state.error_code},
      {"error_message", state.error_message},
      {"result", state.result},
  };
  // ASCII only, with bytes that are not UTF-8 replaced rather than thrown on.
  return object.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Returns an error when the lookup fails, not when the operation did: a failed operation is
// printed as a state and the command still succeeds. RunWait treats that case as an error.
Error RunDescribe(const Context& ctx, const OperationOptions& options) {
  console::Console& console = *options.console;
  if (Error invalid = ValidateOperationName(options.name)) return invalid;
  Result<longrunning::Operation> found = FetchOperation(ctx, options);
  if (!found) return options.json ? ReportOnStandardError(console, found.error()) : found.error();
  PrintState(console, DescribeOperation(*found), options.json);
  return {};
}

Error RunWait(const Context& ctx, const OperationOptions& options) {
  console::Console& console = *options.console;
  if (Error invalid = ValidateOperationName(options.name)) return invalid;
  // Gives errors one way out: written to standard error and marked as reported in JSON mode,
  // handed back untouched otherwise.
  auto failed = [&](const Error& error) {
    return options.json ? ReportOnStandardError(console, error) : error;
  };

  Result<longrunning::Operation> found = FetchOperation(ctx, options);
  if (!found) {
    // A lookup cut short by cancellation brings back no operation. One that holds just the typed
    // name is built so that the cancellation error has an operation to refer to.
    if (!ctx.Cancelled()) return failed(found.error());
    longrunning::Operation named;
    named.set_name(options.name);
    return failed(platform::WaitCancelled(named));
  }

  // A wait does not look at the result of an operation already done, so a
  // failure found by the first look is said here.
  Error ended;
  // Starts as the first answer, so there is a state to describe even if no later poll succeeds.
  longrunning::Operation last = *found;
  if (found->has_error()) {
    ended = Error::Plain(PrintablePeerText(found->error().message()));
  } else {
    const std::string name = PrintablePeerText(options.name);
    const std::string progress = ProgressText(*found);
    platform::WaitRequest wait;
    // A borrowed pointer; the shared pointer in `options` keeps the client alive throughout the
    // wait.
    wait.operations_client = options.ops_client.get();
    // The first answer's progress message opens the wait when there is one. Otherwise the text is
    // built from the name, as in "Waiting for operation operations/abc123".
    wait.start_message = progress.empty() ? "Waiting for operation " + name : progress;
    wait.success_message = "Operation " + name + " done";
    // The spinner is switched off in JSON mode to leave the output to the state object.
    wait.use_spinner = !options.json;
    wait.progress_text = ProgressText;
    platform::Helper helper = platform::NewHelper(*found, console, options.timing);
    ended = helper.Wait(ctx, wait);
    // A failed poll leaves no operation: the last one received stands.
    if (helper.Op()) last = *helper.Op();
  }

  if (!options.json) {
    if (ended) return ended;
    // The summary is taken from the last operation received, not from the first look, which may
    // have found it still running and without an answer.
    if (const std::string result = ResultSummary(last); !result.empty()) {
      console.Info().Println("Result: " + result);
    }
    return {};
  }
  // Whatever ended the wait, a script gets the state last seen.
  const OperationState state = DescribeOperation(last);
  // The state is printed after a success, a failed operation or a cancelled wait. If polling broke
  // off for another reason and the last state is not "failed", only the error is written, on
  // standard error.
  if (!ended || state.state == "failed" || ended.IsCancelled()) {
    PrintState(console, state, true);
  }
  return ended ? failed(ended) : Error();
}

cmdutil::Command NewCmdOperation(cmdutil::Factory& factory) {
  struct Switches {
    std::string service = "products";
    bool json = false;
  };
  // Both sub-commands share these values. Their flags write through pointers into the object, and
  // the callbacks' copies of the shared pointer keep it alive after this function returns.
  auto switches = std::make_shared<Switches>();

  cmdutil::Command group;
  group.use = "operation";
  group.short_help = "Describes or follows a long-running operation of the platform.";
  group.long_help =
      "Commands such as `vyra build --async` return at once and name the long-running operation\n"
      "the platform goes on with. These commands show where that operation stands, or follow it\n"
      "to its end.";
  group.example =
      "$ vyra operation describe operations/abc123\n$ vyra operation wait operations/abc123";
  group.args = cmdutil::ArgsRule::None();
  group.hidden = factory.lite;

  // Builds both sub-commands, which differ only in their texts and in the function they run. The
  // factory is held by reference and must outlive the commands.
  auto make = [&factory, switches](const std::string& use, const std::string& short_help,
                                   const std::string& long_help, const std::string& example,
                                   Error (*run)(const Context&, const OperationOptions&)) {
    cmdutil::Command command;
    command.use = use;
    command.short_help = short_help;
    command.long_help = long_help;
    command.example = example;
    command.args = cmdutil::ArgsRule::Exactly(1);
    command.plain_args = true;
    command.flags = {
        {"service", "",
         "The service that started the operation: products (the default; product builds), dbd "
         "(define, microservice builds, deploys) or gen (documentation).",
         nullptr, &switches->service},
        {"json", "", "Print the operation's state as one JSON object.", &switches->json},
    };
    command.run = [&factory, switches, run](const Context& ctx,
                                            const std::vector<std::string>& args) -> Error {
      // Parsed before a client is opened, so a mistyped service fails without a connection.
      auto service = ParseService(switches->service);
      if (!service) return service.error();
      OperationOptions options;
      // front() relies on the rule of exactly one argument set above.
      options.name = args.front();
      options.service = *service;
      options.console = factory.console;
      options.json = switches->json;
      // Only dbd has a client of its own here. The generation service shares the other branch with
      // products, while options.service still holds kGen, so a "not found" message names "gen".
      if (*service == Service::kDbd) {
        auto dbd = cmdutil::OpenClient(factory.dbd_client);
        if (!dbd) return dbd.error();
        options.ops_client = *dbd;
      } else {
        auto products = cmdutil::OpenClient(factory.products_client);
        if (!products) return products.error();
        options.ops_client = *products;
      }
      return run(ctx, options);
    };
    return command;
  };

  group.subcommands.push_back(make(
      "describe <operation>", "Shows the state of a long-running operation.",
      "Asks the platform once for the operation and prints its state (running, done or failed),\n"
      "its progress message, and its error or a short summary of its result.",
      "$ vyra operation describe operations/abc123\n"
      "$ vyra operation describe --service dbd --json operations/abc123",
      RunDescribe));
  group.subcommands.push_back(make(
      "wait <operation>", "Follows a long-running operation to its end.",
      "Follows the operation under a spinner, as a build does, until it ends. Exits with 0 when\n"
      "it succeeds and 1 when it ends in an error; Ctrl-C stops following it, and the operation\n"
      "goes on on the platform.",
      "$ vyra operation wait operations/abc123", RunWait));
  return group;
}

}  // namespace vyra::operation
