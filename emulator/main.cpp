// vyra-emulator: runs the local platform in the foreground, prints the
// settings that point the client at one already running, or plays the
// browser that walks through its sign-in pages.

#include <grpc/support/log.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "emulator/browse.h"
#include "emulator/emulator.h"
#include "emulator/env_file.h"
#include "emulator/git_host.h"
#include "emulator/release_bucket.h"
#include "updater/update_check.h"

namespace {

// Exit status for a command line that cannot be understood; a command that was understood but
// failed exits with 1.
constexpr int kUsageError = 2;

// gRPC's own lines would interleave with the emulator's; real failures reach
// the user through the errors Start returns.
void DiscardGrpcLog(gpr_log_func_args*) {}

// Both the mask set in main and the sigwait in RunStart use this set. They must agree: sigwait
// needs its signals blocked, and a signal blocked but not waited for would be ignored.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Starts the emulator, then parks the main thread until a stop signal arrives. Messages go to
// stderr, and a failed start returns 1 without waiting.
int RunStart(const vyra::emulator::EmulatorOptions& options) {
  sigset_t signals = StopSignals();
  auto emulator = vyra::emulator::Emulator::Start(options);
  if (!emulator) {
    std::cerr << "vyra-emulator: " << emulator.error().Text() << "\n";
    return 1;
  }
  std::cerr << "vyra-emulator: serving on " << (*emulator)->host() << " and "
            << (*emulator)->web_url();
  if (!(*emulator)->ssh_host().empty()) {
    std::cerr << ", git over SSH on " << (*emulator)->ssh_host() << ":"
              << vyra::emulator::kGitSshPort;
  }
  std::cerr << "; settings in " << vyra::emulator::EnvFilePath(options.data_dir) << "\n";
  int received = 0;
  // A signal that arrived while Start was still running stayed pending because of the mask, so
  // this returns at once and the emulator is still stopped in order.
  sigwait(&signals, &received);
  (*emulator)->Stop();
  return 0;
}

// Settings go to stdout and errors to stderr, so a caller can capture the output without mixing
// the two.
int RunEnv(const std::string& data_dir) {
  auto env = vyra::emulator::ReadRunningEnv(data_dir);
  if (!env) {
    std::cerr << "vyra-emulator: " << env.error().Text() << "\n";
    return 1;
  }
  std::cout << *env;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait in RunStart receives them.
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  gpr_set_log_function(DiscardGrpcLog);

  CLI::App app("The local platform emulator for tests and the demo.", "vyra-emulator");
  // Exactly one subcommand must be given, which the dispatch at the end of main relies on.
  app.require_subcommand(1);

  vyra::emulator::EmulatorOptions options;
  // Assigned before parsing, so it stands when --ssh-address is left out and is replaced when the
  // option is given.
  options.ssh_address = "127.0.0.1";
  CLI::App* start = app.add_subcommand("start", "Serve the platform until SIGTERM or SIGINT");
  start->add_option("--data-dir", options.data_dir, "Folder for ca.pem, env and emulator.pid")
      ->required();
  start->add_option("--fixture", options.fixture_path,
                    "YAML fixture with the starting state (default: the built-in demo)");
  start->add_option("--grpc-port", options.grpc_port, "Port on 127.0.0.1 (0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  start
      ->add_option("--http-port", options.http_port,
                   "Port on 127.0.0.1 of the HTTPS web endpoints (0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  start->add_option("--user-email", options.user_email,
                    "The account the sign-in approves (default: builder@acme.example)");
  // PositiveNumber refuses zero as well as negative values, so a token cannot be issued already
  // expired.
  start
      ->add_option("--id-token-lifetime", options.id_token_lifetime_seconds,
                   "Seconds an issued identity token stays valid (default: 3600)")
      ->check(CLI::PositiveNumber);
  start->add_option("--ssh-address", options.ssh_address,
                    "Address of the git-over-SSH host on port 2022: a loopback IPv4 address, "
                    "\"auto\" for the first free one from 127.0.0.2, or \"\" for none "
                    "(default: 127.0.0.1)");

  std::string env_data_dir;
  CLI::App* env = app.add_subcommand("env", "Print the settings of a running emulator");
  env->add_option("--data-dir", env_data_dir, "The data dir the emulator was started with")
      ->required();

  std::string browse_data_dir;
  std::string browse_ca_file;
  std::string browse_url;
  CLI::App* browse =
      app.add_subcommand("browse", "Open an address as a browser would, following redirects");
  auto* browse_dir_option = browse->add_option(
      "--data-dir", browse_data_dir, "Trust the CA of the emulator started with this data dir");
  // The two options exclude each other, so deriving the CA path from the data dir further down
  // cannot overwrite a file the user named. With neither given, Browse receives an empty path.
  browse->add_option("--ca-file", browse_ca_file, "Trust the certificates in this PEM file")
      ->excludes(browse_dir_option);
  browse->add_option("url", browse_url, "The address to open")->required();

  std::string publish_data_dir;
  std::string publish_version;
  // Filled in before parsing, so --os and --arch override the running platform only when they are
  // present.
  std::string publish_os = vyra::updater::RunningPlatform().OS;
  std::string publish_arch = vyra::updater::RunningPlatform().Arch;
  std::string publish_file;
  std::string publish_signing_key;
  CLI::App* publish = app.add_subcommand(
      "publish", "Publish a program as a release in the release bucket, and as the latest one");
  publish->add_option("--data-dir", publish_data_dir, "The emulator's data dir")->required();
  publish->add_option("--version", publish_version, "The release's version, such as 4.0.267")
      ->required();
  publish->add_option("--os", publish_os, "The system's folder (default: this one's)");
  publish->add_option("--arch", publish_arch, "The architecture's folder (default: this one's)");
  publish->add_option("--signing-key", publish_signing_key,
                      "Sign the release with this PEM Ed25519 private key and publish the "
                      "signature as <object>.sig beside it");
  publish->add_option("file", publish_file, "The program to publish")->required();

  // CLI11 would only say that a subcommand is required.
  std::string first = argc > 1 ? argv[1] : "";
  // Only the first argument is checked. One that starts with a dash, such as --help, and an empty
  // command line are left to CLI11. A new subcommand must be added to this list too, or it is
  // refused here before parsing.
  if (!first.empty() && first[0] != '-' && first != "start" && first != "env" &&
      first != "browse" && first != "publish") {
    std::cerr << "vyra-emulator: unknown command '" << first
              << "' (commands: start, env, browse, publish)\n"
              << "Run 'vyra-emulator --help' for usage.\n";
    return kUsageError;
  }
  try {
    // The two help exceptions derive from ParseError, so their handlers have to come first;
    // otherwise --help would be reported as a usage error with status 2. app.exit prints the help
    // text and gives the status to return.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << "vyra-emulator: " << error.what() << "\n"
              << "Run 'vyra-emulator --help' for usage.\n";
    return kUsageError;
  }

  // RunStart must run while the signals are still blocked, since it collects them with sigwait.
  if (start->parsed()) return RunStart(options);
  // The other commands do not wait for signals, so the mask is lifted and Ctrl-C ends them in the
  // usual way.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  if (browse->parsed()) {
    if (!browse_data_dir.empty()) browse_ca_file = browse_data_dir + "/ca.pem";
    return vyra::emulator::Browse(browse_url, browse_ca_file, std::cout, std::cerr);
  }
  if (publish->parsed()) {
    vyra::Error error = vyra::emulator::PublishRelease(
        vyra::emulator::ReleaseBucketDir(publish_data_dir), publish_os, publish_arch,
        publish_version, publish_file, publish_signing_key);
    // An Error converts to true when it holds a failure.
    if (error) {
      std::cerr << "vyra-emulator: " << error.Text() << "\n";
      return 1;
    }
    return 0;
  }
  // With one subcommand required and the other three handled above, only env is left.
  return RunEnv(env_data_dir);
}
