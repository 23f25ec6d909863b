#ifndef VYRA_CONSOLE_BROWSER_H_
#define VYRA_CONSOLE_BROWSER_H_

#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "util/error.h"

namespace vyra::console {

// The argument vector of the system's URL handler for `url` on the named
// system ("windows" or anything else).
std::vector<std::string> BrowserArgv(std::string_view system, std::string_view url);

// Starts the system's URL handler on `url` without waiting for it; fails only
// when the handler cannot be started.
Error OpenLocalBrowser(std::string_view url);

// Starts the system's URL handler on `url` and waits a few seconds for it to
// report success. Fails when it cannot start, ends with a failure (no desktop
// to open a page on) or has not finished by then: the page may not be open.
Error OpenLocalBrowserConfirmed(std::string_view url);

// Opens a page for the user: in the browser when it confirms, otherwise the
// address is shown to open by hand (no desktop, no URL handler), and that is
// no failure. Why the browser did not confirm is a debug line.
void ShowPage(Console& console, std::string_view url);

}  // namespace vyra::console

#endif  // VYRA_CONSOLE_BROWSER_H_
