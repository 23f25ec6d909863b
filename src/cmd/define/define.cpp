/*
 * Creates or releases a package of Protocol Buffers definitions. RunDefine asks the platform
 * whether the package exists, tags the local definitions repository, and sends the resulting
 * commit to the platform, whose long-running operation it follows to the end. The answer decides
 * the finish: an initial definition brings template files, which WriteTemplate puts on disk, while
 * a release needs nothing more locally. The commit has to come before the request, because the
 * request carries its sha. NewCmdDefine turns the command line into the options RunDefine works
 * from.
 */
#include "cmd/define/define.h"

#include "auth/jwt.h"
#include "cmdutil/template_files.h"
#include "console/prompt.h"
#include "console/spinner.h"
#include "files/writer.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/random_id.h"
#include "util/text.h"

namespace vyra::define {
namespace {

namespace dbd_v1 = platform::dbd_v1;
namespace products_v1 = platform::products_v1;
namespace templates_v1 = platform::templates_v1;

// Writes a new definition's files into its folder in the definitions
// repository. Every file is checked before the first is written, so a
// response holding one file that would land anywhere else writes nothing.
Error WriteTemplate(const templates_v1::Template& proto_template, const DefineOptions& options) {
  console::Console& console = *options.console;
  const files::WriteConfig writer =
      cmdutil::ReceivedFilesWriter(options.root_dir, {options.proto->GetDir("define")});
  for (const auto& file : proto_template.files()) {
    if (Error refused = writer.Check(cmdutil::TemplateFile(file))) return refused;
  }
  // The first pass settles where files may go, not whether writing succeeds. If the third of three
  // files fails here, the first two stay on disk.
  for (const auto& file : proto_template.files()) {
    if (Error error = writer.Write(cmdutil::TemplateFile(file))) return error;
    // Printed after each write, so the list matches what is on disk even when a later file fails.
    cmdutil::PrintWrittenFile(console, file);
  }
  return {};
}

}  // namespace

DefineOptions NewDefineOptions(cmdutil::Factory& factory) {
  DefineOptions options;
  options.cfg = factory.config;
  options.console = factory.console;
  options.root_dir = factory.workspace.root_dir;
  options.repo_access = cmdutil::RepoAccessFrom(factory);
  return options;
}

// The console, the proto, the settings and both clients must be set: they are dereferenced without
// a check. NewDefineOptions fills in just some of them.
Error RunDefine(const Context& ctx, const DefineOptions& options) {
  console::Console& console = *options.console;
  const resource::Proto& proto = *options.proto;
  const std::string package = proto.GetPackage();
  const std::string define_dir = proto.GetOrg().GetDir("define");

  products_v1::GetProtocolBufferRequest lookup;
  lookup.set_name("protocolBuffers/" + package);
  // Only the package's existence matters, so the name is the one field asked for.
  lookup.mutable_read_mask()->add_paths("name");
  auto existing = options.products_client->GetProtocolBuffer(ctx, lookup);
  if (!existing) {
    // Not found leads to the question; any other error ends the run, since it says nothing about
    // whether the package exists.
    if (existing.error().code() != StatusCode::kNotFound) return existing.error();
    auto answer = console::AskUserString(
        console, "Definition does not yet exist, would you like to create it? (y|n): ", "y|n");
    if (!answer) return answer.error();
    // A "n" leaves before the tag and the request, so nothing has changed, and the command ends
    // with success. After a "y" a new package takes the same path as an existing one.
    if (*answer == "n") {
      console.Info().Println("Exiting...");
      return {};
    }
  }

  // Started after the question, so that the spinner does not draw over the prompt.
  console::Spinner spinner(console);
  spinner.Start("Initialising define for " + package);

  auto email = auth::SignedInEmail(*options.cfg);
  if (!email) return email.error();

  git::Config repo = cmdutil::RepoHandle(options.repo_access, define_dir, *email);
  if (Error error = cmdutil::CheckRepository(ctx, repo, proto.GetOrg().GetId(), spinner, console)) {
    return error;
  }

  git::CommitConfig tag;
  // The repository is the organisation's, while the commit path is this package's own folder. The
  // warning about uncommitted work is given the same path, so both concern the same files.
  tag.commit_path = proto.GetDir("define");
  // A definition has no version number to count up here, so a random part tells repeated runs
  // apart. Package "play.me.services.hello.v1" gives that name, a dot and the random part.
  tag.tag = fmt::format("{}.{}", package, GenerateRandomId(7));
  // Has to come before CommitRepo, so that the user reads of uncommitted files ahead of the tag
  // and not after it.
  cmdutil::WarnUncommitted(ctx, repo, tag.commit_path, false, console);
  auto commit_sha = repo.CommitRepo(ctx, tag);
  if (!commit_sha) {
    spinner.FailMark();
    return cmdutil::ExplainTagFailure(commit_sha.error(), define_dir, console);
  }
  cmdutil::AnnouncePushedTag(console, tag.tag, "the definitions repository");

  dbd_v1::RunDefineRequest request;
  request.set_proto_package(package);
  request.set_commit_sha(*commit_sha);
  // Can be true for every request, because a package that was not found gets this far only after
  // the user agreed to create it.
  request.set_allow_new(true);
  request.set_force(options.force);
  auto started = options.dbd_client->RunDefine(ctx, request);
  if (!started) {
    spinner.FailMark();
    return started.error();
  }

  // Waits for the operation to end and shows its progress on the spinner. The callback holds the
  // spinner by reference, which works because the spinner outlives this call. The message comes
  // from the platform and passes through PrintablePeerText before it is shown.
  auto finished =
      platform::WaitOperation(ctx, *started, *options.dbd_client,
                              platform::ReadProgress<dbd_v1::RunDefineMetadata>(
                                  "define",
                                  [&spinner](const dbd_v1::RunDefineMetadata& progress) {
                                    spinner.UpdateText(PrintablePeerText(progress.message()));
                                  }),
                              options.timing);
  if (!finished) {
    spinner.FailMark();
    return finished.error();
  }

  dbd_v1::RunDefineResponse response;
  // The operation itself has finished by now. When its answer cannot be read, the spinner is
  // therefore just stopped, without a fail mark, and the error tells the rest.
  if (Error unreadable = platform::ReadAnswer(*finished, response, "define")) {
    spinner.Stop();
    return unreadable;
  }

  // The platform's answer decides between new and released, not the lookup at the start. A failure
  // while writing the files is returned although the definition already exists on the platform.
  if (response.has_initial_define_response()) {
    spinner.Success("Definitions created successfully!");
    if (Error error = WriteTemplate(response.initial_define_response().proto_template(), options)) {
      return error;
    }
    cmdutil::PrintCommitHint(console, package, true);
    return {};
  }

  spinner.Success("Definitions updated successfully!");
  console.Hint().Printfln("You can view the state of the artifacts at: {}",
                          proto.GetConsoleUri("build-artifacts"));
  return {};
}

cmdutil::Command NewCmdDefine(cmdutil::Factory& factory) {
  struct Switches {
    bool async = false;
    bool console = false;
    bool force = false;
  };
  // The flag table stores plain pointers into this object. The hook and the run handler share its
  // ownership, which keeps those pointers valid after this function returns.
  auto switches = std::make_shared<Switches>();

  cmdutil::Command command;
  command.use = "define [<microservice>|<package>]";
  command.short_help = "Create definitions or release existing ones";
  command.long_help =
      "Create or release definitions in the form of Protocol Buffers.\n"
      "If the definition being created does not yet exist, a new .proto file is created to be "
      "populated with the service definition.\n"
      "If the definition does exist, any updates or changes will be released and the client "
      "libraries will reflect these changes.";
  command.example =
      "$ vyra define {orgID}.{productID}.(resources|services).{microserviceID}.v{1-9}\n"
      "$ vyra define {package}.v{1-9}";
  command.args = cmdutil::ArgsRule::AtMost(1);
  // --async and --console are accepted for the scripts that pass them; the
  // define always waits for its operation and opens no browser.
  command.flags = {
      {"async", "a", "Run the command in async mode.", &switches->async},
      {"console", "", "Open the console at the location specified.", &switches->console},
      {"force", "f", "Override backwards compatability checks.", &switches->force},
  };
  command.before_hooks = [&factory, switches](const std::vector<std::string>&) {
    if (switches->async) cmdutil::WarnIgnoredFlag(*factory.console, "--async");
    if (switches->console) cmdutil::WarnIgnoredFlag(*factory.console, "--console");
  };
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  command.run = [&factory, switches](const Context& ctx, const std::vector<std::string>& args) {
    console::Console& console = *factory.console;
    auto parsed = cmdutil::ArgumentOrDefault(*factory.config, console, args);
    if (!parsed) return parsed.error();
    if (parsed->Type() != resource::ResourceType::kNeuron &&
        parsed->Type() != resource::ResourceType::kProto) {
      return StatusErrorf(StatusCode::kInvalidArgument,
                          "argument ({}) is not of the right format: "
                          "{{org}}.{{product}}.(resources|services).{{microservice}}.{{version}} "
                          "| {{protoPackage}}",
                          parsed->Path());
    }
    auto proto = resource::NewProtoArg(factory.workspace, parsed->Path());
    if (!proto) {
      // An argument of the wrong form is explained on the spot with a hint; errors of other kinds
      // go back as they are.
      if (!proto.error().Is(ErrorKind::kInvalidArgument)) return proto.error();
      console.Error().Println(proto.error().Text());
      console.Hint().Println(
          "Please check the argument and ensure it conforms to\n"
          "\t{org}.{product}.(resources|services).{microservice}.{version}");
      // Shown above with its hint; the run still fails.
      return proto.error().MarkReported();
    }
    // Reached once the argument has been accepted, so a wrong one is reported without opening a
    // client.
    DefineOptions options = NewDefineOptions(factory);
    // The cause stays out of the message, as the platform's own client does.
    auto products =
        cmdutil::OpenClient(factory.products_client, cmdutil::Unreachable::kClientConnection);
    if (!products) return products.error();
    auto dbd = cmdutil::OpenClient(factory.dbd_client, cmdutil::Unreachable::kClientConnection);
    if (!dbd) return dbd.error();
    options.products_client = *products;
    options.dbd_client = *dbd;
    options.proto = *proto;
    // Read when the command runs, since the flag gets its value after this command object was
    // built.
    options.force = switches->force;
    return RunDefine(ctx, options);
  };
  return command;
}

}  // namespace vyra::define
