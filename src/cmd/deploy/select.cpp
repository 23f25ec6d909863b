/*
 * Settles which deployments a command acts on by one of three routes: values named up front,
 * indices typed against a printed table, or a deployment created on the spot.
 * SelectProductDeployments picks the route, and named values come first, bypassing the table and
 * the questions. Positions in the list serve only as a working form; what comes back is copies of
 * the deployment messages. A failed question or platform call ends the selection and its error is
 * handed back.
 */
#include "cmd/deploy/select.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "console/prompt.h"
#include "console/table.h"
#include "util/text.h"

namespace vyra::deploy {
namespace {

constexpr char kIndexQuestion[] =
    "Please select one or more deployments (use comma seperated indices, for example "
    "1,2,5)\nor type 'NEW' to create a new deployment: ";
// Matches NEW, or digits joined by single commas with no blanks or signs: "1,2" fits, while "1, 2"
// and "1," do not. Whether an index lies within the list is left to ParseIndexSelection.
constexpr char kIndexPattern[] = "^NEW$|^(?:[0-9]+,)*[0-9]+$";

// Looks the product up before asking anything, since the new deployment takes its parent name and
// billing account from it. The console and both clients in `options` are dereferenced unchecked,
// so they must be set.
Result<products_v1::ProductDeployment> createProductDeployment(const Context& ctx,
                                                               const std::string& product_name,
                                                               const SelectionOptions& options) {
  console::Console& console = *options.console;
  products_v1::GetProductRequest lookup;
  lookup.set_name(product_name);
  auto product = options.products_client->GetProduct(ctx, lookup);
  if (!product) return product.error();

  console.Info().Println(
      "Great. Let's create a new deployment.  Please provide the following for the deployment:");
  auto environment = console::AskUserString(
      console, "Development or Production environment? (PROD|DEV): ", "^PROD$|^DEV$");
  if (!environment) return environment.error();
  auto display_name = console::AskUserString(console, "Display Name: ", "^[A-Za-z0-9- ]+$");
  if (!display_name) return display_name.error();
  auto owner = console::AskUserString(
      console,
      "Owner (email): ", R"((?m)^([a-zA-Z0-9_\-\.]+)@([a-zA-Z0-9_\-\.]+)\.([a-zA-Z]{2,10})$)");
  if (!owner) return owner.error();
  console.Info().Println(
      "The deployment billing account has been set to use the same as the product.");
  console.DebugPrinter().Printfln("Billing account set to {}", product->billing_account());

  products_v1::CreateProductDeploymentRequest request;
  request.set_parent(product->name());
  auto* deployment = request.mutable_product_deployment();
  // Any answer other than PROD becomes DEV, which relies on the question's pattern naming just
  // those two.
  deployment->set_environment(*environment == "PROD" ? products_v1::ProductDeployment::PROD
                                                     : products_v1::ProductDeployment::DEV);
  deployment->set_owner(*owner);
  deployment->set_display_name(*display_name);
  deployment->set_billing_account(product->billing_account());
  deployment->set_gateway_enabled(true);
  auto started = options.products_client->CreateProductDeployment(ctx, request);
  if (!started) return started.error();

  platform::Helper helper = platform::NewHelper(*started, console, options.timing);
  platform::WaitRequest wait;
  wait.operations_client = options.ops_client;
  wait.start_message = "Creating a new Product Deployment";
  wait.success_message = "Created a new Product Deployment";
  wait.use_spinner = true;
  // An Error tests true when it holds a failure, so a successful wait carries on below.
  if (Error error = helper.Wait(ctx, wait)) return error;

  // The wait yields only success or failure, so the operation is fetched once more by name to get
  // at the deployment in its response.
  platform::longrunning::GetOperationRequest poll;
  poll.set_name(started->name());
  auto finished = options.ops_client->GetOperation(ctx, poll);
  if (!finished) return finished.error();
  products_v1::ProductDeployment created;
  // UnpackTo fails when the response holds another message type, and the error then names the type
  // that was found.
  if (!finished->response().UnpackTo(&created)) {
    return Errorf("cannot read the new deployment: the answer holds {}",
                  PrintablePeerText(finished->response().type_url()));
  }
  return created;
}

// The comma-separated pieces of every value, blanks around them dropped.
std::vector<std::string> SplitNamed(const std::vector<std::string>& named) {
  std::vector<std::string> pieces;
  for (const std::string& value : named) {
    std::size_t start = 0;
    // Each value yields at least one piece, and empty pieces are kept for the caller to refuse:
    // "a,,b" gives "a", "" and "b".
    for (;;) {
      const std::size_t comma = value.find(',', start);
      // Trimming only moves the bounds of this view over `value`; the characters are copied once,
      // when the piece is stored.
      std::string_view piece(value);
      piece = piece.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
        piece.remove_suffix(1);
      pieces.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return pieces;
}

std::string Quoted(const std::string& text) { return "\"" + PrintablePeerText(text) + "\""; }

}  // namespace

// Resolves every value to a position before copying any deployment, so one bad value fails the
// whole call. With nothing named, the result is an empty list.
Result<std::vector<products_v1::ProductDeployment>> ChooseNamedDeployments(
    const std::string& parent, const std::vector<std::string>& named,
    const std::vector<products_v1::ProductDeployment>& deployments) {
  std::vector<std::size_t> chosen;
  for (const std::string& piece : SplitNamed(named)) {
    if (piece.empty()) {
      return Errorf("--deployment needs a deployment's name, project id or index");
    }
    // All matches are gathered instead of stopping at the first, so that two deployments sharing a
    // display name are noticed as ambiguous.
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < deployments.size(); ++i) {
      if (deployments[i].display_name() == piece || deployments[i].google_project_id() == piece) {
        matches.push_back(i);
      }
    }
    std::size_t index = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
    // A value counts as an index only if it is digits to its end and within the list, so "1x",
    // "-1" and overflowing numbers match by text alone. If position 0 is displayed as "1" and
    // position 1 as "web", the value "1" matches both and is refused. If the deployment at
    // position 1 is itself displayed as "1", the search keeps it from being counted twice.
    if (error == std::errc() && end == piece.data() + piece.size() && index < deployments.size() &&
        std::find(matches.begin(), matches.end(), index) == matches.end()) {
      matches.push_back(index);
    }
    if (matches.empty()) {
      if (deployments.empty()) {
        return Errorf("unknown deployment {}: {} has no deployments", Quoted(piece), parent);
      }
      std::string known;
      for (const auto& deployment : deployments) {
        if (!known.empty()) known += ", ";
        known += Quoted(deployment.display_name());
      }
      return Errorf("unknown deployment {}: the deployments of {} are {}", Quoted(piece), parent,
                    known);
    }
    // Two deployments answer to this value: deploying to a guess is worse
    // than asking for a clearer one.
    if (matches.size() > 1) {
      // The index match was appended last, so sorting puts the message back in list order: matches
      // 2 and 0 are reported as 0, then 2.
      std::sort(matches.begin(), matches.end());
      std::string which;
      for (std::size_t i : matches) {
        if (!which.empty()) which += " and ";
        which += fmt::format("{} (index {})", Quoted(deployments[i].display_name()), i);
      }
      return Errorf("deployment {} is ambiguous: it names {}", Quoted(piece), which);
    }
    // Exactly one match is left here. Comparing positions rather than text makes "web,0" choose
    // one deployment when "web" is at position 0.
    if (std::find(chosen.begin(), chosen.end(), matches.front()) == chosen.end()) {
      chosen.push_back(matches.front());
    }
  }
  std::vector<products_v1::ProductDeployment> picked;
  for (std::size_t i : chosen) picked.push_back(deployments[i]);
  return picked;
}

// The generated name function returns an empty string for a number the enum does not declare,
// which is what the fallback to digits tests for.
std::string EnvironmentName(int value) {
  const std::string& name = products_v1::ProductDeployment::EnvironmentType_Name(
      static_cast<products_v1::ProductDeployment::EnvironmentType>(value));
  return name.empty() ? std::to_string(value) : name;
}

std::string StateName(int value) {
  const std::string& name = products_v1::ProductDeployment::State_Name(
      static_cast<products_v1::ProductDeployment::State>(value));
  return name.empty() ? std::to_string(value) : name;
}

// Dots and slashes are refused, so an accepted id cannot bring a path separator or ".." into a
// file name. An empty id is refused before the loop, which would otherwise accept it.
bool IsProjectId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::vector<products_v1::ProductDeployment>> SelectProductDeployments(
    const Context& ctx, const std::string& parent, const SelectionOptions& options,
    const std::vector<products_v1::ProductDeployment>& deployments) {
  console::Console& console = *options.console;
  // This comes before the check for an empty list, so a named deployment of a product that has
  // none gives an error instead of an offer to create one.
  if (!options.named.empty()) return ChooseNamedDeployments(parent, options.named, deployments);
  if (deployments.empty()) {
    console.Warning().Printf("the product ({}) has no deployments\n", parent);
    auto answer =
        console::AskUserString(console, "Create a new ProductDeployment? (y|n):", "^y|n$");
    if (!answer) return answer.error();
    if (*answer != "y") {
      return Errorf(
          "product {} has no deployments. Create a new product deployment before generating a "
          "key.",
          parent);
    }
    auto created = createProductDeployment(ctx, parent, options);
    if (!created) return created.error();
    return std::vector<products_v1::ProductDeployment>{*created};
  }

  std::vector<console::TableRow> rows;
  for (std::size_t i = 0; i < deployments.size(); ++i) {
    const auto& deployment = deployments[i];
    // The first column is the zero-based position that ParseIndexSelection accepts, so the rows
    // must keep the order of `deployments`. The flag at the end is set for every state other than
    // RUNNING.
    rows.push_back({{std::to_string(i), PrintablePeerText(deployment.display_name()),
                     EnvironmentName(deployment.environment()),
                     PrintablePeerText(deployment.google_project_id()),
                     PrintablePeerText(deployment.version()), StateName(deployment.state())},
                    deployment.state() != products_v1::ProductDeployment::RUNNING});
  }
  // A terminal narrower than the table gets one block of lines per row.
  const std::optional<console::TerminalSize> size = console.OutputSize();
  // The width is passed as 0 when the output is not a terminal or its size is unknown.
  console.Write(console::RenderTable(
      {"Index", "Display Name", "Environment", "Deployment Project", "Version", "State"}, rows,
      console.Colour(), console.OutputIsTerminal() && size ? size->columns : 0));

  auto answer = console::AskUserString(console, kIndexQuestion, kIndexPattern);
  if (!answer) return answer.error();
  if (*answer == "NEW") {
    auto created = createProductDeployment(ctx, parent, options);
    if (!created) return created.error();
    return std::vector<products_v1::ProductDeployment>{*created};
  }
  // Parsing against the size of the list shown keeps every index below it, which the unchecked
  // subscripts further down depend on.
  auto indices = ParseIndexSelection(*answer, deployments.size());
  if (!indices) return indices.error();
  std::vector<products_v1::ProductDeployment> chosen;
  for (std::size_t index : *indices) chosen.push_back(deployments[index]);
  return chosen;
}

}  // namespace vyra::deploy
