/*
 * Gathers facts about the set-up into one ordered list, shows that list as aligned lines or as one
 * JSON object, and turns its first failed entry into the command's error. RunStatus collects the
 * local facts first, then the network ones, then the workspace. Both renderings and the returned
 * error ask FirstFailure for the same entry, so the order of the list decides which failure is
 * named and whose hint is shown. Warnings are displayed but leave the result a success.
 */
#include "cmd/status/status.h"

#include <unistd.h>

#include <algorithm>

#include "cmd/status/facts.h"
#include "console/console.h"
#include "util/text.h"

namespace vyra::status {
namespace {

// The colours of the success, warning and error printers' messages.
constexpr int kOkColour = 32;
constexpr int kWarnColour = 33;
constexpr int kFailColour = 91;

std::string ProgramPath() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. A failed
  // call gives -1 and ends as an empty string.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// A mark on a terminal, a word elsewhere, so that a log or a grep reads it.
std::string Mark(const console::Console& console, Verdict verdict) {
  if (!console.OutputIsTerminal()) {
    switch (verdict) {
      case Verdict::kOk:
        // Padded to four columns like the other words, so that the titles after it start in the
        // same place.
        return "ok  ";
      case Verdict::kWarn:
        return "warn";
      case Verdict::kFail:
        // Leaves the switch for the return after it, which also takes a value outside the
        // enumerators: an unknown verdict reads as a failure, not as a success.
        break;
    }
    return "FAIL";
  }
  switch (verdict) {
    case Verdict::kOk:
      return console.Paint("✓", kOkColour);
    case Verdict::kWarn:
      return console.Paint("!", kWarnColour);
    case Verdict::kFail:
      break;
  }
  return console.Paint("✗", kFailColour);
}

// The result points into `facts` itself, so it holds only while that vector lives and does not
// grow. Null means nothing failed; a warning does not count.
const Fact* FirstFailure(const std::vector<Fact>& facts) {
  auto found = std::find_if(facts.begin(), facts.end(),
                            [](const Fact& fact) { return fact.verdict == Verdict::kFail; });
  return found == facts.end() ? nullptr : &*found;
}

void PrintLines(console::Console& console, const std::vector<Fact>& facts) {
  // The longest title sets the column: with ASCII titles of 7 and 12 characters, the shorter one
  // is padded with five spaces.
  std::size_t width = 0;
  for (const Fact& fact : facts) width = std::max(width, fact.title.size());
  const Fact* first_failure = FirstFailure(facts);
  for (const Fact& fact : facts) {
    // Addresses, e-mail addresses, paths and peers' errors: none may move
    // the cursor or change the terminal.
    console.Write(fmt::format("{} {:<{}}  {}\n", Mark(console, fact.verdict), fact.title, width,
                              PrintablePeerText(fact.text)));
    // Compares addresses, not contents, so just one fact gets its hint printed, right under its
    // own line, however many failed.
    if (&fact == first_failure && !fact.hint.empty()) {
      console.Hint().Println(PrintablePeerText(fact.hint));
    }
  }
}

// The fact's own fields go in first, so `verdict`, `summary` and `hint` replace fields of the same
// name. The hint is blanked, not left out, for a fact that did not fail, which keeps the key
// present for readers.
nlohmann::json Member(const Fact& fact) {
  nlohmann::json member = fact.fields;
  member["verdict"] = VerdictName(fact.verdict);
  member["summary"] = fact.text;
  member["hint"] = fact.verdict == Verdict::kFail ? fact.hint : "";
  return member;
}

std::string JsonText(const std::vector<Fact>& facts) {
  nlohmann::json out = nlohmann::json::object();
  const Fact* first_failure = FirstFailure(facts);
  out["ok"] = first_failure == nullptr;
  // Null, not a missing key, when nothing failed: a script finds the same key either way.
  out["first_failure"] =
      first_failure == nullptr ? nlohmann::json() : nlohmann::json(first_failure->key);
  out["hint"] = first_failure == nullptr ? "" : first_failure->hint;
  // Made before the loop so that the key is an empty array, not absent, when no fact is filed
  // under it.
  out["services"] = nlohmann::json::array();
  for (const Fact& fact : facts) {
    // A fact that names an array is appended to it; otherwise its key becomes a top-level member,
    // where a second fact with the same key would replace the first.
    if (!fact.array.empty()) {
      out[fact.array].push_back(Member(fact));
    } else {
      out[fact.key] = Member(fact);
    }
  }
  // Text from files and peers may hold bytes that are not UTF-8: replaced,
  // never a failure.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

Error RunStatus(const Context& ctx, cmdutil::Factory& factory, const StatusOptions& options) {
  // One clock reading goes to the facts that take `in`, so they share the same moment.
  LocalInputs in{std::chrono::system_clock::now(), ProgramPath(), options.version};
  std::vector<Fact> facts = {ProgramFact(factory, in), SettingsFact(factory),
                             SignInFact(factory, in),  SshKeyFact(factory, in),
                             GitHostFact(factory),     ProxyFact(factory)};
  for (Fact& fact : NetworkFacts(ctx, factory, options.probe_wait)) {
    facts.push_back(std::move(fact));
  }
  facts.push_back(WorkspaceFact(factory));
  // Comes after the gathering and before any output: a cancelled run prints no list and returns
  // the cancellation, not a failed fact.
  if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "the status checks were cancelled");

  console::Console& console = *factory.console;
  if (options.json) {
    console.Write(JsonText(facts));
  } else {
    PrintLines(console, facts);
  }
  const Fact* failure = FirstFailure(facts);
  if (failure == nullptr) return {};
  // Marked as reported because the list has already shown this failure; the error remains so that
  // the run still fails.
  return Errorf("{}: {}", failure->title, failure->text).MarkReported();
}

cmdutil::Command NewCmdStatus(cmdutil::Factory& factory, const std::string& version) {
  cmdutil::Command command;
  command.use = "status";
  command.short_help = "Shows whether everything the CLI needs is in order";
  command.long_help =
      "This method shows on one screen what the CLI works with and whether it is in order: the\n"
      "program, the settings file, the sign-in, the SSH key, the git host, the proxy, each\n"
      "platform service, the sign-in service, the release bucket and the workspace. The first\n"
      "line that is not in order says what fixes it. Nothing is changed, and it works before\n"
      "any sign-in.";
  command.example = "$ vyra status\n$ vyra status --json";
  command.args = cmdutil::ArgsRule::None();
  // The gate would ask to sign in, make a key or renew the sign-in: status
  // reports on those and must not change them.
  command.skip_hooks = true;
  // The flag below holds a bare pointer into this record, which owns nothing. The run closure's
  // shared pointer keeps the record alive for as long as the command or a copy of it exists.
  auto options = std::make_shared<StatusOptions>();
  options->version = version;
  command.flags = {
      {"json", "", "Print the facts as one JSON object", &options->json},
  };
  command.run = [&factory, options](const Context& ctx, const std::vector<std::string>&) {
    return RunStatus(ctx, factory, *options);
  };
  return command;
}

}  // namespace vyra::status
