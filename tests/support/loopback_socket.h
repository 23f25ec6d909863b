#ifndef VYRA_TESTS_SUPPORT_LOOPBACK_SOCKET_H_
#define VYRA_TESTS_SUPPORT_LOOPBACK_SOCKET_H_

#include <memory>
#include <string>

namespace vyra::testing {

// A listening TCP socket on the loopback address of one family (AF_INET, or
// AF_INET6 taking IPv6 only): a peer that takes connections and says
// nothing unless the test accepts them, or another program holding a port.
class LoopbackSocket {
 public:
  // Null when the address cannot be had (no IPv6 here, or the port taken).
  // Port 0 picks a free one.
  static std::unique_ptr<LoopbackSocket> Listen(int family, int port = 0);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;

 private:
  LoopbackSocket(int fd, int family, int port) : fd_(fd), family_(family), port_(port) {}
  int fd_;
  int family_;
  int port_;
};

// A TCP connection to the loopback address of `family` on `port`, or -1.
int ConnectLoopback(int family, int port);

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_LOOPBACK_SOCKET_H_
