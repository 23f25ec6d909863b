#ifndef VYRA_PLATFORM_CONNECTION_H_
#define VYRA_PLATFORM_CONNECTION_H_

#include <grpcpp/channel.h>

#include <cstddef>
#include <memory>
#include <string>

#include "http/client.h"
#include "util/context.h"
#include "util/error.h"

namespace vyra::platform {

// The largest message sent or received on a connection for the calls that
// carry whole files (kickstarter and definition templates, a deployment's
// variable file).
inline constexpr int kMaxMessageBytes = 2000000000;
// The largest message on a connection for every other call.
inline constexpr int kSmallMessageBytes = 16 * 1024 * 1024;
// The memory such a connection may hold. gRPC takes in a whole message before
// it compares its size with the limit, so this is what ends an oversized
// answer early: once it is full the call fails with RESOURCE_EXHAUSTED
// "Buffers full". Twice the limit leaves a message within it room for the
// reads in flight.
inline constexpr std::size_t kSmallConnectionMemoryBytes =
    2 * static_cast<std::size_t>(kSmallMessageBytes);

enum class MessageSize { kSmall, kLarge };

// How connections are secured: the server certificate is checked against the
// system's trusted roots, plus the PEM roots in `ca_file` when it is set.
// `messages` chooses the limits above.
// `proxy` is the route the program's one proxy decision chose for the host;
// gRPC's own reading of proxy variables is always off.
struct ConnectionSettings {
  std::string ca_file;
  MessageSize messages = MessageSize::kSmall;
  http::ProxyRoute proxy;
};

// Opens a TLS connection to `host` ("name:port") in the background and
// returns it at once; an unreachable host shows up as the error of the first
// call. Only a connection that cannot even be set up (such as an unreadable
// CA file) is an error here: an unauthenticated status "grpc.Dail: ...".
// The context is not used; the connection lives as long as its holders.
Result<std::shared_ptr<grpc::Channel>> NewServerConnection(const Context& ctx,
                                                           const std::string& host,
                                                           const ConnectionSettings& settings);

// The trusted roots for `settings` in PEM: the system bundle followed by the
// extra CA file. Empty when neither exists, which leaves gRPC's own roots.
Result<std::string> TrustedRoots(const ConnectionSettings& settings);

// Keeps gRPC's own log lines away from the user's terminal. Safe to call more
// than once; NewServerConnection calls it.
void SilenceGrpcLogging();

}  // namespace vyra::platform

#endif  // VYRA_PLATFORM_CONNECTION_H_
