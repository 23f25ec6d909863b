/*
 * Turns one path argument into a local clone of a source repository: definitions for an
 * organisation, the build repository for a product or microservice. RunGet parses the path, opens
 * the products client and fills GetOptions, then hands over to RunGetOrganisation or
 * RunGetProduct. Both look up the organisation first, because its project id is part of the SSH
 * address to clone from. The organisation google takes its own route without lookup or sign-in,
 * and it is the one case that pulls into an existing copy. A Progress spinner shows the outcome to
 * the user while failures travel back as Error values.
 */
#include "cmd/get/get.h"

#include <string_view>

#include "auth/jwt.h"
#include "cmdutil/organisation.h"
#include "console/spinner.h"
#include "git/repo.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/process.h"
#include "util/text.h"

namespace vyra::get {
namespace {

namespace products_v1 = platform::products_v1;

// Handed to Console::Paint for the command quoted in the hint about the google definitions.
constexpr int kSnippetBackground = 100;

// A spinner whose failure mark repeats what it was doing.
class Progress {
 public:
  // The initialiser list copies text into text_ before the body moves it into Start. Moving it in
  // the list instead would leave Start with a moved-from string.
  Progress(console::Console& console, std::string text) : spinner_(console), text_(text) {
    spinner_.Start(std::move(text));
  }
  void Fail() { spinner_.Fail(text_); }
  void Fail(std::string_view message) { spinner_.Fail(message); }
  void Warn() { spinner_.Warn(text_); }
  void Success(std::string_view message) { spinner_.Success(message); }

 private:
  console::Spinner spinner_;
  std::string text_;
};

// Without a dot, find returns npos and substr keeps the whole string: "acme" stays "acme", while
// "acme.pr" becomes "acme".
std::string FirstSegment(const std::string& path) { return path.substr(0, path.find('.')); }

// Marks the spinner as failed itself, so a caller only has to pass the error on.
Result<products_v1::Organisation> FetchOrganisation(const Context& ctx, const GetOptions& options,
                                                    const std::string& org_id, Progress& progress) {
  auto organisation = cmdutil::GetOrganisation(ctx, *options.products_client, *options.console,
                                               org_id, "Organisation");
  if (!organisation) progress.Fail();
  return organisation;
}

// Sets up the settings common to the SSH clones and the google repository. RunGetGoogle changes
// address_setting on the returned value, so the name set here holds for the SSH clones alone.
git::Config RepoConfig(const GetOptions& options, std::string path, std::string url,
                       std::string email) {
  git::Config config;
  config.path = std::move(path);
  config.url = std::move(url);
  config.email = std::move(email);
  config.home_dir = options.home;
  config.ca_file = options.ca_file;
  config.address_setting = "VYRA_CSR_SSH_HOST";
  return config;
}

// An existing local copy is never pulled over: the user is told to use git
// instead, and the command succeeds.
bool LeftAsItIs(const Context& ctx, git::Config& config, Progress& progress,
                console::Console& console) {
  // The check returns an Error, so a true value means no usable local copy was found and the
  // caller may go on to clone.
  if (config.ValidateRepoExistsLocally(ctx)) return false;
  progress.Warn();
  console.Warning().Printfln("The repo already exists locally at: {}", config.path);
  console.Hint().Println(
      "Pull the repo using Git from your IDE or terminal instead of the Vyra CLI to address "
      "potential conflicts.");
  return true;
}

// Tries a pull first and clones only when the pull reports that there is no local repository, so
// running the command again updates the copy already there.
Error RunGetGoogle(const Context& ctx, const GetOptions& options, Progress& progress) {
  console::Console& console = *options.console;
  const std::string dir = options.organisation->GetDir("define");
  git::Config config = RepoConfig(options, dir, options.googleapis_repo_url, "");
  config.address_setting = "VYRA_GOOGLEAPIS_REPO_URL";
  // The definitions come from a public HTTPS address, so no e-mail is given above and
  // authentication is skipped.
  config.ignore_auth = true;
  console.DebugPrinter().Printf("attempt to pull:\n{}\nFrom: {}\n", dir, config.url);
  if (Error pulled = config.PullLocalRepo(ctx)) {
    // Untracked files mean that a local copy exists, so cloning is no way out. The user has to
    // settle them first, and the hint says how.
    if (pulled.Is(ErrorKind::kUntrackedFiles)) {
      progress.Fail();
      console.Hint().Println(
          "Add files to version control or delete files before performing operation");
      return pulled;
    }
    // A missing repository is the one pull failure that leads on to a clone. Cloning after another
    // failure could hide its real cause.
    if (!pulled.Is(ErrorKind::kRepositoryMissing)) return pulled;
    console.DebugPrinter().Printf("local repository does not exist. Attempt to clone: {}\n",
                                  config.url);
    if (Error cloned = config.CloneRepo(ctx)) {
      progress.Fail();
      return cloned;
    }
  }
  console.DebugPrinter().Printf("cloned repo locally into: {}\n", dir);
  progress.Success("Definitions retrieved! These are available at: " + dir);
  return {};
}

}  // namespace

// GOPRIVATE is a comma-separated list of glob patterns, so a comma or an asterisk in the domain
// would make further modules private. "acme.com" passes, "Acme.com" stops at its first letter, and
// an empty domain is refused because it would leave just the bare prefix.
bool IsModuleDomain(std::string_view domain) {
  if (domain.empty()) return false;
  for (char c : domain) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Error appendGoPrivateEnv(const Context& ctx, console::Console& console, const std::string& domain) {
  if (!IsModuleDomain(domain)) {
    console.Warning().Printfln(
        "The module domain \"{}\" was not given to the Go toolchain: only lower-case letters, "
        "digits, dots and hyphens are allowed",
        PrintablePeerText(domain));
    // The warning above already shows the domain in printable form, so the returned error leaves
    // it out.
    return Errorf("invalid module domain");
  }
  CommandOutput output;
  // The whole assignment is a single argument: for the domain acme.com it reads
  // GOPRIVATE=go.protobuf.acme.com.
  Error ran = RunProgram(ctx, {"go", "env", "-w", "GOPRIVATE=go.protobuf." + domain}, output);
  if (ran) {
    console.DebugPrinter().Printf("{}: {}", ran.Text(), output.output);
    return ran;
  }
  return {};
}

// Needs options.organisation, console, cfg and products_client to be set, as they are dereferenced
// without a check. A failure up to and including the clone ends the command with an error; the Go
// setting and the hint that follow can no longer make it fail.
Error RunGetOrganisation(const Context& ctx, const GetOptions& options) {
  console::Console& console = *options.console;
  const std::string org_id = FirstSegment(options.organisation->GetId());
  const std::string dir = options.organisation->GetDir("define");
  Progress progress(console, "Retrieving definitions repo for " + org_id);
  // Branches off before the lookup, so google needs neither an organisation record on the platform
  // nor a signed-in user.
  if (org_id == "google") return RunGetGoogle(ctx, options, progress);

  auto organisation = FetchOrganisation(ctx, options, org_id, progress);
  if (!organisation) return organisation.error();

  std::string domain = organisation->domain();
  const std::string& name = organisation->name();
  std::size_t slash = name.find('/');
  // Compares the second segment of the resource name. In "organisations/vyra/x" the slashes are at
  // 13 and 18, so 18 - 13 - 1 = 4 characters are taken, giving "vyra". Without a second slash npos
  // makes the length huge, and substr cuts it at the end of the string.
  if (slash != std::string::npos &&
      name.substr(slash + 1, name.find('/', slash + 1) - slash - 1) == "vyra") {
    domain = options.platform_module_domain;
  }

  auto email = auth::SignedInEmail(*options.cfg);
  if (!email) {
    progress.Fail();
    return email.error();
  }
  const std::string url = resource::NewSourceRepoSshUrl(
      options.ssh_host, organisation->google_project_id(), "proto", *email);
  git::Config config = RepoConfig(options, dir, url, *email);
  console.DebugPrinter().Printf("Attempt to pull:\n{}\nFrom: {}\n", dir, url);
  // An existing copy also skips the Go setting and the google hint below, which belong to a fresh
  // clone.
  if (LeftAsItIs(ctx, config, progress, console)) return {};
  if (Error cloned = config.CloneRepo(ctx)) {
    progress.Fail();
    return cloned;
  }
  progress.Success("Definitions repo retrieved! Available at: " + dir);

  // The clone is already in place here, so a failure is only a warning that tells the user which
  // value to set by hand.
  if (appendGoPrivateEnv(ctx, console, domain)) {
    console.Warning().Println("Failed to append go.protobuf." + PrintablePeerText(domain) +
                              " to GOPRIVATE. Please ensure you set GOPRIVATE accordingly");
  } else {
    console.DebugPrinter().Println("Appended go.protobuf." + domain + " to GOPRIVATE");
  }

  // The hint is optional, so an error in building the google name is dropped rather than returned.
  auto google = resource::NewOrgArg(options.workspace, "google");
  if (google) {
    git::Config google_repo;
    // The path is enough, because this configuration is used just to look for a local copy and
    // never to clone.
    google_repo.path = google->GetDir("define");
    if (google_repo.ValidateRepoExistsLocally(ctx)) {
      console.Hint().Println("Are you making use of Google protocol buffers?\nRun `" +
                             console.Paint("vyra get google", kSnippetBackground) +
                             "` to download a local copy\nof of their common protocol buffers "
                             "as well.");
    }
  }
  return {};
}

// Needs options.product to be set. A microservice arrives here as the product it belongs to.
Error RunGetProduct(const Context& ctx, const GetOptions& options) {
  console::Console& console = *options.console;
  const std::string org_id = options.product->GetOrg().GetId();
  const std::string product_id = options.product->GetId();
  const std::string dir = options.product->GetDir("build");
  Progress progress(console, "Retrieving build repo for " + org_id + "." + product_id);

  auto organisation = FetchOrganisation(ctx, options, org_id, progress);
  if (!organisation) return organisation.error();

  products_v1::GetProductRequest request;
  request.set_name(options.product->GetName());
  // Confirms that the product exists before a clone is tried. The reply goes to the debug output
  // only: the address below is built from the organisation's project and the product id.
  auto product = options.products_client->GetProduct(ctx, request);
  if (!product) {
    progress.Fail();
    if (product.error().code() == StatusCode::kNotFound) {
      // Wraps the original error, so the user gets advice and the cause stays attached.
      return Error::Wrap(product.error(),
                         product.error().Text() +
                             " does not exist: contact your administrator if a new product needs "
                             "to be created");
    }
    return product.error();
  }
  console.DebugPrinter().Printf("GetProduct:\n{}\n", product->DebugString());

  auto email = auth::SignedInEmail(*options.cfg);
  if (!email) return email.error();
  // Build repositories are named after the product: the id pr gives "product.pr", next to "proto"
  // for an organisation's definitions.
  const std::string url = resource::NewSourceRepoSshUrl(
      options.ssh_host, organisation->google_project_id(), "product." + product_id, *email);
  git::Config config = RepoConfig(options, dir, url, *email);
  if (LeftAsItIs(ctx, config, progress, console)) return {};
  if (Error cloned = config.CloneRepo(ctx)) {
    progress.Fail("Failed to retrieve build repo: " + cloned.Text());
    return cloned;
  }
  progress.Success("Build repo retrieved! Available at: " + dir);
  return {};
}

// Leaves organisation and product empty. The caller must set the one its run function reads, or
// that function dereferences an empty optional.
GetOptions NewGetOptions(cmdutil::Factory& factory,
                         std::shared_ptr<platform::ProductsClient> products_client) {
  GetOptions options;
  options.cfg = factory.config;
  options.products_client = std::move(products_client);
  options.console = factory.console;
  options.workspace = factory.workspace;
  options.home = factory.home;
  options.ssh_host = factory.endpoints.csr_ssh_host;
  options.googleapis_repo_url = factory.endpoints.googleapis_repo_url;
  options.platform_module_domain = factory.endpoints.platform_module_domain;
  options.ca_file = factory.endpoints.ca_file;
  return options;
}

// Reads args.front(), so args must not be empty; the rule of exactly one argument in NewCmdGet
// ensures that.
Error RunGet(cmdutil::Factory& factory, const Context& ctx, const std::vector<std::string>& args) {
  auto parsed = resource::ParsePath(args.front());
  if (!parsed) return parsed.error();
  const resource::ResourceType type = parsed->Type();
  // Checked before the client is opened, so an argument that cannot be fetched is refused without
  // contacting the platform. A new type needs an entry here as well as a case in the switch below.
  if (type != resource::ResourceType::kOrganisation && type != resource::ResourceType::kProduct &&
      type != resource::ResourceType::kNeuron) {
    // Anything else would fetch nothing, and an exit status of 0 would hide that.
    return Errorf(
        "get cannot fetch \"{}\": give an organisation (acme), a product (acme.pr) or a "
        "microservice (acme.pr.resources.users.v1)",
        args.front());
  }
  auto client = cmdutil::OpenClient(factory.products_client, cmdutil::Unreachable::kOs);
  if (!client) return client.error();

  GetOptions options = NewGetOptions(factory, *client);

  switch (type) {
    case resource::ResourceType::kOrganisation: {
      auto organisation = resource::NewOrgArg(factory.workspace, parsed->Path());
      if (!organisation) return organisation.error();
      options.organisation = *organisation;
      return RunGetOrganisation(ctx, options);
    }
    case resource::ResourceType::kProduct: {
      auto product = resource::NewProductArg(factory.workspace, parsed->Path());
      if (!product) return product.error();
      options.product = *product;
      return RunGetProduct(ctx, options);
    }
    case resource::ResourceType::kNeuron: {
      // A microservice fetches the build repository of its product.
      auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
      if (!neuron) return neuron.error();
      options.product = neuron->GetProduct();
      return RunGetProduct(ctx, options);
    }
    default:
      return {};  // refused above
  }
}

cmdutil::Command NewCmdGet(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "get [<organisation>|<product>]";
  command.short_help = "Retrieves the definitions for an organisation or product implementations.";
  command.long_help =
      "Use this command to clone organisation and product repos. In the case of the organisation, "
      "the \n"
      "repo containing definitions is retrieved. For products, the implementation of the product "
      "definitions is retrieved.\n"
      "You will now be able to edit the definitions and implementations locally and push your "
      "changes to be built.";
  command.example = "$ vyra get play\n$ vyra get play.me";
  command.args = cmdutil::ArgsRule::Exactly(1);
  command.hidden = factory.lite;
  // This callback and the run callback below hold the factory by reference, so it must outlive the
  // returned command.
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  command.run = [&factory](const Context& ctx, const std::vector<std::string>& args) {
    return RunGet(factory, ctx, args);
  };
  return command;
}

}  // namespace vyra::get
