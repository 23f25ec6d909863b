#include "http/proxy_tunnel.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "util/base64.h"

namespace vyra::http {

std::string BasicCredentials(const ProxyRoute& route) {
  return "Basic " + EncodeBase64(route.user + ":" + route.password);
}

Error OpenTunnel(Waits& waits, Socket& socket, const ProxyRoute& proxy, const std::string& origin) {
  bhttp::request<bhttp::empty_body> connect(bhttp::verb::connect, origin, 11);
  connect.set(bhttp::field::host, origin);
  if (!proxy.user.empty()) connect.set(bhttp::field::proxy_authorization, BasicCredentials(proxy));
  Completion done;
  Error waited = waits.Run(
      "write to", socket, [&](OnDone handler) { bhttp::async_write(socket, connect, handler); },
      done);
  if (waited) return waited;
  if (done.ec) return Errorf("write to {}: {}", waits.peer(), done.ec.message());

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.header_limit(kMaxHeadBytes);
  // A tunnel's answer has no body; a refusal's body is not read.
  answer.skip(true);
  waited = waits.Run(
      "read from", socket,
      [&](OnDone handler) { bhttp::async_read_header(socket, buffer, answer, handler); }, done);
  if (waited) return waited;
  if (done.ec) return ReadError(waits, done.ec, true, answer.got_some(), origin, 0);
  const auto& head = answer.get();
  if (head.result_int() / 100 != 2) {
    return Errorf("{} refused the tunnel to {}: {} {}", waits.peer(), origin, head.result_int(),
                  std::string(head.reason()));
  }
  // The server speaks first only after our TLS hello; bytes before it would
  // be lost in the buffer, so they are refused.
  if (buffer.size() != 0) {
    return Errorf("{} sent data before the tunnel to {} was open", waits.peer(), origin);
  }
  return {};
}

}  // namespace vyra::http
