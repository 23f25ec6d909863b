/*
 * Finds the process's own socket to a given peer by walking /proc/self/fd, then shuts it down.
 * ParsePeer turns gRPC's peer text into an Address, and RemoteIs compares that with the remote end
 * of each open descriptor. It relies on Linux's /proc.
 */
#include "emulator/socket_drop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <string>

namespace vyra::emulator {
namespace {

// The bytes are in network order, with IPv4 using just the first four; the port is in host order.
struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
  int port = 0;
};

bool ParsePeer(std::string_view peer, Address& out) {
  std::string_view host;
  std::string_view port;
  if (peer.substr(0, 5) == "ipv4:") {
    peer.remove_prefix(5);
    std::size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = peer.substr(0, colon);
    port = peer.substr(colon + 1);
    out.family = AF_INET;
  } else if (peer.substr(0, 5) == "ipv6:") {
    peer.remove_prefix(5);
    // For "[::1]:443" the match is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6.
    std::size_t close = peer.rfind("]:");
    if (peer.empty() || peer[0] != '[' || close == std::string_view::npos) return false;
    host = peer.substr(1, close - 1);
    port = peer.substr(close + 2);
    out.family = AF_INET6;
  } else {
    return false;
  }
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (error != std::errc() || end != port.data() + port.size()) return false;
  // inet_pton wants a terminated string; a URL-escaped zone id is not handled.
  return inet_pton(out.family, std::string(host).c_str(), out.bytes) == 1;
}

bool RemoteIs(int fd, const Address& address) {
  sockaddr_storage storage{};
  socklen_t size = sizeof(storage);
  // Fails for files, pipes and listening sockets, which rules them out.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return false;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return address.family == AF_INET && ntohs(in->sin_port) == address.port &&
           std::memcmp(&in->sin_addr, address.bytes, 4) == 0;
  }
  if (storage.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  if (ntohs(in6->sin6_port) != address.port) return false;
  // gRPC's sockets are dual-stack, so an IPv4 peer shows up as ::ffff:a.b.c.d.
  if (address.family == AF_INET) {
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
           std::memcmp(&in6->sin6_addr.s6_addr[12], address.bytes, 4) == 0;
  }
  return std::memcmp(&in6->sin6_addr, address.bytes, 16) == 0;
}

}  // namespace

bool DropPeerConnection(std::string_view peer) {
  Address address;
  if (!ParsePeer(peer, address)) return false;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool dropped = false;
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory walk itself.
    if (error != std::errc() || end != name.data() + name.size() || fd == dirfd(dir)) continue;
    if (RemoteIs(fd, address)) {
      // Shut down but not closed: the descriptor still belongs to its owner, and closing it would
      // free the number for reuse.
      shutdown(fd, SHUT_RDWR);
      dropped = true;
    }
  }
  closedir(dir);
  return dropped;
}

}  // namespace vyra::emulator
