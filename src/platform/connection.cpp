#include "platform/connection.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/base64.h"
#include "util/file_text.h"

namespace vyra::platform {
namespace {

// Where Linux distributions keep the trusted roots as one PEM bundle.
constexpr std::array<const char*, 6> kSystemRootBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The system bundle is read once per process; every connection shares it.
const std::string& SystemRoots() {
  static const std::string roots = [] {
    for (const char* path : kSystemRootBundles) {
      if (auto pem = ReadFileText(path); pem && !pem->empty()) return std::move(*pem);
    }
    return std::string();
  }();
  return roots;
}

void DiscardGrpcLog(gpr_log_func_args* /*args*/) {}

// The channel arguments of gRPC's CONNECT handshaker: the origin to ask the
// proxy for, and extra header lines for that request.
constexpr char kConnectServerArg[] = "grpc.http_connect_server";
constexpr char kConnectHeadersArg[] = "grpc.http_connect_headers";

}  // namespace

void SilenceGrpcLogging() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(DiscardGrpcLog); });
}

Result<std::string> TrustedRoots(const ConnectionSettings& settings) {
  std::string roots = SystemRoots();
  if (settings.ca_file.empty()) return roots;
  auto extra = ReadFileText(settings.ca_file);
  if (!extra) return Errorf("cannot read the CA file {}", settings.ca_file);
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  roots += *extra;
  return roots;
}

Result<std::shared_ptr<grpc::Channel>> NewServerConnection(const Context& /*ctx*/,
                                                           const std::string& host,
                                                           const ConnectionSettings& settings) {
  SilenceGrpcLogging();
  if (host.empty()) {
    return StatusErrorf(StatusCode::kUnauthenticated, "grpc.Dail: no host name to connect to");
  }
  Result<std::string> roots = TrustedRoots(settings);
  if (!roots) {
    return StatusErrorf(StatusCode::kUnauthenticated, "grpc.Dail: {}", roots.error().Text());
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::move(*roots);
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(tls);

  grpc::ChannelArguments arguments;
  arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, host);
  if (settings.messages == MessageSize::kLarge) {
    arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
    arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  } else {
    arguments.SetMaxReceiveMessageSize(kSmallMessageBytes);
    arguments.SetMaxSendMessageSize(kSmallMessageBytes);
    // Each connection its own budget: one call's oversized answer fails that
    // call alone.
    grpc::ResourceQuota memory("vyra-" + host);
    memory.Resize(kSmallConnectionMemoryBytes);
    arguments.SetResourceQuota(memory);
  }
  // A fresh connection each time, as the platform expects, rather than a
  // subchannel shared with an earlier client of the same host.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The route was decided with every other connection's; gRPC's own reading
  // of the environment (lower-case names only, other NO_PROXY rules) would
  // send a call another way than a token request to the same host.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::string target = host;
  if (settings.proxy.via_proxy) {
    // The channel connects to the proxy and asks it for a tunnel; TLS runs
    // inside it and still checks the origin's name (the default authority).
    target = settings.proxy.proxy;
    arguments.SetString(kConnectServerArg, host);
    if (!settings.proxy.user.empty()) {
      arguments.SetString(kConnectHeadersArg,
                          "Proxy-Authorization:Basic " +
                              EncodeBase64(settings.proxy.user + ":" + settings.proxy.password));
    }
  }
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, credentials, arguments);
  if (!channel) {
    return StatusErrorf(StatusCode::kUnauthenticated, "grpc.Dail: cannot create a channel to {}",
                        host);
  }
  return channel;
}

}  // namespace vyra::platform
