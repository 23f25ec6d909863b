#include "console/browser.h"

#include "util/process.h"

namespace vyra::console {

std::vector<std::string> BrowserArgv(std::string_view system, std::string_view url) {
  if (system == "windows") {
    return {"rundll32.exe", "url.dll,FileProtocolHandler", std::string(url)};
  }
  return {"xdg-open", std::string(url)};
}

Error OpenLocalBrowser(std::string_view url) {
#ifdef _WIN32
  return StartDetached(BrowserArgv("windows", url));
#else
  return StartDetached(BrowserArgv("linux", url));
#endif
}

}  // namespace vyra::console
