/*
 * Opens TCP sockets on the loopback address, either listening or connected. Both paths fill a
 * zeroed sockaddr_storage through one helper and pass on the size it returns, so the kernel reads
 * the structure that fits the family. A listening descriptor belongs to its object, whose
 * destructor closes it; a connected one belongs to the caller.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyra::testing {

namespace {

// The loopback address of `family` with `port`; its size.
socklen_t LoopbackAddress(int family, int port, sockaddr_storage& storage) {
  if (family == AF_INET6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(address);
  }
  auto& address = reinterpret_cast<sockaddr_in&>(storage);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(address);
}

}  // namespace

int ConnectLoopback(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t size = LoopbackAddress(family, port, storage);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::Listen(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set before bind, because a bound socket no longer accepts a change of this option.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_storage storage{};
  socklen_t size = LoopbackAddress(family, port, storage);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return nullptr;
  }
  // With port 0 the kernel chooses the port during bind, so the real number has to be read back
  // here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  const int bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<LoopbackSocket>(new LoopbackSocket(fd, family, bound));
}

LoopbackSocket::~LoopbackSocket() { close(fd_); }

std::string LoopbackSocket::address() const {
  return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

}  // namespace vyra::testing
