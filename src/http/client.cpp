#include "http/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http/conn.h"
#include "http/message.h"

namespace vyra::http {
namespace {

constexpr std::string_view kUserAgent = "vyra";
// A peer that keeps sending interim (1xx) answers is not answering.
constexpr int kMaxInterimResponses = 16;
constexpr std::size_t kReadSize = 64 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Reads responses from a connection, keeping what arrived past the part
// taken so far.
class ResponseReader {
 public:
  explicit ResponseReader(Conn* conn) : conn_(conn) {}

  Result<ResponseHead> ReadHead() {
    std::size_t searched = 0;
    while (true) {
      std::size_t end = FindHeadEnd(pending_, searched);
      if (end != 0) {
        auto head = ParseResponseHead(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end);
        if (!head.ok()) {
          return Errorf("malformed response from {}: {}", conn_->peer(), head.error().Text());
        }
        return head;
      }
      if (pending_.size() > kMaxHeadBytes) {
        return Errorf("response header from {} is larger than {} bytes", conn_->peer(),
                      kMaxHeadBytes);
      }
      searched = pending_.size() < 3 ? 0 : pending_.size() - 3;
      auto got = Fill();
      if (!got.ok()) return got.error();
      if (*got == 0) {
        if (pending_.empty()) {
          return Errorf("{} closed the connection without answering", conn_->peer());
        }
        return Errorf("{} closed the connection in the middle of the response header",
                      conn_->peer());
      }
    }
  }

  // Delivers the body to `emit` as `framing` delimits it.
  Error ReadBody(const BodyFraming& framing, const ChunkedDecoder::Emit& emit) {
    switch (framing.kind) {
      case BodyFraming::Kind::kNone:
        return {};
      case BodyFraming::Kind::kLength: {
        std::uint64_t left = framing.length;
        while (true) {
          std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, pending_.size()));
          if (take > 0) {
            if (Error error = emit(std::string_view(pending_).substr(0, take))) return error;
            pending_.erase(0, take);
            left -= take;
          }
          if (left == 0) return {};
          auto got = Fill();
          if (!got.ok()) return got.error();
          if (*got == 0) {
            return Errorf("{} closed the connection {} bytes before the end of the body",
                          conn_->peer(), left);
          }
        }
      }
      case BodyFraming::Kind::kChunked: {
        ChunkedDecoder decoder;
        bool emit_failed = false;
        auto guarded = [&](std::string_view piece) {
          Error error = emit(piece);
          emit_failed = static_cast<bool>(error);
          return error;
        };
        while (true) {
          auto used = decoder.Feed(pending_, guarded);
          if (!used.ok() && emit_failed) return used.error();
          if (!used.ok()) {
            return Errorf("malformed chunked body from {}: {}", conn_->peer(), used.error().Text());
          }
          pending_.erase(0, *used);
          if (decoder.done()) return {};
          auto got = Fill();
          if (!got.ok()) return got.error();
          if (*got == 0) {
            return Errorf("{} closed the connection before the end of the chunked body",
                          conn_->peer());
          }
        }
      }
      case BodyFraming::Kind::kUntilClose:
        while (true) {
          if (!pending_.empty()) {
            if (Error error = emit(pending_)) return error;
            pending_.clear();
          }
          auto got = Fill();
          if (!got.ok()) return got.error();
          if (*got == 0) return {};
        }
    }
    return {};
  }

 private:
  Result<std::size_t> Fill() {
    std::size_t old_size = pending_.size();
    pending_.resize(old_size + kReadSize);
    auto got = conn_->Read(pending_.data() + old_size, kReadSize);
    pending_.resize(old_size + (got.ok() ? *got : 0));
    return got;
  }

  Conn* conn_;
  std::string pending_;
};

// Whether the caller's header is one the client writes itself.
bool IsManagedHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Connection") ||
         EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Host") ||
         EqualsIgnoreCase(name, "Proxy-Authorization");
}

Error CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return Errorf("invalid request method {:?}", request.method);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Errorf("invalid header name {:?}", name);
    // The value is not shown: it may be a credential.
    if (!IsFieldValue(value)) return Errorf("invalid value for header {}", name);
  }
  return {};
}

std::string BasicCredentials(const ProxyAddress& proxy) {
  return "Basic " + Base64(proxy.user + ":" + proxy.password);
}

Result<Response> Exchange(const Context& ctx, const Request& request, const ClientOptions& options,
                          const BodySink* sink) {
  auto url = ParseUrl(request.url);
  if (!url.ok()) return url.error();
  if (Error error = CheckRequest(request)) return error;
  bool https = url->scheme == "https";
  std::string origin = JoinHostPort(url->host, url->port);

  std::optional<ProxyAddress> proxy;
  if (std::string proxy_text = ProxyFor(*url, options.env); !proxy_text.empty()) {
    auto parsed = ParseProxyAddress(proxy_text);
    if (!parsed.ok()) {
      return Errorf("invalid proxy address in {}: {}", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                    parsed.error().Text());
    }
    proxy = std::move(*parsed);
  }

  SslCtxPtr ssl_ctx;
  if (https) {
    auto made = NewClientSslCtx(options.ca_file);
    if (!made.ok()) return made.error();
    ssl_ctx = std::move(*made);
  }

  Conn::CancelCheck cancelled = [&ctx] { return ctx.Cancelled(); };
  const Url& first_hop = proxy ? proxy->url : *url;
  auto dialed = Conn::Dial(first_hop.host, first_hop.port, options.io_timeout, cancelled,
                           options.overall_timeout);
  if (!dialed.ok()) {
    if (proxy) return Errorf("proxy: {}", dialed.error().Text());
    return dialed.error();
  }
  std::unique_ptr<Conn> conn = std::move(*dialed);
  conn->set_timeout(options.io_timeout);

  if (proxy && https) {
    RequestHead connect{"CONNECT", origin, 1, {{"Host", origin}}};
    if (!proxy->user.empty())
      connect.headers.emplace_back("Proxy-Authorization", BasicCredentials(*proxy));
    if (Error error = conn->WriteAll(FormatRequestHead(connect))) return error;
    ResponseReader reader(conn.get());
    auto answer = reader.ReadHead();
    if (!answer.ok()) return answer.error();
    if (answer->status / 100 != 2) {
      return Errorf("proxy {} refused the tunnel to {}: {} {}", conn->peer(), origin,
                    answer->status, answer->reason);
    }
  }
  if (https) {
    if (Error error = conn->StartClientTls(ssl_ctx.get(), url->host)) return error;
  }

  RequestHead head;
  head.method = request.method;
  head.target =
      proxy && !https ? fmt::format("{}://{}{}", url->scheme, origin, url->target) : url->target;
  bool default_port = url->port == (https ? 443 : 80);
  std::string bare_host =
      url->host.find(':') == std::string::npos ? url->host : "[" + url->host + "]";
  head.headers.emplace_back("Host", default_port ? bare_host : origin);
  if (HeaderValue(request.headers, "User-Agent").empty()) {
    head.headers.emplace_back("User-Agent", std::string(kUserAgent));
  }
  for (const auto& header : request.headers) {
    if (!IsManagedHeader(header.first)) head.headers.push_back(header);
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    head.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  }
  if (proxy && !https && !proxy->user.empty()) {
    head.headers.emplace_back("Proxy-Authorization", BasicCredentials(*proxy));
  }
  head.headers.emplace_back("Connection", "close");

  std::string message = FormatRequestHead(head);
  Error write_error = conn->WriteAll(message);
  if (!write_error) write_error = conn->WriteAll(request.body);
  // A server may answer (say 413) and close before taking the whole body;
  // its answer explains more than the failed write.
  if (write_error && ctx.Cancelled()) return write_error;

  ResponseReader reader(conn.get());
  Response response;
  ResponseHead answer;
  for (int interim = 0;; ++interim) {
    auto read = reader.ReadHead();
    if (!read.ok()) return write_error ? write_error : read.error();
    answer = std::move(*read);
    if (answer.status >= 200 || answer.status == 101) break;
    if (interim == kMaxInterimResponses) {
      return Errorf("{} sent too many interim responses", conn->peer());
    }
  }
  response.status = answer.status;
  response.reason = std::move(answer.reason);
  response.headers = std::move(answer.headers);
  ResponseHead framing_head{answer.minor_version, response.status, {}, response.headers};
  auto framing = ResponseFraming(request.method, framing_head);
  if (!framing.ok()) {
    return Errorf("malformed response from {}: {}", conn->peer(), framing.error().Text());
  }

  std::size_t limit = options.max_body_bytes;
  if (sink == nullptr && framing->kind == BodyFraming::Kind::kLength && framing->length > limit) {
    return Errorf("response body from {} is {} bytes, more than the limit of {}", origin,
                  framing->length, limit);
  }
  Error body_error = reader.ReadBody(*framing, [&](std::string_view piece) -> Error {
    if (sink != nullptr) return (*sink)(piece);
    if (piece.size() > limit - response.body.size()) {
      return Errorf("response body from {} is larger than the limit of {} bytes", origin, limit);
    }
    response.body.append(piece);
    return {};
  });
  if (body_error) return body_error;
  return response;
}

}  // namespace

Result<Response> Send(const Context& ctx, const Request& request, const ClientOptions& options) {
  return Exchange(ctx, request, options, nullptr);
}

Result<Response> SendToSink(const Context& ctx, const Request& request,
                            const ClientOptions& options, const BodySink& sink) {
  return Exchange(ctx, request, options, sink ? &sink : nullptr);
}

}  // namespace vyra::http
