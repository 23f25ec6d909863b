#ifndef VYRA_APP_ADVICE_H_
#define VYRA_APP_ADVICE_H_

#include <functional>
#include <string>

#include "console/console.h"
#include "settings/build_settings.h"
#include "util/error.h"

namespace vyra::app {

// The text to show for an error: a status error's message, otherwise the
// whole text (a text made around a status error included).
std::string formatGRPCError(const Error& error);

// What the advice may do about the user's SSH set-up: bring the SSH client
// configuration and known hosts up to date keeping the key, and show the
// registration instructions again for the existing key. Either may be empty.
struct SshRepairs {
  std::function<Error()> repair_host_trust;
  std::function<Error()> show_registration_again;
};

// The repairs over the key "vyra_build" in `home`: host trust keeps the key and
// rewrites what is missing from the SSH configuration and known hosts; the
// registration is shown again for the key on disk (made when there is none).
SshRepairs KeyRepairs(console::Console& console, const std::string& home,
                      const settings::BuildSettings& build);

// Prints a failed run's error once with the error printer, then the advice
// for the first known cause its kind shows.
void PrintFailure(console::Console& console, const Error& error, const SshRepairs& ssh);

}  // namespace vyra::app

#endif  // VYRA_APP_ADVICE_H_
