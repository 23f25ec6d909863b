#ifndef VYRA_HTTP_PROXY_TUNNEL_H_
#define VYRA_HTTP_PROXY_TUNNEL_H_

// The tunnel through an HTTP proxy (CONNECT) that an https request takes. Not
// part of the module's interface.

#include <string>

#include "http/client.h"
#include "http/net.h"
#include "http/wait_runtime.h"
#include "util/error.h"

namespace vyra::http {

// The Proxy-Authorization value for the route's credentials.
std::string BasicCredentials(const ProxyRoute& route);

// Asks the proxy at the other end of `socket` for a tunnel to `origin`
// ("host:port") with CONNECT; on success the socket carries the tunnel.
Error OpenTunnel(Waits& waits, Socket& socket, const ProxyRoute& proxy, const std::string& origin);

}  // namespace vyra::http

#endif  // VYRA_HTTP_PROXY_TUNNEL_H_
