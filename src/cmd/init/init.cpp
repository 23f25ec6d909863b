/*
 * Takes a new builder from sign-in to downloaded repositories. The command's callback asks whether
 * to go on and opens the products client, then RunInit runs the security step, the organisation
 * step and the product step in that order. The order matters: sign-in works on the config whose
 * identity token RunInit then puts into the call metadata, and the organisation step returns the
 * names whose products the next step lists. An error in sign-in, in listing organisations or in a
 * selection ends the run, while a failed download of one selected item is only a warning.
 */
#include "cmd/init/init.h"

#include <map>

#include "cmd/get/get.h"
#include "cmd/login/login.h"
#include "console/prompt.h"
#include "console/select.h"
#include "console/spinner.h"
#include "console/text_blocks.h"
#include "platform/clients.h"
#include "util/text.h"

namespace vyra::init {
namespace {

namespace products_v1 = platform::products_v1;

// Both selection lists take this same limit. The options handed to them are not cut down to it.
constexpr std::size_t kMaxRows = 20;

void Heading(console::Console& console, std::string_view text, int level = 1) {
  console.Write(console::SectionHeading(text, level, console.Colour()));
}

void Paragraph(console::Console& console, std::string_view text) {
  console.Write(console::Paragraph(text, console::TerminalWidth()));
}

void printWelcomeMessage(console::Console& console) {
  const std::size_t width = console::TerminalWidth();
  console.Write(console::BoxedHeader("Vyra Build CLI", width, 30, 104, console.Colour()));
  Heading(console, "Welcome to the Vyra Build CLI 🏗️");
  Paragraph(console,
            "The Vyra Build CLI is a simple, yet powerful tool to aid you in your journey as a "
            "builder.");
  Paragraph(console, "");
  Paragraph(console,
            "We will take you through various actions to ensure that you are set up correctly and "
            "ready to build.");
  Paragraph(console, "");
}

// Runs the two login steps in-process through the functions behind "vyra login" and "vyra login
// git". The first error is returned at once, so no key pair is made unless the sign-in succeeded.
// options.Cfg must be set, as both steps work on it.
Error runSecuritySetup(const Context& ctx, cmdutil::Factory& factory, const InitOptions& options) {
  console::Console& console = *factory.console;
  Heading(console, "Secure your working environment 🔐");
  Paragraph(console,
            "The Vyra Build CLI implements security best practices throughout the build "
            "process.\n\n");
  Paragraph(console, "");
  Paragraph(console,
            "We will secure your environment using OAuth credentials and registering SSH keys. \n"
            "Simply follow the instructions to ensure security.");
  Paragraph(console, "");
  Heading(console, "1. Complete the sign in flow", 2);
  // no_launch_browser keeps its default of false, so LoginRun goes without a browser only when the
  // environment says it runs inside a workstation.
  login::LoginOptions login_options;
  login_options.Cfg = options.Cfg;
  if (Error error = login::LoginRun(
          ctx, login_options, console, factory.env,
          auth::AuthSettingsFromBuild(factory.endpoints, factory.env, factory.home))) {
    return error;
  }
  Heading(console, "2. Register SSH keys for working with repositories", 2);
  if (Error error = login::GitRun(options.isCloudWorkstation, *options.Cfg, console,
                                  login::GitOptionsFromBuild(factory.endpoints, factory.home))) {
    return error;
  }
  console.Write("\n");
  // Whatever is typed, and even closed input, goes on: the key may be
  // registered already.
  (void)console::AskUserString(console, "Once you have added your keys, press enter to continue.",
                               "");
  return {};
}

// Reports a failure that concerns one selected item and returns nothing, so the calling loop can
// go on to the next item.
void Warn(console::Console& console, const std::string& option, const Error& error) {
  console.Warning().Printf("{} could not be cloned due to the following error:\n{}",
                           PrintablePeerText(option), error.Text());
  console.Write("\n");
}

// Returns the resource names of the organisations whose download succeeded, without the fixed
// Google Cloud entry, which has definitions to fetch but is not passed on to the product step. An
// empty list is a valid result, for example when Google Cloud alone was chosen or when each
// download failed.
Result<std::vector<std::string>> runGetDefine(const Context& ctx, cmdutil::Factory& factory,
                                              const InitOptions& options) {
  console::Console& console = *factory.console;
  Heading(console, "Download your definitions logic 👇");
  Paragraph(console,
            "You will now be able to select which organisations you want to obtain definitions "
            "for.");
  Paragraph(console, "");
  console::Spinner spinner(console);
  spinner.Start("We are checking to see what you have access to...");
  products_v1::ListOrganisationsRequest list;
  // The read mask names the two fields read from the answer below. A field used later has to be
  // added here too, or it may arrive empty.
  list.mutable_read_mask()->add_paths("name");
  list.mutable_read_mask()->add_paths("display_name");
  auto organisations = options.ProductsClient->ListOrganisations(ctx, list);
  if (!organisations) return organisations.error();
  spinner.Success("We are checking to see what you have access to...");
  // Checked before the fixed entry is added to the list. A builder without an organisation
  // therefore gets this error and not a selection holding Google Cloud alone.
  if (organisations->organisations().empty()) {
    return Errorf(
        "You do not yet belong to any organisations. Please contact your administrator to add "
        "you to an organisation.");
  }

  // The selection answers with positions in `texts`, and `names` leads from the text at that
  // position to the resource name. Both have to be filled with the same text, or the lookup after
  // the selection finds nothing.
  std::vector<std::string> texts = {"Google Cloud"};
  std::map<std::string, std::string> names = {{"Google Cloud", "organisations/google"}};
  for (const auto& organisation : organisations->organisations()) {
    std::string text = PrintablePeerText(organisation.display_name());
    texts.push_back(text);
    names[text] = organisation.name();  // the last of equal names wins
  }
  console::SelectOptions select;
  select.question = "Please select the organisation definitions you want to download:";
  select.options = texts;
  select.max_rows = kMaxRows;
  // Position 0 is the Google Cloud entry, which is put into `texts` before the organisations of
  // the answer. Another entry placed ahead of it would be preselected instead.
  select.chosen_in_advance = {0};
  auto chosen = console::SelectMany(console, select);
  if (!chosen) return chosen.error();

  // One options object serves the whole loop; each turn overwrites its organisation before the
  // download.
  get::GetOptions get_options = get::NewGetOptions(factory, options.ProductsClient);
  std::vector<std::string> fetched;
  for (std::size_t index : *chosen) {
    const std::string& text = texts[index];
    const std::string& name = names[text];
    std::size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    // Keeps the segment after the first slash. "organisations/acme" has its slash at 13 and gives
    // "acme"; with no second slash, find returns npos and substr keeps the rest.
    // "organisations/acme/products" would give "acme" as well.
    std::string id = name.substr(slash + 1);
    id = id.substr(0, id.find('/'));
    auto organisation = resource::NewOrgArg(factory.workspace, id);
    if (!organisation) {
      Warn(console, text, organisation.error());
      continue;
    }
    get_options.organisation = *organisation;
    if (Error error = get::RunGetOrganisation(ctx, get_options)) {
      Warn(console, text, error);
      continue;
    }
    if (name.find("google") == std::string::npos) fetched.push_back(name);
  }
  return fetched;
}

// Lists the products of the downloaded organisations and fetches the chosen ones. An organisation
// that cannot be read, or whose products cannot be listed, is left out with a debug message, so
// the selection offers whatever could be read. The function itself fails only when the selection
// does; a failed download becomes a warning.
Error runGetBuild(const Context& ctx, cmdutil::Factory& factory,
                  const std::vector<std::string>& organisation_names, const InitOptions& options) {
  console::Console& console = *factory.console;
  Heading(console, "Download business logic 👇");
  Paragraph(console,
            "For the organisations you have downloaded, you can now obtain the product "
            "repositories, which contain the business logic.");
  Paragraph(console, "");
  console::Spinner spinner(console);
  spinner.Start("We are checking to see what you have access to...");
  std::vector<std::string> texts;
  std::map<std::string, std::string> names;
  for (const std::string& organisation_name : organisation_names) {
    products_v1::GetOrganisationRequest get;
    get.set_name(organisation_name);
    get.mutable_read_mask()->add_paths("name");
    get.mutable_read_mask()->add_paths("display_name");
    auto organisation = options.ProductsClient->GetOrganisation(ctx, get);
    if (!organisation) {
      console.DebugPrinter().Println(organisation.error().Text());
      continue;
    }
    products_v1::ListProductsRequest list;
    list.set_parent(organisation_name);
    list.mutable_read_mask()->add_paths("name");
    list.mutable_read_mask()->add_paths("display_name");
    auto products = options.ProductsClient->ListProducts(ctx, list);
    if (!products) {
      console.DebugPrinter().Println(products.error().Text());
      continue;
    }
    for (const auto& product : products->products()) {
      // The organisation's display name goes in front so that products of the same name in two
      // organisations stay apart, as in "Acme: Payments" and "Beta: Payments".
      std::string text = fmt::format("{}: {}", PrintablePeerText(organisation->display_name()),
                                     PrintablePeerText(product.display_name()));
      // The test has to come before the assignment, which creates the key. A text seen a second
      // time adds no second row, and its row then leads to the product listed last.
      if (names.count(text) == 0) texts.push_back(text);
      names[text] = product.name();
    }
  }
  spinner.Success("We are checking to see what you have access to...");

  console::SelectOptions select;
  select.question = "Please select the products you want to download:";
  select.options = texts;
  select.max_rows = kMaxRows;
  auto chosen = console::SelectMany(console, select);
  if (!chosen) return chosen.error();

  get::GetOptions get_options = get::NewGetOptions(factory, options.ProductsClient);
  for (std::size_t index : *chosen) {
    const std::string& text = texts[index];
    const std::string& name = names[text];
    // organisations/{organisation}/products/{product}
    std::vector<std::string> parts = SplitText(name, '/');
    // "organisations/acme/products/pay" splits into four parts, of which 1 and 3 give the argument
    // "acme.pay". A shorter name is skipped, which also keeps parts[3] within range.
    if (parts.size() < 4) continue;
    auto product = resource::NewProductArg(factory.workspace, parts[1] + "." + parts[3]);
    if (!product) {
      Warn(console, text, product.error());
      continue;
    }
    get_options.product = *product;
    if (Error error = get::RunGetProduct(ctx, get_options)) Warn(console, text, error);
  }
  return {};
}

void printCompleteMessage(cmdutil::Factory& factory) {
  console::Console& console = *factory.console;
  Heading(console, "Start building 👷");
  Paragraph(console, "You are now set up and ready to start building!");
  Paragraph(console, "");
  Paragraph(console,
            "In your development environment, open a new project at the directory below and get "
            "started:\n\t" +
                factory.workspace.root_dir);
  Paragraph(console, "");
  console.Hint().Println("Not sure where to get started?");
  console.Hint().Println("Check out the Vyra University:");
  console.Hint().Println("\t" + factory.endpoints.console_url + "/university/overview");
  Paragraph(console, "");
  Paragraph(console, "");
  Paragraph(console, "Happy building 🚀");
}

}  // namespace

// The identity token is read after the security step because that step signs in on the same config
// object. Assigning the metadata replaces the whole of it, so entries the context carried before
// do not reach the later calls. The closing message is also printed when some downloads ended in
// warnings, since those are not returned as errors.
Error RunInit(Context& ctx, cmdutil::Factory& factory, const InitOptions& options) {
  if (Error error = runSecuritySetup(ctx, factory, options)) return error;
  // Signed in just now: the calls go out as the builder.
  ctx.metadata = {{"authorization", "Bearer " + options.Cfg->IdentityToken()}};
  auto organisations = runGetDefine(ctx, factory, options);
  if (!organisations) return organisations.error();
  if (Error error = runGetBuild(ctx, factory, *organisations, options)) return error;
  printCompleteMessage(factory);
  return {};
}

// The callback holds the factory by reference, so the factory must outlive the returned command.
cmdutil::Command NewCmdInit(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "init";
  command.short_help = "Initialisation for Vyra Build";
  command.long_help = "Provides an entire walkthrough for getting started.";
  command.example = "$ vyra init";
  command.args = cmdutil::ArgsRule::None();
  command.run = [&factory](const Context& ctx, const std::vector<std::string>&) -> Error {
    console::Console& console = *factory.console;
    printWelcomeMessage(console);
    auto answer =
        console::AskUserString(console, "Do you want to continue? (y|n): ", console::kYesNoPattern);
    // Without an answer the walkthrough cannot be driven: the sign-in would
    // wait minutes for a browser nobody watches. Its steps have commands of
    // their own that a script can run.
    if (!answer) {
      // A cancelled prompt is the user's own decision to stop, so it goes back without the advice
      // on scripted setup.
      if (answer.error().IsCancelled()) return answer.error();
      return answer.error().WithHint(
          "init asks questions on the way. To set up without them, run its steps one by one:\n"
          "  vyra login --no-launch-browser\n"
          "  vyra login git\n"
          "  vyra get <organisation>   and   vyra get <organisation>.<product>");
    }
    // Declining is not a failure: the empty error lets the command end as a success.
    if (*answer == "n") {
      console.Info().Println("selected 'n', aborting initialisation.");
      return {};
    }
    // Opened only after the question, so a builder who declines needs no connection to the
    // platform.
    auto products =
        cmdutil::OpenClient(factory.products_client, cmdutil::Unreachable::kClientConnection);
    if (!products) return products.error();
    InitOptions options;
    options.ProductsClient = *products;
    options.Cfg = factory.config;
    options.isCloudWorkstation = factory.workstation;
    // RunInit rewrites the call metadata, but this callback receives a const context. The copy
    // takes the change and the caller's context keeps its own metadata.
    Context own = ctx;
    return RunInit(own, factory, options);
  };
  return command;
}

}  // namespace vyra::init
