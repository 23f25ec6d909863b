// Feeds arbitrary bytes to the parts of the HTTP module that are ours rather
// than Beast's: addresses, query strings, request targets, proxy addresses
// and the NO_PROXY match. They must neither crash nor hang, and what they
// accept must survive a round trip: an address rebuilt from its parts parses
// back the same, escaped text unescapes to what it was, encoded pairs parse
// back the same. The text before the first newline is also taken as an
// address and the rest as a NO_PROXY list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/parts.h"
#include "util/environment.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void Address(std::string_view text) {
  auto url = vyra::http::ParseUrl(text);
  if (!url.ok()) return;
  Check(!url->host.empty() && url->port >= 1 && url->port <= 65535);
  Check(!url->target.empty() && url->target.front() == '/');
  for (char c : url->target) Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  std::string rebuilt =
      url->scheme + "://" + vyra::http::JoinHostPort(url->host, url->port) + url->target;
  auto again = vyra::http::ParseUrl(rebuilt);
  Check(again.ok() && again->scheme == url->scheme && again->host == url->host &&
        again->port == url->port && again->target == url->target);
}

void Query(std::string_view text) {
  auto unescaped = vyra::http::QueryUnescape(vyra::http::QueryEscape(text));
  Check(unescaped.ok() && *unescaped == text);
  auto pairs = vyra::http::ParseQuery(text);
  if (!pairs.ok()) return;
  auto again = vyra::http::ParseQuery(vyra::http::FormEncode(*pairs));
  Check(again.ok() && *again == *pairs);
}

void RequestTarget(std::string_view text) {
  auto target = vyra::http::SplitTarget(text);
  if (!target.ok()) return;
  // The query is the raw text after the first "?", never unescaped.
  std::size_t question = text.find('?');
  if (text.front() == '/') {
    Check(target->query == (question == std::string_view::npos ? "" : text.substr(question + 1)));
  }
}

void Proxy(std::string_view address, std::string_view no_proxy) {
  (void)vyra::http::ParseProxyAddress(address);
  auto url = vyra::http::ParseUrl(address);
  if (!url.ok()) return;
  const std::string list(no_proxy);
  auto proxied = vyra::http::ProxyFor(
      *url, vyra::FixedEnvironment({{"HTTPS_PROXY", "http://proxy.example:3128"},
                                    {"HTTP_PROXY", "http://proxy.example:3128"},
                                    {"NO_PROXY", list}}));
  // An empty list sends everything through the proxy; "*" sends nothing.
  if (list.find_first_not_of(" \t,") == std::string::npos) Check(!proxied.empty());
  auto direct = vyra::http::ProxyFor(
      *url, vyra::FixedEnvironment(
                {{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "p:1"}, {"NO_PROXY", list + ",*"}}));
  Check(direct.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Address(text);
  Query(text);
  RequestTarget(text);
  std::size_t newline = text.find('\n');
  std::string_view first = text.substr(0, newline);
  std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  Address(first);
  Proxy(first, rest);
  return 0;
}
