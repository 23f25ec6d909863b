/*
 * Fetches starter files for one microservice from the platform and writes them into the workspace.
 * NewCmdAdd turns the argument into a proto package and fills AddOptions; RunAddCmd then finds a
 * kickstarter by its flag name or through the menu and calls it. Each kickstarter builds a request
 * from that package and hands the platform's answer, failed or not, to WriteKickstarter, which
 * does the checking, asking and writing. The menu labels tie the two tables together: a label in
 * KickstarterNames has to be a key of AddKickstarterMap, letter for letter.
 */
#include "cmd/add/add.h"

#include <utility>

#include "cmdutil/template_files.h"
#include "console/prompt.h"
#include "console/select.h"
#include "files/writer.h"
#include "platform/clients.h"
#include "resource/path.h"
#include "resource/workspace.h"
#include "util/file_text.h"
#include "util/text.h"

namespace vyra::add {
namespace {

namespace templates_v1 = platform::templates_v1;

// Decides only the last argument of PrintCommitHint. The writer is set up without looking at it,
// so both values allow the same two target folders.
enum class Where { kProtoDirectory, kDirectory };

// Writes the files into the microservice's folders (its definition's and
// its code's), lists them and says what to do next. Every file is checked
// before the first is written, so an answer holding one file that would land
// anywhere else writes nothing. `lenient`: a file that cannot be written is a
// warning and one without content is passed over, as the server kickstarter
// wants.
Error WriteKickstarter(const Result<templates_v1::Template>& answer, const AddOptions& options,
                       Where where, bool lenient = false) {
  // Callers pass the client's answer in unchecked, so a failed request ends here, before anything
  // is asked or written.
  if (!answer) return answer.error();
  console::Console& console = *options.console;
  const files::WriteConfig writer = cmdutil::ReceivedFilesWriter(
      options.root_dir, {options.proto->GetDir("define"), options.proto->GetDir("build")});
  // Check, ask, write: three passes over the same list, in that order. Joining the first with the
  // last would let early files reach the disk before a later one is refused.
  for (const auto& file : answer->files()) {
    if (lenient && file.content().empty()) continue;
    if (Error refused = writer.Check(cmdutil::TemplateFile(file))) return refused;
  }
  // Files the builder may have edited since they were added are replaced
  // only when the builder says so, and then all together or none.
  std::string replaced;
  for (const auto& file : answer->files()) {
    if (lenient && file.content().empty()) continue;
    auto differs = writer.ReplacesOther(cmdutil::TemplateFile(file));
    if (!differs) return differs.error();
    // The path comes from the platform's answer, so it is made printable before it reaches the
    // terminal. The leading line break puts each path on its own line below the warning.
    if (*differs) replaced += "\n" + PrintablePeerText(cmdutil::ShownPath(file));
  }
  if (!replaced.empty()) {
    console.Warning().Println("These files have changed and the kickstarter would replace them:" +
                              replaced);
    auto replace = console::AskUserString(console, "Replace them? (y|n): ", console::kYesNoPattern);
    if (!replace) return replace.error();
    // Declining is a normal end, not a failure: the caller gets an empty Error, and no commit hint
    // is printed.
    if (*replace != "y") {
      console.Info().Println("Nothing was changed: no files were written.");
      return {};
    }
  }
  for (const auto& file : answer->files()) {
    // An Error tests true when it holds a failure. In strict mode the first one ends the loop, so
    // later files are not tried and no hint follows; in lenient mode the loop goes on with the
    // next file.
    if (Error error = writer.Write(cmdutil::TemplateFile(file))) {
      if (!lenient) return error;
      // kNoData is the one failure that gets no warning. This loop, unlike the two above, does not
      // skip files without content itself.
      if (!error.Is(ErrorKind::kNoData)) console.Warning().Println(error.Text());
      continue;
    }
    cmdutil::PrintWrittenFile(console, file);
  }
  cmdutil::PrintCommitHint(console, options.proto->GetPackage(), where == Where::kProtoDirectory);
  return {};
}

// A choice among `labels`; its index.
Result<std::size_t> Choose(const AddOptions& options, const std::string& question,
                           std::vector<std::string> labels) {
  // The index counts from 0 in the order of `labels`, and callers compare it with fixed numbers,
  // so reordering a list means changing the test that follows it. The longest list passed is the
  // main menu with eight labels, under the 15 rows set here.
  console::SelectOptions select;
  select.question = question;
  select.options = std::move(labels);
  select.max_rows = 15;
  return console::SelectOne(*options.console, select);
}

Error RunAddProto(const Context& ctx, const AddOptions& options) {
  templates_v1::GenerateProtoKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  return WriteKickstarter(options.templates_client->GenerateProtoKickstarter(ctx, request), options,
                          Where::kProtoDirectory);
}

// The one kickstarter that writes leniently, and the one that may send a local file: for Go, the
// methods.go in the build folder goes along with the request. Index 0 is Go; the other choice is
// Python.
Error runAddServer(const Context& ctx, const AddOptions& options) {
  auto language = Choose(options, "Select a programming language:", {"Go", "Python"});
  if (!language) return language.error();
  templates_v1::GenerateServerKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  if (*language == 0) {
    request.set_programming_language(templates_v1::GenerateServerKickstarterRequest::GOLANG);
    // The methods already written, so the kickstarter is made around them.
    const std::string dir = options.proto->GetDir("build");
    // The file came with a clone: a link or a huge file is not sent.
    auto methods = ReadFileToSend(options.root_dir, dir + "/methods.go");
    // A file that cannot be read does not stop the run. After this warning the test below fails
    // too, so the request goes out without existing methods.
    if (!methods) {
      options.console->Warning().Printfln("No existing methods sent: {}/methods.go was skipped, {}",
                                          dir, methods.error().Text());
    }
    // The order of the tests matters: the content may be looked at only when the read succeeded.
    // An empty file counts as none and leaves the field unset.
    if (methods && !methods->content.empty()) {
      request.set_existing_methods(std::move(methods->content));
    } else {
      options.console->DebugPrinter().Printfln("No methods.go file found in {}", dir);
      options.console->Info().Println("Generating new kickstarter files");
    }
  } else {
    request.set_programming_language(templates_v1::GenerateServerKickstarterRequest::PYTHON);
  }
  return WriteKickstarter(options.templates_client->GenerateServerKickstarter(ctx, request),
                          options, Where::kDirectory, true);
}

Error runAddClient(const Context& ctx, const AddOptions& options) {
  auto language = Choose(options, "Select a programming language:", {"Go", "Python"});
  if (!language) return language.error();
  templates_v1::GenerateClientKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  request.set_programming_language(*language == 0
                                       ? templates_v1::GenerateClientKickstarterRequest::GOLANG
                                       : templates_v1::GenerateClientKickstarterRequest::PYTHON);
  return WriteKickstarter(options.templates_client->GenerateClientKickstarter(ctx, request),
                          options, Where::kDirectory);
}

// Both lists hold a single label, so the answers are only tested for failure and the request names
// Go and Vue outright. A second label in either list would need its index read here.
Error runAddConsole(const Context& ctx, const AddOptions& options) {
  auto backend = Choose(options, "Select a backend programming language:", {"Go"});
  if (!backend) return backend.error();
  auto frontend = Choose(options, "Select a frontend framework:", {"Vue 3 with Typescript"});
  if (!frontend) return frontend.error();
  templates_v1::GenerateConsoleKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  request.set_backend_programming_language(templates_v1::GenerateConsoleKickstarterRequest::GOLANG);
  request.set_frontend_framework(templates_v1::GenerateConsoleKickstarterRequest::VUE);
  return WriteKickstarter(options.templates_client->GenerateConsoleKickstarter(ctx, request),
                          options, Where::kDirectory);
}

Error runAddScriptJob(const Context& ctx, const AddOptions& options) {
  auto language = Choose(options, "Select a programming language:", {"R", "Python"});
  if (!language) return language.error();
  templates_v1::GenerateScriptJobKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  // Index 0 is R here, where the server and client lists have Go, so this mapping cannot be copied
  // between them.
  request.set_programming_language(
      *language == 0 ? templates_v1::GenerateScriptJobKickstarterRequest::R_PROJECT
                     : templates_v1::GenerateScriptJobKickstarterRequest::PYTHON);
  return WriteKickstarter(options.templates_client->GenerateScriptJobKickstarter(ctx, request),
                          options, Where::kDirectory);
}

// Nothing is asked: the package and the dashboard domain from the options make up the whole
// request. RunAddStreamlit does the same with its own request type.
Error runAddRShiny(const Context& ctx, const AddOptions& options) {
  templates_v1::GenerateRShinyKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  request.set_dashboard_domain_uri(options.dashboard_domain);
  return WriteKickstarter(options.templates_client->GenerateRShinyKickstarter(ctx, request),
                          options, Where::kProtoDirectory);
}

Error runAddStreamlit(const Context& ctx, const AddOptions& options) {
  templates_v1::GenerateStreamlitKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  request.set_dashboard_domain_uri(options.dashboard_domain);
  return WriteKickstarter(options.templates_client->GenerateStreamlitKickstarter(ctx, request),
                          options, Where::kProtoDirectory);
}

Error runAddExcel(const Context& ctx, const AddOptions& options) {
  templates_v1::GenerateExcelKickstarterRequest request;
  request.set_proto_package(options.proto->GetPackage());
  return WriteKickstarter(options.templates_client->GenerateExcelKickstarter(ctx, request), options,
                          Where::kProtoDirectory);
}

}  // namespace

// Built on first use and kept until the program ends, so the pointers that KickstarterNamed and
// RunAddCmd take to its values stay valid.
const std::map<std::string, Kickstarter>& AddKickstarterMap() {
  // The menu follows the byte order of these keys, which is why they start with a number. This
  // works for single digits: a key starting "10." would sort after "1." but before "2.", since '1'
  // is lower than '2'.
  static const std::map<std::string, Kickstarter> kMap = {
      {"1. Proto kickstarter", RunAddProto},
      {"2. Server kickstarter", runAddServer},
      {"3. Client kickstarter", runAddClient},
      {"4. Console kickstarter (Preview)", runAddConsole},
      {"5. Script jobs kickstarter (Alpha)", runAddScriptJob},
      {"6. RShiny kickstarter (Coming soon)", runAddRShiny},
      {"7. Streamlit kickstarter (Coming soon)", runAddStreamlit},
      {"8. Excel kickstarter (Coming soon)", runAddExcel},
  };
  return kMap;
}

// A vector keeps this order in the help and error texts. Each label is looked up in
// AddKickstarterMap with at(), which throws std::out_of_range when the spellings differ, so a
// label has to be changed in both tables.
const std::vector<std::pair<std::string, std::string>>& KickstarterNames() {
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"proto", "1. Proto kickstarter"},
      {"server", "2. Server kickstarter"},
      {"client", "3. Client kickstarter"},
      {"console", "4. Console kickstarter (Preview)"},
      {"script-job", "5. Script jobs kickstarter (Alpha)"},
      {"rshiny", "6. RShiny kickstarter (Coming soon)"},
      {"streamlit", "7. Streamlit kickstarter (Coming soon)"},
      {"excel", "8. Excel kickstarter (Coming soon)"},
  };
  return kNames;
}

namespace {

// The kickstarter --kickstarter names; an unknown name is an invalid-argument
// error listing the known ones.
Result<const Kickstarter*> KickstarterNamed(const std::string& wanted) {
  std::string known;
  for (const auto& [name, label] : KickstarterNames()) {
    // Returns on the first match, so `known` is complete only when nothing matched, the one case
    // that uses it. The pointer leads into the static map and must not be freed.
    if (name == wanted) return &AddKickstarterMap().at(label);
    known += (known.empty() ? "" : ", ") + name;
  }
  return StatusErrorf(StatusCode::kInvalidArgument, "unknown kickstarter \"{}\": known are {}",
                      PrintablePeerText(wanted), known);
}

}  // namespace

Error RunAddCmd(const Context& ctx, const AddOptions& options) {
  if (!options.kickstarter.empty()) {
    auto named = KickstarterNamed(options.kickstarter);
    if (!named) return named.error();
    return (**named)(ctx, options);
  }
  std::vector<std::string> labels;
  std::vector<const Kickstarter*> kickstarters;
  // A map iterates in byte order of its keys: the numbered order.
  for (const auto& [label, kickstarter] : AddKickstarterMap()) {
    // The two vectors grow together, so the index of the label picked is also the index of the
    // function to run.
    labels.push_back(label);
    kickstarters.push_back(&kickstarter);
  }
  auto chosen = Choose(options, "Select the kickstarter to add:", labels);
  if (!chosen) return chosen.error();
  return (*kickstarters[*chosen])(ctx, options);
}

cmdutil::Command NewCmdAdd(cmdutil::Factory& factory) {
  cmdutil::Command command;
  command.use = "add [<microservice>|<package>]";
  command.short_help =
      "Add building blocks for kickstarting the build process for a specific microservice.";
  command.example = "$ vyra add play\n$ vyra get play.me";
  command.args = cmdutil::ArgsRule::Exactly(1);
  command.hidden = factory.lite;
  // The flag entry holds a bare pointer to this string, while run holds the shared_ptr that keeps
  // it alive after this function returns.
  auto kickstarter = std::make_shared<std::string>();
  std::string names;
  for (const auto& [name, label] : KickstarterNames()) names += (names.empty() ? "" : ", ") + name;
  command.flags = {
      {"kickstarter", "", "Add this kickstarter without asking which (" + names + ")", nullptr,
       kickstarter.get()},
  };
  command.complete_args = [&factory](const std::vector<std::string>&) {
    return resource::ListWorkspaceResources(factory.workspace.root_dir, true, true);
  };
  command.run = [&factory, kickstarter](const Context& ctx,
                                        const std::vector<std::string>& args) -> Error {
    auto parsed = resource::ParsePath(args.front());
    if (!parsed) return parsed.error();
    AddOptions options;
    // A package and a microservice both end up as options.proto, the latter through its neuron.
    // Any other type is turned away, which is what lets the kickstarters dereference options.proto
    // without a check.
    if (parsed->Type() == resource::ResourceType::kProto) {
      auto proto = resource::NewProtoArg(factory.workspace, parsed->Path());
      if (!proto) return Errorf("failed to create new proto namer: {}", proto.error().Text());
      options.proto = *proto;
    } else if (parsed->Type() == resource::ResourceType::kNeuron) {
      auto neuron = resource::NewNeuronArg(factory.workspace, parsed->Path());
      if (!neuron) return Errorf("failed to create new namer: {}", neuron.error().Text());
      options.proto = neuron->GetProto();
    } else {
      // Doubled braces print as single ones, so the text shows {org}; the lone pair takes the
      // parsed path.
      return StatusErrorf(StatusCode::kInvalidArgument,
                          "argument ({}) is not of the right format: "
                          "{{org}}.{{product}}.(resources|services).{{microservice}}.{{version}} "
                          "| {{protoPackage}}",
                          parsed->Path());
    }
    // A mistyped name is told before any connection is made.
    if (!kickstarter->empty()) {
      // Only the error is used here; RunAddCmd looks the name up again to get the function. An
      // empty flag is passed over, as it means the menu.
      if (auto named = KickstarterNamed(*kickstarter); !named) return named.error();
    }
    auto templates = cmdutil::OpenClient(factory.templates_client, cmdutil::Unreachable::kOs);
    if (!templates) return templates.error();
    auto dbd = cmdutil::OpenClient(factory.dbd_client, cmdutil::Unreachable::kCause);
    if (!dbd) return dbd.error();
    auto products = cmdutil::OpenClient(factory.products_client, cmdutil::Unreachable::kCause);
    if (!products) return products.error();
    options.cfg = factory.config;
    options.templates_client = *templates;
    options.dbd_client = *dbd;
    options.products_client = *products;
    options.console = factory.console;
    options.root_dir = factory.workspace.root_dir;
    options.dashboard_domain = factory.endpoints.dashboard_domain;
    options.kickstarter = *kickstarter;
    return RunAddCmd(ctx, options);
  };
  return command;
}

}  // namespace vyra::add
