#ifndef VYRA_EMULATOR_SOCKET_DROP_H_
#define VYRA_EMULATOR_SOCKET_DROP_H_

#include <string_view>

namespace vyra::emulator {

// Cuts the connection of the peer gRPC names as "ipv4:127.0.0.1:PORT" (or
// "ipv6:[::1]:PORT"): the socket in this process whose remote end is that
// address is shut down both ways. Returns whether one was found.
bool DropPeerConnection(std::string_view peer);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_SOCKET_DROP_H_
