// Renews the stored sign-in COUNT times in a row, as the pre-run gate does
// once per command, for the test that kills it at random moments:
//
//   refresh_driver COUNT
//
// It reads HOME and the VYRA_* settings from its environment like vyra, and
// prints "refreshed N" once the N-th renewal is stored.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/auth.h"
#include "console/console.h"
#include "settings/build_settings.h"
#include "settings/config.h"
#include "util/environment.h"

int main(int argc, char** argv) {
  using namespace vyra;  // NOLINT(google-build-using-namespace)
  if (argc != 2) {
    std::fprintf(stderr, "usage: refresh_driver COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  Environment env = ProcessEnvironment();
  auto console = console::Console::ForProcess(env);
  auto config = settings::NewConfig("DEV", env);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    return 1;
  }
  auto home = UserHomeDir(env);
  if (!home) {
    std::fprintf(stderr, "%s\n", home.error().Text().c_str());
    return 1;
  }
  settings::BuildSettings build = settings::LoadBuildSettings(env);
  auth::Auth auth(**config, *console, auth::AuthSettingsFromBuild(build, env, *home));
  for (int i = 1; i <= count; ++i) {
    if (Error error = auth.Refresh(Context())) {
      std::fprintf(stderr, "refresh %d: %s\n", i, error.Text().c_str());
      return 1;
    }
    std::printf("refreshed %d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
