// The product build and the documentation build.

#include "auth/jwt.h"
#include "cmd/build/build.h"
#include "cmdutil/organisation.h"
#include "console/prompt.h"
#include "console/spinner.h"
#include "git/version.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/text.h"

namespace vyra::build {
namespace {

namespace products_v1 = platform::products_v1;
namespace gen_v1 = platform::gen_v1;

// Asks for the product's new version and, unless told not to wait, follows
// the build the platform runs for it.
Error UpdateVersion(const Context& ctx, const BuildProductOptions& options,
                    console::Spinner& spinner, const std::string& org,
                    const std::string& product_id, const std::string& new_version) {
  // Returns the error of the start request, or, when waiting, the outcome of the build itself.
  // Each path ends the spinner that the caller left running, so callers must hand it over started
  // and not touch it afterwards.
  console::Console& console = *options.console;
  products_v1::UpdateProductRequest request;
  request.mutable_product()->set_name(options.product->GetName());
  request.mutable_product()->set_version(new_version);
  // The mask limits the update to the version. A further field set on the product needs its own
  // path here to be part of the update.
  request.mutable_update_mask()->add_paths("version");
  auto started = options.products_client->UpdateProduct(ctx, request);
  if (!started) {
    spinner.Stop();
    return started.error();
  }
  // Async mode returns success once the operation has started, so a build that fails later does
  // not show in this command's result. The operation's name is the user's only handle on it, hence
  // the hint.
  if (options.async) {
    console.DebugPrinter().Printf("GetOperation:\n{}\n", platform::OperationText(*started));
    spinner.Success("Launched Update in async mode.\n see long-running operation " +
                    PrintablePeerText(started->name()) + " to monitor state");
    console.Hint().Println("To follow it: vyra operation wait " +
                           PrintablePeerText(started->name()));
    return {};
  }
  // The wait below is asked to show a spinner of its own, so this one has to leave the console
  // first.
  spinner.Stop();
  platform::Helper helper = platform::NewHelper(*started, console, options.timing);
  platform::WaitRequest wait;
  wait.operations_client = options.ops_client;
  wait.start_message = "Building " + org + "." + product_id + " version " + new_version;
  wait.success_message = "Version " + new_version + " built for " + org + "." + product_id;
  wait.use_spinner = true;
  return helper.Wait(ctx, wait);
}

}  // namespace

// Works in three stages: lookups and checks, then the same tag on both repositories, then the
// platform's move to the new version. The order matters, because a tag that has been pushed is not
// taken back by any later step here.
Error RunBuildProduct(const Context& ctx, const BuildProductOptions& options) {
  console::Console& console = *options.console;
  const resource::Product& product = *options.product;
  const std::string org = product.GetOrg().GetId();
  const std::string product_id = product.GetId();
  const std::string build_dir = product.GetDir("build");
  const std::string define_dir = product.GetOrg().GetDir("define");

  console::Spinner spinner(console);
  spinner.Start("Initialising build for " + org + "." + product_id);
  // Declared after the spinner, so it is destroyed before the spinner it refers to. It covers the
  // early returns below that leave the spinner running.
  console::FailMarkOnExit fail_mark(spinner);

  // Only the success of this lookup counts: the organisation's value is not read again.
  auto organisation =
      cmdutil::GetOrganisation(ctx, *options.products_client, console, org, "organisation");
  if (!organisation) {
    return organisation.error();
  }

  products_v1::GetProductRequest product_request;
  product_request.set_name(product.GetName());
  auto found = options.products_client->GetProduct(ctx, product_request);
  if (!found) {
    // Not found is the one code given extra text, since a mistyped product name is the likely
    // cause. Other errors go back unchanged.
    if (found.error().code() == StatusCode::kNotFound) {
      return Error::Wrap(
          found.error(),
          product.GetName() + " not found: please verify you have specified the correct product");
    }
    return found.error();
  }

  spinner.Success("Initialised build!");
  spinner.Start("Validating build parameters...");

  auto email = auth::SignedInEmail(*options.cfg);
  if (!email) return email.error();
  // Both repositories are checked before either is tagged, so trouble with the definitions
  // repository shows up while the build repository is still untouched. The first belongs to the
  // product, the second to the whole organisation.
  git::Config build_repo = cmdutil::RepoHandle(options.repo_access, build_dir, *email);
  if (Error error =
          cmdutil::CheckRepository(ctx, build_repo, org + "." + product_id, spinner, console)) {
    return error;
  }
  git::Config define_repo = cmdutil::RepoHandle(options.repo_access, define_dir, *email);
  if (Error error = cmdutil::CheckRepository(ctx, define_repo, org, spinner, console)) {
    return error;
  }
  // The next version is counted from the one the platform holds, not from the repository's tags.
  // With 1.4.2 on the platform the patch bump gives 1.4.3; a version that does not parse ends the
  // build here.
  const std::string current = found->version();
  auto version = git::ValidateVersion(current);
  if (!version) return version.error();
  if (Error error = version->Bump("patch")) return error;
  std::string new_version = version->String();
  spinner.Success("Validated build parameters!");
  spinner.Start("Updating from version " + PrintablePeerText(current) + " to version " +
                new_version + "...");

  // Organisation "play", product "me" and version 1.4.3 give the tag "play.me.1.4.3". One config
  // serves both repositories, so the same tag marks the matching state of each.
  git::CommitConfig tag;
  tag.tag = fmt::format("{}.{}.{}", org, product_id, new_version);
  auto tagged = build_repo.CommitRepo(ctx, tag);
  if (!tagged && tagged.error().code() == StatusCode::kAlreadyExists) {
    // The version was released before: the next one is offered, and the
    // platform alone moves to it, without a tag.
    console.Warning().Printfln("Version {} already exists.", new_version);
    // This bumps the same object again, so a taken 1.4.3 becomes 1.4.4. The text shown later still
    // starts from the platform's 1.4.2, because `current` does not change.
    version->Bump("patch");
    new_version = version->String();
    // The spinner is stopped while the user types and started again after a "y"; otherwise its
    // redrawing would run into the question.
    spinner.Stop();
    auto answer = console::AskUserString(
        console, fmt::format("Bump to version {} and continue (y|n)?: ", new_version),
        console::kYesNoPattern);
    if (!answer) return answer.error();
    // Declining is not an error: the command ends with success and the platform's version stays as
    // it was.
    if (*answer != "y") {
      console.Warning().Println("Aborting operation");
      return {};
    }
    spinner.Start("Updating from version " + PrintablePeerText(current) + " to version " +
                  new_version + "...");
    return UpdateVersion(ctx, options, spinner, org, product_id, new_version);
  }
  // The fail mark comes before the explanation, so that the explanation is printed below a
  // finished spinner line.
  if (!tagged) {
    spinner.FailMark();
    return cmdutil::ExplainTagFailure(tagged.error(), build_dir, console);
  }
  // On this path the platform is asked for the version only once both repositories carry the tag.
  // A failure here returns with the platform's version unchanged.
  if (auto defined = define_repo.CommitRepo(ctx, tag); !defined) {
    spinner.FailMark();
    return cmdutil::ExplainTagFailure(defined.error(), define_dir, console);
  }
  cmdutil::AnnouncePushedTag(console, tag.tag, "the build and definitions repositories");
  return UpdateVersion(ctx, options, spinner, org, product_id, new_version);
}

// Runs two platform operations one after the other: the sync of the documentation, then its
// deployment. The second is not requested until the first has finished without error.
Error runBuildDocs(const Context& ctx, const BuildDocsOptions& options) {
  console::Console& console = *options.console;
  const std::string name = options.product->GetName();

  console::Spinner spinner(console);
  spinner.Start("Syncing product documentation");
  products_v1::UpdateProductRequest sync;
  sync.mutable_product()->set_name(name);
  // The message carries just the product's name. The mask says which part is meant, and no
  // documentation text is sent from here.
  sync.mutable_update_mask()->add_paths("documentation");
  auto synced = options.products_client->UpdateProduct(ctx, sync);
  if (!synced) {
    spinner.Stop();
    return synced.error();
  }
  spinner.Success("Synced product documentation");

  // One wait request serves both operations; only the two messages are replaced before the second
  // wait.
  platform::WaitRequest wait;
  wait.operations_client = options.ops_client;
  wait.start_message = "Updating " + name;
  wait.success_message = "Updated " + name;
  wait.use_spinner = true;
  platform::Helper sync_wait = platform::NewHelper(*synced, console, options.timing);
  if (Error error = sync_wait.Wait(ctx, wait)) return error;

  gen_v1::DeployProductDocumentationRequest deploy;
  deploy.set_product(name);
  auto deployed = options.gen_client->DeployProductDocumentation(ctx, deploy);
  if (!deployed) return deployed.error();
  wait.start_message = "Deploying product documentation for " + name;
  wait.success_message = "Deployed documentation for " + name;
  // A helper is built around one operation, so the deployment needs a new one.
  platform::Helper deploy_wait = platform::NewHelper(*deployed, console, options.timing);
  return deploy_wait.Wait(ctx, wait);
}

cmdutil::Command NewCmdDocs(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "docs [<product>]";
  command.short_help = "Builds the documentation for the specified product.";
  command.long_help =
      "This commands builds and updates the documentation based on updates to product guides\n"
      "and the product's definition as defined by the protocol buffers.";
  command.example = "$ vyra build docs play.me";
  command.args = cmdutil::ArgsRule::AtMost(1);
  // Lite mode hides the command, and the run below refuses it too, so typing its name by hand
  // gives an error.
  command.hidden = factory.lite;
  // The handlers keep a reference to the factory, which therefore has to outlive the returned
  // command.
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, false);
  };
  command.run = [&factory](const Context& ctx, const std::vector<std::string>& args) -> Error {
    if (factory.lite) return Errorf("this command is not available in Lite mode");
    auto parsed = cmdutil::ArgumentOrDefault(*factory.config, *factory.console, args);
    if (!parsed) return parsed.error();
    if (parsed->Type() != resource::ResourceType::kProduct) {
      return Errorf("invalid argument type: '{}' - expected 'product'", parsed->TypeName());
    }
    auto product = resource::NewProductArg(factory.workspace, parsed->Path());
    if (!product) return product.error();
    auto products = cmdutil::OpenClient(factory.products_client);
    if (!products) return products.error();
    auto gen = cmdutil::OpenClient(factory.gen_client);
    if (!gen) return gen.error();
    BuildDocsOptions options;
    options.product = *product;
    options.products_client = *products;
    options.gen_client = *gen;
    // The products client also answers for operations. This is a borrowed pointer, valid because
    // `products` lives until runBuildDocs has returned.
    options.ops_client = products->get();
    options.console = factory.console;
    return runBuildDocs(ctx, options);
  };
  return command;
}

}  // namespace vyra::build
