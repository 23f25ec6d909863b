#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/advice.h"
#include "app/main_run.h"
#include "console/console.h"
#include "platform/connection.h"
#include "resource/workspace.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/environment.h"

namespace {

// The date-and-time prefix of a start-up failure line: 2006/01/02 15:04:05.
std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) == 0) return "";
  return text;
}

int Run(int argc, char** argv) {
  using namespace vyra;  // NOLINT(google-build-using-namespace)
  // gRPC's own diagnostics never reach the user's terminal, whatever its
  // environment variables ask for.
  platform::SilenceGrpcLogging();
  const Environment env = ProcessEnvironment();
  const settings::BuildSettings build = settings::LoadBuildSettings(env);
  auto console = console::Console::ForProcess(env);

  // The workspace root is fixed before anything else runs; the settings file
  // is created here on first use, and this one store serves the whole run.
  auto startup_config = settings::NewConfig(build.version, env);
  if (!startup_config.ok()) {
    console->WriteError(LogTimestamp() +
                        " failed to initialise config: " + startup_config.error().Text() + "\n");
    return 1;
  }
  const std::string root_name = resource::GetRootWD(**startup_config);

  std::vector<std::string> args(argv + 1, argv + argc);
  app::RunOutcome outcome = app::MainRun(args, *console, **startup_config, build, env, root_name);
  if (outcome.error && !outcome.error.IsReported()) {
    Result<std::string> home = UserHomeDir(env);
    app::PrintFailure(*console, outcome.error,
                      home ? app::KeyRepairs(*console, *home, build) : app::SshRepairs{});
  }
  return outcome.exit_code;
}

// Whether the leak checker runs at exit, which needs the normal exit path.
constexpr bool kLeakChecked =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = Run(argc, argv);
  if (kLeakChecked) return exit_code;
  // Everything of the run is released by now. What is left are the
  // libraries' global objects, whose destructors only free memory the
  // process gives back anyway, spread over pages no command has touched:
  // running them costs a short command a tenth of its page faults.
  std::cout.flush();
  std::cerr.flush();
  static_cast<void>(std::fflush(nullptr));
  _exit(exit_code);
}
