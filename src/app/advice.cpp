#include "app/advice.h"

#include <string_view>

#include "sshkeys/keys.h"

namespace vyra::app {
namespace {

// The dark grey background that marks a command to type.
constexpr int kSnippetBackground = 100;

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A network failure the peer words itself: the message of a status error
// comes from the server or the RPC library, never from us, so only its
// words tell.
bool PeerSaysUnreachable(const Error& error) {
  if (!error.IsStatus() && !error.WrapsStatus()) return false;
  const std::string text = error.Text();
  return Contains(text, "no route to host") || Contains(text, "connection reset by peer");
}

}  // namespace

std::string formatGRPCError(const Error& error) {
  if (error.IsStatus()) return error.Message();
  return error.Text();
}

SshRepairs KeyRepairs(console::Console& console, const std::string& home,
                      const settings::BuildSettings& build) {
  auto generator = [home, build] {
    return sshkeys::NewGenerator(home, "vyra_build", build.csr_ssh_host, build.csr_host_key);
  };
  SshRepairs repairs;
  repairs.repair_host_trust = [generator]() -> Error {
    Result<sshkeys::Generator> keys = generator();
    if (!keys) return keys.error();
    // Saying the hosts were updated when they were not would send the user in
    // circles, so a failed update is reported instead.
    Result<sshkeys::GenerateOutcome> outcome = keys->GenerateKeyPair(false, true);
    return outcome ? Error() : outcome.error();
  };
  repairs.show_registration_again = [generator, &console, build]() -> Error {
    Result<sshkeys::Generator> keys = generator();
    if (!keys) return keys.error();
    Result<sshkeys::GenerateOutcome> outcome = keys->GenerateKeyPair(false, false);
    if (!outcome) return outcome.error();
    sshkeys::PrintRegistrationInstructions(console, build.csr_web_url + "/user/ssh_keys",
                                           sshkeys::KeySuffix(), outcome->pair.GetPublicKey());
    return Error();
  };
  return repairs;
}

void PrintFailure(console::Console& console, const Error& error, const SshRepairs& ssh) {
  console.Error().Println(formatGRPCError(error));
  if (!error.Hint().empty()) console.Hint().Println(error.Hint());
  const std::string text = error.Text();
  auto snippet = [&console](std::string_view command) {
    return console.Paint(command, kSnippetBackground);
  };

  if (error.Is(ErrorKind::kHostKeyUnknown)) {
    if (ssh.repair_host_trust) {
      if (Error repair = ssh.repair_host_trust()) {
        console.Error().Println(repair.Text());
        return;
      }
    }
    console.Info().Printf("Your SSH known hosts have been updated. Please try again.\n");
  } else if (error.Is(ErrorKind::kHostKeyChanged)) {
    // Never repaired and never blamed on the user's key: the host answered
    // with another key than the one pinned, which is what an attack looks like.
    // The text names the trusted key's line when ssh said which it was.
    constexpr std::string_view kExpected = "(expected key in ";
    const auto at = text.find(kExpected);
    const auto from = at + kExpected.size();
    const std::string where = at == std::string::npos
                                  ? "your SSH known hosts file"
                                  : text.substr(from, text.find(')', from) - from);
    console.Warning().Println(
        "The host key of the source repositories has changed: this may be an attack on your "
        "connection.\nNothing was fetched or changed. The key this machine trusts is in " +
        where + ";\nremove that line only when the platform has announced a new host key.");
  } else if (error.Is(ErrorKind::kHandshakeFailed)) {
    if (ssh.show_registration_again) {
      if (Error shown = ssh.show_registration_again()) console.Error().Println(shown.Text());
    }
  } else if (error.Is(ErrorKind::kUnreachable) || PeerSaysUnreachable(error)) {
    console.Error().Println(
        "your connection timed out - please verify your network connection and try again");
  } else if (error.Is(ErrorKind::kUnauthenticated)) {
    console.Error().Println("user could not be authenticated for Vyra Build Enterprise");
    console.Hint().Println(
        "If you are a registered Builder, run the following command in your terminal: " +
        snippet("vyra login"));
  } else if (Contains(text, "invalid auth method")) {
    // The git library's or host's wording for a refused way of signing in;
    // nothing of ours makes such an error.
    console.Error().Println("push unsaved changes and run `" + snippet("vyra clear") +
                            "` for your organisation before trying again");
  } else if (error.Is(ErrorKind::kNeedsMerge)) {
    console.Error().Println(
        "either the `define` or relevant product repository needs to be merged prior to running "
        "the command");
  } else if (error.Is(ErrorKind::kNoBrowser)) {
    console.Info().Println("please try running `" + snippet("vyra login --no-launch-browser") +
                           "` instead");
  }
}

}  // namespace vyra::app
