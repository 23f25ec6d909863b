/*
 * Deploys one version of a microservice to the product deployments that are chosen for it.
 * runDeployNeuron checks with the platform that the service has been built, has the targets
 * selected, settles the version, gathers a variable file per target and passes everything to
 * RunDeployWorkers, which gives back the number of failures. The error kind kNotBuilt links the
 * two halves: NewCmdDeploy answers it with an offer to build the service, and returns any other
 * result as it is.
 */
#include "cmd/deploy/deploy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/build/build.h"
#include "cmd/deploy/workers.h"
#include "cmdutil/release.h"
#include "console/browser.h"
#include "console/prompt.h"
#include "console/spinner.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/file_text.h"
#include "util/sys/fd.h"
#include "util/text.h"

namespace vyra::deploy {
namespace {

constexpr int kYellow = 33;
// Shared by the places that report a service without a build. The caller goes by the error kind
// and not by this text, so the wording can change freely.
constexpr char kNotBuilt[] = "the specified service was not found";

// Creates the variable definition file `name` in `dir` unless something is
// there already: an existing file is never rewritten.
enum class Created { kYes, kExisted };
Result<Created> CreateTfvars(const std::string& dir, const std::string& name,
                             const std::string& content) {
  // The error_code form reports failure without throwing, and a directory that already exists is
  // not an error.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Errorf("mkdir {}: {}", dir, error.message());
  const std::string path = dir + "/" + name;
  // O_CREAT with O_EXCL makes the test and the creation one step. A file or link that appeared
  // since the caller looked gives EEXIST and is left alone, where a separate check could still
  // overwrite it.
  sys::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return Created::kExisted;
    return Errorf("open {}: {}", path, std::strerror(errno));
  }
  ssize_t written = write(fd.Get(), content.data(), content.size());
  // Kept before Reset closes the descriptor, because closing can change errno.
  int saved = errno;
  fd.Reset();
  if (written != static_cast<ssize_t>(content.size())) {
    return Errorf("write {}: {}", path, std::strerror(saved));
  }
  return Created::kYes;
}

}  // namespace

// Each line starts with "#", so a new file defines no variable until the user adds one. The
// address ends the last comment line and must not contain a line break, or the rest of it would
// fall outside the comment.
std::string TfvarsHeader(const std::string& docs_url) {
  return "# Specify values for the custom variables defined in variables.tf using key value "
         "pairs.\n#\n# See: " +
         docs_url;
}

// The neuron, the console and the clients must be set. kNotBuilt is returned before any deployment
// starts, so the caller can offer a build with nothing to undo.
Error runDeployNeuron(const Context& ctx, const DeployOptions& options) {
  console::Console& console = *options.console;
  const resource::Neuron& neuron = *options.neuron;
  const std::string org = neuron.GetOrg().GetId();
  const std::string product_id = neuron.GetProduct().GetId();
  const std::string product_name = neuron.GetProduct().GetName();

  console::Spinner spinner(console);
  spinner.Start("Initialising deploy for " + org + "." + product_id + "." + neuron.GetId("."));
  // Covers the many early returns below, which leave the spinner as it is.
  console::FailMarkOnExit fail_mark(spinner);

  products_v1::GetProductRequest product_request;
  product_request.set_name(product_name);
  // Fields outside this mask are not asked for. The project id and the build config are read
  // further down, so another field used there has to be added here as well.
  for (const char* path : {"name", "google_project_id", "build_config"}) {
    product_request.mutable_read_mask()->add_paths(path);
  }
  auto product = options.products_client->GetProduct(ctx, product_request);
  if (!product) return product.error();

  products_v1::GetNeuronRequest neuron_request;
  neuron_request.set_name(neuron.GetName());
  auto found = options.products_client->GetNeuron(ctx, neuron_request);
  // A service the platform does not know counts as not built. Other errors keep their own kind and
  // so do not lead to the offer to build.
  if (!found) {
    if (found.error().code() == StatusCode::kNotFound)
      return Errorf(ErrorKind::kNotBuilt, kNotBuilt);
    return found.error();
  }
  console.DebugPrinter().Printf("GetNeuron:\n{}\n", found->DebugString());

  products_v1::ListNeuronVersionsRequest built;
  built.set_parent(neuron.GetName());
  built.mutable_read_mask()->add_paths("name");
  auto built_versions = options.products_client->ListNeuronVersions(ctx, built);
  if (!built_versions) return built_versions.error();
  // A service can be known and still have no version. Finding that out here spares the user from
  // choosing deployments for something that cannot be deployed.
  if (built_versions->neuron_versions().empty()) return Errorf(ErrorKind::kNotBuilt, kNotBuilt);

  products_v1::ListProductDeploymentsRequest list;
  list.set_parent(product_name);
  auto listed = options.products_client->ListProductDeployments(ctx, list);
  if (!listed) return listed.error();
  // Ends the spinner before the selection, which may have to put a question to the user.
  spinner.Success("Initialised deploy!");

  // The selection borrows the client and the console through plain pointers, which `options` keeps
  // valid for the length of the call. Names given with --deployment go in as `named` and take the
  // place of the question.
  SelectionOptions selection;
  selection.products_client = options.products_client.get();
  selection.ops_client = options.operations_client;
  selection.console = &console;
  selection.timing = options.create_timing;
  selection.named = options.deployments;
  auto chosen = SelectProductDeployments(
      ctx, product_name, selection,
      {listed->product_deployments().begin(), listed->product_deployments().end()});
  if (!chosen) return chosen.error();

  spinner.Start("Validating deploy parameters...");
  std::string version = options.version;
  if (!version.empty()) {
    // Three numbers joined by dots are required: 1.4.2 passes, while 1.4 and v1.4.2 do not. The
    // test comes first because the text becomes part of a resource name in the next request.
    if (Error invalid = console::ValidateArgument(version, R"(^\d+\.\d+\.\d+$)")) return invalid;
    products_v1::GetNeuronVersionRequest request;
    request.set_name(neuron.GetName() + "/versions/" + version);
    // Only the existence of the version is checked. A missing one is returned as the platform's
    // own error, not as kNotBuilt, so it brings no offer to build.
    if (auto exists = options.products_client->GetNeuronVersion(ctx, request); !exists) {
      return exists.error();
    }
  } else {
    products_v1::ListNeuronVersionsRequest request;
    request.set_parent(found->name());
    request.mutable_read_mask()->add_paths("name");
    // The version is read from the answer below, so the name alone would not be enough here.
    request.mutable_read_mask()->add_paths("version");
    auto versions = options.products_client->ListNeuronVersions(ctx, request);
    if (!versions) return versions.error();
    // This is a new request with its own answer, so it is tested again before the first entry is
    // read.
    if (versions->neuron_versions().empty()) return Errorf(ErrorKind::kNotBuilt, kNotBuilt);
    // The first entry is taken without sorting, so the default version depends on the order in
    // which the platform lists them.
    version = versions->neuron_versions(0).version();
  }
  spinner.Success("Validated deploy parameters!\n");

  // The variable files belong next to the infrastructure code: under "infra" in the build folder
  // when the product has a build config, otherwise in the definitions folder.
  const std::string files_dir =
      product->has_build_config() ? neuron.GetDir("build", {"infra"}) : neuron.GetDir("define");
  std::vector<DeployTarget> targets;
  // A deployment refused here is not deployed: it counts among the failed.
  std::size_t refused = 0;
  // Makes the introduction appear once per run, ahead of the first missing file, however many
  // deployments need one.
  bool told = false;
  for (const auto& deployment : *chosen) {
    // The identifier becomes a file name and is shown: only a plain project
    // identifier is let through.
    if (!IsProjectId(deployment.google_project_id())) {
      console.Warning().Printfln(
          "Skipping deployment {}: its project identifier \"{}\" is not a valid project id",
          PrintablePeerText(deployment.display_name()),
          PrintablePeerText(deployment.google_project_id()));
      ++refused;
      continue;
    }
    // Project "my-project" gives ".my-project.tfvars", so each project has a file of its own in
    // the shared folder.
    const std::string name = "." + deployment.google_project_id() + ".tfvars";
    const std::string path = files_dir + "/" + name;
    DeployTarget target{deployment, {}};
    struct stat status {};
    // Only a path with nothing at it leads to a new file. lstat also sees a link whose target is
    // missing, so such a link counts as present and nothing is created through it.
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
      if (!told) {
        console.Hint().Print(
            "We are introducing variable definition files to be used for handling variables. "
            "These are currently being tested and does not require action at this stage.\nThe "
            "following files has been added in your local environment so long:\n");
        told = true;
      }
      auto created = CreateTfvars(files_dir, name, TfvarsHeader(options.tfvars_docs_url));
      if (!created) {
        // The cause goes to the debug output and the user gets the path. A failed creation does
        // not drop the deployment, which continues with the read below.
        console.DebugPrinter().Printfln("Failed writing to file: {}", created.error().Text());
        console.Warning().Printfln("Failed creating file for {}: {}",
                                   PrintablePeerText(deployment.display_name()), path);
      } else if (*created == Created::kYes) {
        console.Write(fmt::format("{}{}: {}\n", console.Paint(" ● ", kYellow),
                                  PrintablePeerText(deployment.display_name()), path));
      }
    }
    // The file came with a clone: a link or a huge file is not sent.
    auto variables = ReadFileToSend(neuron.RootDir(), path);
    // An unusable file costs the deployment its variables but not its place: the target is still
    // added, with `tfvars` left empty, and the warning says why.
    if (!variables) {
      console.Warning().Printfln("Deploying to {} without variables: {} was skipped, {}",
                                 PrintablePeerText(deployment.display_name()), path,
                                 variables.error().Text());
    } else {
      target.tfvars = std::move(variables->content);
    }
    targets.push_back(std::move(target));
  }
  if (!chosen->empty()) {
    console.Hint().Printfln(
        "The logs for the deployments can be seen at: {}/cloud-build/builds?project={}",
        options.cloud_console_url, PrintablePeerText(product->google_project_id()));
  }

  // The plain pointers are borrowed from `options` and have to stay valid until RunDeployWorkers
  // returns.
  DeployWorkersOptions workers;
  workers.dbd_client = options.dbd_client.get();
  workers.dry = options.dry;
  workers.timing = options.timing;
  workers.package = neuron.GetProto().GetPackage();
  workers.version = version;
  workers.console = &console;
  // The result has two layers: an error means that the run as a whole broke off, while a value
  // counts the deployments that failed, with zero for none.
  auto failed = RunDeployWorkers(ctx, workers, targets);
  if (!failed && failed.error().IsCancelled()) {
    // Ctrl-C stops only the following of the deployments.
    return failed.error().WithHint(
        fmt::format("The deployments go on on the platform; their logs can be seen at: "
                    "{}/cloud-build/builds?project={}",
                    options.cloud_console_url, PrintablePeerText(product->google_project_id())));
  }
  if (!failed) return failed.error();
  // Each failure is on its line already; a script still has to learn of it.
  if (*failed + refused > 0) {
    // Each chosen deployment is either refused or handed to the workers, so the chosen ones are
    // the right total. With five chosen, one refused and two failing in the workers, this reads "3
    // of 5 deployments failed".
    return Errorf("{} of {} deployments failed", *failed + refused, chosen->size());
  }
  return {};
}

cmdutil::Command NewCmdDeploy(cmdutil::Factory& factory) {
  struct Switches {
    bool console = false;
    bool env = false;
    bool state = false;
    bool dry = false;
    bool gateway = false;
    bool async = false;
  };
  // The flag table points straight into these three objects. Shared ownership in the handlers
  // keeps them alive after this function has returned, and the handlers read them at run time,
  // once the flags have their values.
  auto switches = std::make_shared<Switches>();
  auto version = std::make_shared<std::string>();
  auto deployments = std::make_shared<std::vector<std::string>>();

  cmdutil::Command command;
  command.use = "deploy [<product>|<microservice>]";
  command.short_help = "Deploy a product or microservice version to the cloud";
  command.long_help =
      "This method deploys a product or microservice version to the cloud in order to update the "
      "code\nand cloud architecture that is running and serving traffic.";
  command.example =
      "$ vyra deploy {orgID}.{productID}\n"
      "$ vyra deploy {orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}";
  command.args = cmdutil::ArgsRule::AtMost(1);
  // --env, --state, --gateway and --async are accepted and change nothing.
  command.flags = {
      {"console", "",
       "Open the console at the location specified. Currently only available for microservice "
       "deployments.",
       &switches->console},
      {"env", "e", "Set or update the ENV variables.", &switches->env},
      {"state", "s", "Update the state of the microservice.", &switches->state},
      {"dry", "d",
       "Launch the deployment in dry mode. This will only plan the infrastructure changes but not "
       "apply them, nor will it deploy the microservice version to serve traffic.",
       &switches->dry},
      {"gateway", "g", "Add or remove an API Gateway for the relevant deployment",
       &switches->gateway},
      {"version", "v", "Select a specific microservice version to deploy.", nullptr, version.get()},
      {"async", "a", "Execute the command in async mode", &switches->async},
      {"deployment", "",
       "Deploy to these deployments without asking: a display name, project id or index as the "
       "table shows it; repeat the flag or separate them with commas.",
       nullptr, nullptr, deployments.get()},
  };
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  command.before_hooks = [&factory, switches](const std::vector<std::string>&) {
    console::Console& console = *factory.console;
    if (switches->env) cmdutil::WarnIgnoredFlag(console, "--env");
    if (switches->state) cmdutil::WarnIgnoredFlag(console, "--state");
    if (switches->gateway) cmdutil::WarnIgnoredFlag(console, "--gateway");
    if (switches->async) cmdutil::WarnIgnoredFlag(console, "--async");
  };
  command.run = [&factory, switches, version, deployments](
                    const Context& ctx, const std::vector<std::string>& args) -> Error {
    console::Console& console = *factory.console;
    auto parsed =
        cmdutil::ArgumentOrDefault(*factory.config, console, args, "Defaulting to arguments");
    if (!parsed) return parsed.error();
    auto products =
        cmdutil::OpenClient(factory.products_client, cmdutil::Unreachable::kServerNoCause);
    if (!products) return products.error();
    auto dbd = cmdutil::OpenClient(factory.dbd_client, cmdutil::Unreachable::kServerNoCause);
    if (!dbd) return dbd.error();
    if (parsed->Type() != resource::ResourceType::kNeuron) {
      // Shows the argument as it was typed or, when the default was used, the path that it led to.
      return Errorf("invalid argument \"{}\" of type: {}", args.empty() ? parsed->Path() : args[0],
                    parsed->TypeName());
    }
    auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
    if (!neuron) return neuron.error();
    // With --console the page is shown and the command ends there, with no deployment started.
    if (switches->console) {
      console::ShowPage(console, neuron->GetConsoleUri("deploy"));
      return {};
    }

    DeployOptions options;
    options.neuron = *neuron;
    options.products_client = *products;
    options.dbd_client = *dbd;
    // Borrowed from the products client, which `products` keeps alive until the run is over.
    options.operations_client = products->get();
    options.console = &console;
    options.version = *version;
    options.dry = switches->dry;
    options.deployments = *deployments;
    options.cloud_console_url = factory.endpoints.cloud_console_url;
    options.tfvars_docs_url = factory.endpoints.tfvars_docs_url;
    Error deployed = runDeployNeuron(ctx, options);
    // Success passes through here too, as an empty Error is not of that kind. What follows handles
    // the service without a build.
    if (!deployed.Is(ErrorKind::kNotBuilt)) return deployed;

    console.Warning().Printfln("{} has not yet been built", neuron->GetId("."));
    auto answer = console::AskUserString(console, "Would you like to build the service? (y|n): ",
                                         console::kYesNoPattern, console::PromptStyle::kAlert);
    if (!answer) return answer.error();
    // Declining ends the command with success, although nothing was deployed.
    if (*answer != "y") {
      console.Warning().Print("selected 'n', aborting operation.");
      return {};
    }
    // The result of the build becomes the result of the command. The deployment is not tried again
    // from here after a successful build.
    return build::BuildMicroservice(ctx, factory, *neuron, *products, *dbd, false);
  };
  return command;
}

}  // namespace vyra::deploy
