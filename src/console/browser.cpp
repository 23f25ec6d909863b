/*
 * Opens web pages by handing the URL to the system's handler program. ShowPage takes the confirmed
 * way and falls back to printing the address, while OpenLocalBrowser only starts the handler.
 */
#include "console/browser.h"

#include "util/process.h"

namespace vyra::console {

std::vector<std::string> BrowserArgv(std::string_view system, std::string_view url) {
  if (system == "windows") {
    return {"rundll32.exe", "url.dll,FileProtocolHandler", std::string(url)};
  }
  return {"xdg-open", std::string(url)};
}

Error OpenLocalBrowserConfirmed(std::string_view url) {
#ifdef _WIN32
  const auto argv = BrowserArgv("windows", url);
#else
  const auto argv = BrowserArgv("linux", url);
#endif
  auto ended = StartAndWatch(argv, std::chrono::seconds(5));
  if (!ended && ended.error().Is(ErrorKind::kProgramMissing)) {
    // A missing handler gets a kind of its own, so callers can tell it from a handler that ran and
    // failed.
    return Error(ErrorKind::kNoBrowser, ended.error().Text());
  }
  // Three results are told apart: an error, no exit status after five seconds, and a status, where
  // only 0 counts as opened.
  if (!ended) return ended.error();
  if (!ended->has_value()) return Errorf("{} has not finished", argv.front());
  if (**ended != 0) return Errorf("{} exited with status {}", argv.front(), **ended);
  return {};
}

Error OpenLocalBrowser(std::string_view url) {
#ifdef _WIN32
  return StartDetached(BrowserArgv("windows", url));
#else
  return StartDetached(BrowserArgv("linux", url));
#endif
}

void ShowPage(Console& console, std::string_view url) {
  if (Error error = OpenLocalBrowserConfirmed(url)) {
    console.DebugPrinter().Printfln("the browser did not confirm the page: {}", error.Text());
    console.Info().Println("Open this address in a browser to see the page:\n" + std::string(url));
  }
}

}  // namespace vyra::console
