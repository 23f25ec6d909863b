/*
 * Builds a microservice or a product on the platform from tagged commits of two repositories.
 * NewCmdBuild parses the argument and sends a microservice to BuildMicroservice, which calls
 * RunBuild, and a product to BuildProduct, which calls RunBuildProduct. RunBuild makes its checks,
 * tags the build and definitions repositories, sends both commits with the Dockerfile folders and
 * follows the operation to its end. The kind of error that comes back tells the callers what to
 * offer next: the define flow for a missing definition, or fetching the product for a missing
 * repository.
 */
#include "cmd/build/build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "auth/jwt.h"
#include "cmd/define/define.h"
#include "cmd/get/get.h"
#include "console/prompt.h"
#include "console/spinner.h"
#include "git/version.h"
#include "gomod/go_mod.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/random_id.h"
#include "util/text.h"

namespace vyra::build {
namespace {

namespace dbd_v1 = platform::dbd_v1;
namespace products_v1 = platform::products_v1;

constexpr int kRed = 31;

// Walks the folder open at `fd` (taken over), adding the location of every
// Dockerfile under `location`. Entries are read through descriptors, so the
// walk costs one open per folder and no path look-ups.
void WalkForDockerfiles(int fd, const std::string& location, std::vector<std::string>& found) {
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours and is
  // closed here. Either way the caller must not use it again.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  // The whole folder is read before it is walked, since readdir gives no fixed order and the
  // entries have to be sorted. Names are copied, as the next readdir may overwrite the entry.
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some filesystems do not fill in d_type, so the kind is looked up. The link itself is
    // examined, not its target, so a link is no folder in either case.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (fstatat(dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(status.st_mode);
    }
    entries.push_back({name, is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Files and folders share one sorted list, so a subfolder can come before its parent:
  // App/Dockerfile beside Dockerfile gives "./App" and then ".", as 'A' sorts before 'D'.
  for (const Entry& entry : entries) {
    if (!entry.is_dir) {
      if (entry.name == "Dockerfile") found.push_back(location);
      continue;
    }
    int child =
        openat(dirfd(dir), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    // The child descriptor now belongs to the call. This folder stays open meanwhile, so the walk
    // holds one descriptor per level of depth.
    WalkForDockerfiles(child, location + "/" + entry.name, found);
  }
  closedir(dir);
}

// Asks whether to fetch the product whose repository is missing, and fetches
// it on "y". The build is not retried.
Error OfferGetProduct(const Context& ctx, cmdutil::Factory& factory,
                      const std::shared_ptr<platform::ProductsClient>& products,
                      const resource::Product& product) {
  console::Console& console = *factory.console;
  console.Warning().Println(
      "The product does not exist locally, first get the product before build.");
  auto answer = console::AskUserString(
      console, "Would you like to get the `" + product.GetId() + "` product locally? (y|n): ",
      console::kYesNoPattern);
  // With no answer to be had, saying "selected 'n'" would be untrue.
  if (!answer) return answer.error();
  if (*answer != "y") {
    console.Warning().Print("selected 'n', aborting operation.");
    return {};
  }
  get::GetOptions options = get::NewGetOptions(factory, products);
  options.product = product;
  // This result takes the place of the build's error: once the product is fetched the caller sees
  // success, though nothing was built.
  return get::RunGetProduct(ctx, options);
}

}  // namespace

Error BuildMicroservice(const Context& ctx, cmdutil::Factory& factory,
                        const resource::Neuron& neuron,
                        const std::shared_ptr<platform::ProductsClient>& products,
                        const std::shared_ptr<platform::DbdClient>& dbd, bool offer_get_product) {
  BuildOptions options;
  options.cfg = factory.config;
  options.neuron = neuron;
  options.products_client = products;
  options.dbd_client = dbd;
  options.console = factory.console;
  options.repo_access = cmdutil::RepoAccessFrom(factory);
  options.cloud_console_url = factory.endpoints.cloud_console_url;
  Error built = RunBuild(ctx, options);
  // An Error is true when it holds a failure, the reverse of a Result, so this is the success
  // path. The error kinds below choose what happens next.
  if (!built) return built;
  // RunBuild sets this kind when the platform has no protocol buffer for the microservice. The
  // define flow's result then replaces the build's.
  if (built.Is(ErrorKind::kNoDefinition)) {
    auto proto = resource::NewProtoArg(factory.workspace, neuron.Path());
    if (!proto) return proto.error();
    define::DefineOptions define_options = define::NewDefineOptions(factory);
    define_options.products_client = products;
    define_options.dbd_client = dbd;
    define_options.proto = *proto;
    return define::RunDefine(ctx, define_options);
  }
  if (offer_get_product && built.Is(ErrorKind::kRepositoryMissing)) {
    return OfferGetProduct(ctx, factory, products, neuron.GetProduct());
  }
  return built;
}

namespace {

Error BuildProduct(const Context& ctx, cmdutil::Factory& factory, const resource::PathRdr& parsed,
                   const std::shared_ptr<platform::ProductsClient>& products, bool async) {
  auto product = resource::NewProductArg(factory.workspace, parsed.Path());
  if (!product) return product.error();
  BuildProductOptions options;
  options.cfg = factory.config;
  options.product = *product;
  options.products_client = products;
  // A bare pointer to the client that products_client keeps alive for as long as the options
  // exist.
  options.ops_client = products.get();
  options.console = factory.console;
  options.repo_access = cmdutil::RepoAccessFrom(factory);
  options.async = async;
  Error built = RunBuildProduct(ctx, options);
  if (built.Is(ErrorKind::kRepositoryMissing)) {
    return OfferGetProduct(ctx, factory, products, *product);
  }
  return built;
}

}  // namespace

std::vector<std::string> DockerfileLocations(const std::string& dir) {
  std::vector<std::string> found;
  // A folder that cannot be opened gives an empty list, not an error. Starting from "." makes a
  // folder two levels down come out as "./sub/dir".
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) WalkForDockerfiles(fd, ".", found);
  return found;
}

Result<std::vector<std::string>> findNeuronDockerFilePaths(const resource::Neuron& neuron) {
  return DockerfileLocations(neuron.GetDir("build"));
}

Result<std::string> NextNeuronVersion(const std::vector<std::string>& listed,
                                      const std::string& dashed_id) {
  // Only the first entry counts, so the caller must keep the order the platform listed. A first
  // entry of 1.4.2 gives 1.4.3, whatever follows it; one that is no valid version ends in an
  // error.
  if (!listed.empty()) {
    auto version = git::ValidateVersion(listed.front());
    if (!version) return version.error();
    if (Error error = version->Bump("patch")) return error;
    return version->String();
  }
  // resources-users-v12 -> 12.0.0
  std::string major = dashed_id.substr(dashed_id.rfind('-') + 1);
  // Drops the first character, the "v". std::min covers an identifier ending in "-": its last
  // piece is empty, and substr(1) would throw. Without any "-", rfind gives npos and adding 1
  // wraps to 0, so the whole identifier is taken as the last piece.
  return major.substr(std::min<std::size_t>(1, major.size())) + ".0.0";
}

// The order matters: definition, product, sign-in, both repositories, go.mod and version are dealt
// with before the first tag is made, so a failure in any of them comes before this run has tagged
// anything. `options.neuron` and the console have to be set.
Error RunBuild(const Context& ctx, const BuildOptions& options) {
  console::Console& console = *options.console;
  const resource::Neuron& neuron = *options.neuron;
  const std::string org = neuron.GetOrg().GetId();
  const std::string product_id = neuron.GetProduct().GetId();
  const std::string dotted_id = neuron.GetId(".");
  const std::string dashed_id = neuron.GetId("-");
  const resource::Proto proto = neuron.GetProto();
  const std::string build_dir = neuron.GetProduct().GetDir("build");
  const std::string define_dir = neuron.GetOrg().GetDir("define");
  const std::string neuron_dir = neuron.GetDir("build");

  console::Spinner spinner(console);
  spinner.Start("Initialising build for " + org + "." + product_id + "." + dotted_id);
  // Declared after the spinner it was given, so on every return below it is destroyed first, while
  // the spinner still exists.
  console::FailMarkOnExit fail_mark(spinner);

  console.DebugPrinter().Println("GetProtocolBuffer");
  products_v1::GetProtocolBufferRequest definition;
  definition.set_name(proto.GetName());
  definition.mutable_read_mask()->add_paths("name");
  if (auto found = options.products_client->GetProtocolBuffer(ctx, definition); !found) {
    spinner.FailMark();
    // Not found becomes kNoDefinition so that BuildMicroservice can start the define flow; any
    // other error goes back unchanged.
    if (found.error().code() == StatusCode::kNotFound) {
      console.Warning().Printfln("No definition exists for {}.", neuron.GetName());
      return Errorf(ErrorKind::kNoDefinition, "protocol buffer not found");
    }
    return found.error();
  }
  console.DebugPrinter().Print("GetProtocolBuffer success");

  products_v1::GetProductRequest product_request;
  product_request.set_name(neuron.GetProduct().GetName());
  product_request.mutable_read_mask()->add_paths("name");
  product_request.mutable_read_mask()->add_paths("google_project_id");
  auto product = options.products_client->GetProduct(ctx, product_request);
  if (!product) return product.error();

  spinner.UpdateText("Verifying build parameters");
  auto email = auth::SignedInEmail(*options.cfg);
  if (!email) return email.error();

  console.DebugPrinter().Println("Validating build repos...");
  // The build repository belongs to the product, the definitions repository to the whole org,
  // hence the different names passed to the two checks.
  git::Config build_repo = cmdutil::RepoHandle(options.repo_access, build_dir, *email);
  if (Error error =
          cmdutil::CheckRepository(ctx, build_repo, org + "." + product_id, spinner, console)) {
    return error;
  }
  console.DebugPrinter().Println("Validating define repos...");
  git::Config define_repo = cmdutil::RepoHandle(options.repo_access, define_dir, *email);
  if (Error error = cmdutil::CheckRepository(ctx, define_repo, org, spinner, console)) {
    return error;
  }

  console.DebugPrinter().Println("Checking go mod...");
  // A replace entry can point at a local folder that a build from the tagged commit would not
  // find. When ParseGoMod gives no value the check is passed over and the build goes on.
  if (auto go_mod = ParseGoMod(neuron_dir); go_mod && !go_mod->replace.empty()) {
    spinner.FailMark();
    console.Hint().Printf(
        "When building a new Microservice, `replace` entries are not allowed in your go.mod "
        "({}/go.mod) file\nPlease remove / comment out the following before running `vyra build "
        "{}.{}.{}`\n",
        neuron_dir, org, product_id, dotted_id);
    for (const GoModReplace& replace : go_mod->replace) {
      console.Hint().Printf(" {} {} 👉 {}\n", console.Paint("●", kRed), replace.old_path,
                            replace.new_path);
    }
    return Errorf("`replace` entries are not allowed in your go.mod ({}/go.mod) file", neuron_dir);
  }

  products_v1::ListNeuronVersionsRequest list;
  list.set_parent(neuron.GetName());
  list.mutable_read_mask()->add_paths("name");
  list.mutable_read_mask()->add_paths("version");
  auto versions = options.products_client->ListNeuronVersions(ctx, list);
  if (!versions) {
    spinner.Stop();
    return versions.error();
  }
  std::vector<std::string> listed;
  for (const auto& version : versions->neuron_versions()) listed.push_back(version.version());
  auto new_version = NextNeuronVersion(listed, dashed_id);
  if (!new_version) {
    spinner.Stop();
    return new_version.error();
  }

  git::CommitConfig tag;
  // With no version listed, play.me.resources-users-v1 gets "play.me.resources-users-v1.1.0.0."
  // and a random id. The id makes two builds of the same version unlikely to share a tag.
  tag.tag =
      fmt::format("{}.{}.{}.{}.{}", org, product_id, dashed_id, *new_version, GenerateRandomId(7));
  cmdutil::WarnUncommitted(ctx, build_repo, neuron_dir, true, console);
  auto commit_sha = build_repo.CommitRepo(ctx, tag);
  // Tested ahead of the general failure because the user may try once more after this one. The
  // spinner is stopped for the question and started again with the same text on "y".
  if (!commit_sha && commit_sha.error().code() == StatusCode::kAlreadyExists) {
    spinner.Stop();
    console.Warning().Printfln("Version already exists: {}", commit_sha.error().Text());
    auto answer = console::AskUserString(
        console,
        "Would you like to bump the version and continue? (y|n): ", console::kYesNoPattern);
    if (!answer) {
      spinner.Fail(spinner.Text());
      return answer.error();
    }
    if (*answer != "y") {
      console.Warning().Println("Aborting operation");
      return {};
    }
    spinner.Start(spinner.Text());
    tag.tag = fmt::format("{}.{}.{}.{}", org, product_id, dashed_id, *new_version);
    // Overwrites the first result, so everything below uses this commit. A second "already exists"
    // is not asked about again but returned as an error.
    commit_sha = build_repo.CommitRepo(ctx, tag);
    if (!commit_sha) {
      spinner.FailMark();
      if (commit_sha.error().Is(ErrorKind::kBehindRemote)) {
        cmdutil::PrintPullHint(console, build_dir);
      }
      return commit_sha.error();
    }
  } else if (!commit_sha) {
    spinner.FailMark();
    return cmdutil::ExplainTagFailure(commit_sha.error(), build_dir, console);
  }

  // Takes the same `tag`, as the retry may have changed it, so both repositories carry one name
  // for this build.
  auto proto_commit_sha = define_repo.CommitRepo(ctx, tag);
  if (!proto_commit_sha) {
    spinner.FailMark();
    return cmdutil::ExplainTagFailure(proto_commit_sha.error(), define_dir, console);
  }
  cmdutil::AnnouncePushedTag(console, tag.tag, "the build and definitions repositories");

  auto dockerfiles = findNeuronDockerFilePaths(neuron);
  if (!dockerfiles) return dockerfiles.error();
  console.Info().Print("Found " + std::to_string(dockerfiles->size()) +
                       " Dockerfile(s) in the directory.\nVyra Build will now build a separate "
                       "Docker Image for each Dockerfile.\n");

  spinner.UpdateText("Starting build");
  console.Hint().Printf("Your build logs can be seen at: {}/cloud-build/builds?project={}\n",
                        options.cloud_console_url, PrintablePeerText(product->google_project_id()));

  // The two commits fix the code and the definitions to build from. The Dockerfile folders are
  // relative to the microservice's build folder, "." being that folder itself.
  dbd_v1::RunBuildRequest request;
  request.set_proto_package(proto.GetPackage());
  request.set_commit_sha(*commit_sha);
  request.set_proto_commit_sha(*proto_commit_sha);
  for (const std::string& location : *dockerfiles) request.add_dockerfile_paths(location);
  auto started = options.dbd_client->RunBuild(ctx, request);
  if (!started) return started.error();

  // Declared outside the wait because the callback writes to it by reference. It keeps the latest
  // progress text for the success mark and stays empty if no progress arrives.
  std::string last_message;
  auto finished = platform::WaitOperation(
      ctx, *started, *options.dbd_client,
      platform::ReadProgress<dbd_v1::RunBuildMetadata>(
          "build",
          [&spinner, &last_message](const dbd_v1::RunBuildMetadata& progress) {
            last_message = PrintablePeerText(progress.message());
            spinner.UpdateText(last_message);
          }),
      options.timing);
  if (!finished) {
    spinner.Stop();
    // Cancelling ends only the waiting here, so the error gets a hint with the link to the logs of
    // the build that goes on.
    if (finished.error().IsCancelled()) {
      return finished.error().WithHint(
          fmt::format("The build goes on on the platform; its logs can be seen at: "
                      "{}/cloud-build/builds?project={}",
                      options.cloud_console_url, PrintablePeerText(product->google_project_id())));
    }
    return finished.error();
  }
  dbd_v1::RunBuildResponse response;
  if (Error unreadable = platform::ReadAnswer(*finished, response, "build")) {
    spinner.Stop();
    return unreadable;
  }
  spinner.Success(last_message);
  return {};
}

cmdutil::Command NewCmdBuild(cmdutil::Factory& factory) {
  struct Switches {
    bool async = false;
    bool gen = false;
  };
  // The flag entries hold bare pointers into this, while the hook and run share ownership, which
  // keeps it alive after this function returns.
  auto switches = std::make_shared<Switches>();

  cmdutil::Command command;
  command.use = "build [<microservice>|<package>]";
  command.short_help = "Builds the specified artifact";
  command.long_help =
      "This commands is associated with the BUILD step. If any implementation exists, it will "
      "build\n"
      "the artifacts, if not it prompts the user to create the scaffolding for implementation.";
  command.example = "$ vyra build play.me.resources-users-v1";
  command.args = cmdutil::ArgsRule::AtMost(1);
  // --gen, and --async for a microservice, are accepted for the scripts that
  // pass them; the build is the same with or without them.
  command.flags = {
      {"async", "a", "Run the command in async mode.", &switches->async},
      {"gen", "", "Generate boilerplate code locally, based on definitions", &switches->gen},
  };
  command.before_hooks = [&factory, switches](const std::vector<std::string>& args) {
    console::Console& console = *factory.console;
    if (switches->gen) cmdutil::WarnIgnoredFlag(console, "--gen");
    if (!switches->async) return;
    // The run builds the argument, or the default microservice without one.
    auto parsed = resource::ParsePath(args.empty() ? factory.config->DefaultNeuron() : args[0]);
    // A failed parse is passed over in silence, because run reads the argument again and returns
    // the error. A product gets no warning, as --async is handed on to its build.
    if (parsed && parsed->Type() == resource::ResourceType::kNeuron) {
      cmdutil::WarnIgnoredFlag(console, "--async", "a microservice build");
    }
  };
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  command.run = [&factory, switches](const Context& ctx, const std::vector<std::string>& args) {
    auto parsed = cmdutil::ArgumentOrDefault(*factory.config, *factory.console, args);
    if (!parsed) return parsed.error();
    // Opened after the argument is parsed, so a mistyped one is told before any client is opened.
    auto products = cmdutil::OpenClient(factory.products_client);
    if (!products) return products.error();
    auto dbd = cmdutil::OpenClient(factory.dbd_client);
    if (!dbd) return dbd.error();

    switch (parsed->Type()) {
      case resource::ResourceType::kNeuron: {
        auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
        if (!neuron) return neuron.error();
        return BuildMicroservice(ctx, factory, *neuron, *products, *dbd, true);
      }
      case resource::ResourceType::kProduct:
        return BuildProduct(ctx, factory, *parsed, *products, switches->async);
      default:
        return Errorf("expected a product or microservice but got: {}", parsed->TypeName());
    }
  };
  command.subcommands.push_back(NewCmdDocs(factory));
  return command;
}

}  // namespace vyra::build
