/*
 * Opens a cloud console page for a product: its billing reports, builds or monitoring. NewCmdGoto
 * makes one subcommand per entry of kPages, and each runs OpenPage with its entry. OpenPage
 * resolves the argument to a product, asks the platform for the one field the page needs, has
 * ConsolePage check that value and build the address, and shows the result. PageAddress serves the
 * help text too, so the address described there has the same form as the one opened.
 */
#include "cmd/goto/goto.h"

#include "cmd/deploy/select.h"
#include "console/browser.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/text.h"

namespace vyra::go_to {
namespace {

namespace products_v1 = platform::products_v1;

// The kind is both the subcommand's name and the key by which ConsolePage and PageAddress choose
// their branch. The mask_field must name the product field that this branch reads.
struct Page {
  const char* kind;
  const char* short_help;
  const char* long_help;  // followed by the page's address and a full stop
  const char* placeholder;
  const char* mask_field;
};

// A new kind also needs branches in ConsolePage and PageAddress, because both treat a kind they do
// not know as billing.
constexpr Page kPages[] = {
    {"billing", "Go to product level billing reports.",
     "Provides a quick way to navigate to the Product level billing reports at ",
     "BILLING_ACCOUNT_ID", "billing_account"},
    {"build", "Go to product level builds.",
     "Provides a quick way to navigate to the Product level builds at ",
     "PRODUCT_DEPLOYMENT_PROJECT", "google_project_id"},
    {"monitoring", "Go to product level monitoring.",
     "Provides a quick way to navigate to the Product level monitoring at ",
     "PRODUCT_DEPLOYMENT_PROJECT", "google_project_id"},
};

// The subcommands set no argument rule, so an empty list is handled here, before front() is called
// on it. Arguments after the first are ignored.
Error OpenPage(cmdutil::Factory& factory, const Context& ctx, const Page& page,
               const std::vector<std::string>& args) {
  if (args.empty()) {
    return Errorf("goto {} needs a product or microservice, for example: vyra goto {} acme.pr",
                  page.kind, page.kind);
  }
  auto parsed = resource::ParsePath(args.front());
  if (!parsed) return parsed.error();
  auto products = cmdutil::OpenClient(factory.products_client);
  if (!products) return products.error();
  std::optional<resource::Product> product;
  if (parsed->Type() == resource::ResourceType::kNeuron) {
    auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
    if (!neuron) return neuron.error();
    product = neuron->GetProduct();
  } else if (parsed->Type() == resource::ResourceType::kProduct) {
    auto named = resource::NewProductArg(factory.workspace, parsed->Path());
    if (!named) return named.error();
    product = *named;
  } else {
    factory.console->DebugPrinter().Println("invalid type: " + std::string(parsed->TypeName()));
    return Errorf(
        "cannot go to monitoring for the specified resource. Ensure that you specify a valid "
        "product.");
  }
  products_v1::GetProductRequest request;
  request.set_name(product->GetName());
  // The mask limits the request to the name and the page's own field. For billing the project id
  // is therefore not asked for, and for the other pages the billing account is not.
  request.mutable_read_mask()->add_paths("name");
  request.mutable_read_mask()->add_paths(page.mask_field);
  auto found = (*products)->GetProduct(ctx, request);
  if (!found) return found.error();
  factory.console->DebugPrinter().Printf("GetProduct:\n{}\n", found->DebugString());
  auto address = ConsolePage(page.kind, factory.endpoints.cloud_console_url,
                             found->google_project_id(), found->billing_account());
  if (!address) return address.error();
  console::ShowPage(*factory.console, *address);
  return {};
}

// The page of `kind` for a project or billing account identifier, encoded
// so that no character of it can end the value or add to the address.
std::string PageAddress(std::string_view kind, const std::string& console_url,
                        const std::string& value) {
  // The project acme-dev gives the console address followed by "/monitoring?project=acme-dev".
  if (kind == "monitoring") return console_url + "/monitoring?project=" + PercentEncoded(value);
  if (kind == "build") return console_url + "/cloud-build/builds?project=" + PercentEncoded(value);
  return console_url + "/billing/" + PercentEncoded(value) + "/reports;chartType=STACKED_BAR";
}

}  // namespace

// Only one of the two identifiers is used, depending on the kind, so OpenPage can pass both even
// though it requested just one.
Result<std::string> ConsolePage(std::string_view kind, const std::string& console_url,
                                const std::string& google_project_id,
                                const std::string& billing_account) {
  if (kind == "monitoring" || kind == "build") {
    // The identifier goes into an address handed to another program: only a
    // plain project identifier is let through (none at all opens the page
    // without a project).
    if (!google_project_id.empty() && !deploy::IsProjectId(google_project_id)) {
      return Errorf("the product's project identifier \"{}\" is not a valid project id",
                    PrintablePeerText(google_project_id));
    }
    return PageAddress(kind, console_url, google_project_id);
  }
  // Takes the segment after the first slash. In "billingAccounts/0A-1/x" the slash is at 15, which
  // leaves "0A-1/x" and then "0A-1". A value without a slash, or with nothing after it, gives an
  // empty id and is refused, since a billing address needs an account.
  std::size_t slash = billing_account.find('/');
  std::string id = slash == std::string::npos ? "" : billing_account.substr(slash + 1);
  id = id.substr(0, id.find('/'));
  if (id.empty()) {
    return Errorf("the product's billing account \"{}\" names no account identifier",
                  PrintablePeerText(billing_account));
  }
  return PageAddress(kind, console_url, id);
}

// The callbacks keep a reference to the factory, which must outlive the returned group.
cmdutil::Command NewCmdGoto(cmdutil::Factory& factory) {
  cmdutil::Command group;
  group.use = "goto [*]";
  group.short_help = "Quick navigation to common things.";
  group.long_help = "This command provides quick navigation to common interfaces used within " +
                    factory.endpoints.platform_domain + ".";
  group.hidden = factory.lite;
  for (const Page& page : kPages) {
    cmdutil::Command command;
    command.use = page.kind;
    command.short_help = page.short_help;
    command.long_help =
        std::string(page.long_help) +
        PageAddress(page.kind, factory.endpoints.cloud_console_url, page.placeholder) + ".";
    command.hidden = factory.lite;
    // Just the first argument is a resource, so completion offers nothing once one is present.
    command.complete_args = [&factory](const std::vector<std::string>& args) {
      if (!args.empty()) return std::vector<std::string>();
      return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
    };
    // Holding the page by reference is sound because it refers to an element of kPages, which has
    // static storage and outlives this loop. Making kPages a local array would leave the reference
    // dangling.
    command.run = [&factory, &page](const Context& ctx, const std::vector<std::string>& args) {
      return OpenPage(factory, ctx, page, args);
    };
    group.subcommands.push_back(std::move(command));
  }
  return group;
}

}  // namespace vyra::go_to
