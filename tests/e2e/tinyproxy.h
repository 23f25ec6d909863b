#ifndef VYRA_TESTS_E2E_TINYPROXY_H_
#define VYRA_TESTS_E2E_TINYPROXY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/sys/subprocess.h"

namespace vyra::testing {

inline constexpr char kTinyproxyBinary[] = "/usr/bin/tinyproxy";

inline bool HaveTinyproxy() { return access(kTinyproxyBinary, X_OK) == 0; }

struct TinyproxyOptions {
  // "user:password" the proxy demands (Basic), or empty.
  std::string basic_auth;
  // The address the proxy's own connections leave from, or empty.
  std::string bind;
  // The loopback address it listens on.
  std::string listen = "127.0.0.1";
};

// Debian's tinyproxy on a loopback port of its own, in the foreground, logging
// every request line; stopped when the object goes.
class Tinyproxy {
 public:
  explicit Tinyproxy(const TinyproxyOptions& options = {}) : listen_(options.listen) {
    // A free port: taken, noted and handed back for the proxy to listen on.
    int port = 0;
    if (auto probe = LoopbackSocket::Listen(AF_INET)) port = probe->port();
    port_ = port;
    std::string config = "Port " + std::to_string(port) + "\nListen " + options.listen +
                         "\nTimeout 30\nLogFile \"" + dir_.Join("log") +
                         "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.0/8\n";
    if (!options.bind.empty()) config += "Bind " + options.bind + "\n";
    if (!options.basic_auth.empty()) {
      const auto colon = options.basic_auth.find(':');
      config += "BasicAuth " + options.basic_auth.substr(0, colon) + " " +
                options.basic_auth.substr(colon + 1) + "\n";
    }
    const std::string config_file = dir_.Join("tinyproxy.conf");
    WriteFile(config_file, config);
    auto started =
        sys::Child::Start(sys::Command{.argv = {kTinyproxyBinary, "-d", "-c", config_file},
                                       .in = sys::Input::kInherit,
                                       .out = sys::Output::kInherit,
                                       .err = sys::Output::kInherit});
    if (started) child_ = std::move(*started);
    // Ready once it takes connections.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, listen_.c_str(), &address.sin_addr);
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Tinyproxy() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string address() const { return listen_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  // Every request line the proxy was sent so far ("CONNECT host:port ...").
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    const std::string log = ReadFile(dir_.Join("log"));
    constexpr std::string_view kMark = "Request (file descriptor ";
    for (std::size_t at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1)) {
      const std::size_t start = log.find("): ", at);
      const std::size_t end = log.find('\n', at);
      if (start == std::string::npos || start > end) continue;
      lines.push_back(log.substr(start + 3, end - start - 3));
    }
    return lines;
  }
  std::string Log() const { return ReadFile(dir_.Join("log")); }

 private:
  TempDir dir_;
  std::string listen_;
  int port_ = 0;
  sys::Child child_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_E2E_TINYPROXY_H_
