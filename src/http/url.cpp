// Addresses, query strings, request targets, header checks and the proxy
// choice: the parts of the module that need no connection.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/client.h"
#include "http/parts.h"

namespace vyra::http {
namespace {

// Upper-case digits for the percent escapes that Split and QueryEscape write; HexValue accepts
// both cases when reading.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Works on ASCII alone, so the result does not depend on the locale and bytes above 0x7F pass
// through unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Setting bit 0x20 folds upper-case letters onto lower case, so one range test covers both. Bytes
// of 0x80 and above keep their high bit and match nothing.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only `text` is lowered, so `prefix` must already be lower case or it can never match.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 4 or 16 bytes of an IP literal, or nothing for a name.
std::optional<std::string> IpBytes(std::string_view host) {
  std::string text(host);
  // The buffer has room for the larger, 16-byte form; the length of the returned string tells
  // callers which family matched.
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), 16);
  }
  return std::nullopt;
}

// Accepts digits only, so a sign or a space is an error. Leading zeros pass: "00080" gives 80.
Result<int> ParsePort(std::string_view text) {
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("invalid port");
  }
  int port = 0;
  for (char c : text) port = port * 10 + (c - '0');
  if (port < 1 || port > 65535) return Errorf("port out of range");
  return port;
}

// What Split hands to ParseUrl and ParseProxyAddress, which treat user information differently.
struct SplitAddress {
  Url url;
  // A view into the text given to Split, still percent-escaped; that text must outlive this
  // struct.
  std::string_view user_info;
  bool has_user_info = false;
};

// Splits an absolute address into its parts; the errors do not repeat the
// address, whose user information may hold a password.
Result<SplitAddress> Split(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return Errorf("it contains a space or a control character");
  }
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Errorf("it does not start with http(s)://");
  SplitAddress out;
  out.url.scheme = Lower(text.substr(0, scheme_end));
  if (out.url.scheme != "http" && out.url.scheme != "https") {
    return Errorf("unsupported scheme {:?}", text.substr(0, scheme_end));
  }
  // Checked over the whole text, so a '#' is refused wherever it stands and the steps below need
  // not consider one.
  if (text.find('#') != std::string_view::npos) return Errorf("it has a fragment");
  std::string_view rest = text.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last '@' separates, so user information may itself contain one: "a@b@host" splits into
  // "a@b" and "host".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.has_user_info = true;
    out.user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("unclosed [ in host");
    // The host is stored without its brackets; JoinHostPort puts them back when an address is
    // written out.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("unexpected text after ]");
      has_port = true;
      port = after.substr(1);
    }
    auto bytes = IpBytes(host);
    if (!bytes || bytes->size() != 16) return Errorf("invalid IPv6 address in brackets");
  } else {
    // The first colon starts the port, so an IPv6 address without brackets fails: "fe80::1" leaves
    // ":1" as the port, which ParsePort rejects.
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      has_port = true;
      port = authority.substr(colon + 1);
    }
    // An empty host passes this test, which is why emptiness is checked separately after both
    // branches.
    if (!std::all_of(host.begin(), host.end(), IsUnreserved)) {
      return Errorf("invalid character in host");
    }
  }
  if (host.empty()) return Errorf("empty host");
  out.url.host = std::string(host);
  if (has_port) {
    auto number = ParsePort(port);
    if (!number.ok()) return number.error();
    out.url.port = *number;
  } else {
    out.url.port = out.url.scheme == "https" ? 443 : 80;
  }

  // Bytes beyond ASCII cannot stand in a request line as they are.
  if (target.empty() || target.front() == '?') out.url.target = "/";
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      // ASCII is copied as it stands, including '%', so escapes already in the address are not
      // escaped twice.
      out.url.target.push_back(c);
    } else {
      // Each byte is escaped by itself: the two UTF-8 bytes C3 A9 become "%C3%A9".
      out.url.target += {'%', kHexDigits[u >> 4], kHexDigits[u & 15]};
    }
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Keeps the name with the value so that messages can say which variable supplied a setting.
struct SetVariable {
  std::string name;
  std::string value;
};

// The first of `names` that is set and not blank.
std::optional<SetVariable> FirstSet(const Environment& env,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = env(name);
    // A blank value counts as unset, so an empty https_proxy lets HTTPS_PROXY be tried next.
    if (value && !Trim(*value).empty())
      return SetVariable{std::string(name), std::string(Trim(*value))};
  }
  return std::nullopt;
}

// Whether one NO_PROXY entry covers host:port; `host` is lower case.
bool NoProxyEntryMatches(std::string_view entry, const std::string& host, int port) {
  // The caller must pass `entry` trimmed and in lower case too, since the comparisons below are
  // exact.
  if (entry == "*") return true;
  std::string_view entry_host = entry;
  std::string_view entry_port;
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entry_host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) entry_port = after.substr(1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry_host = entry.substr(0, entry.find(':'));
    entry_port = entry.substr(entry.find(':') + 1);
  }
  // An entry without a port covers every port; one with a port must match it exactly, and an
  // invalid port makes the entry match nothing.
  if (!entry_port.empty()) {
    auto number = ParsePort(entry_port);
    if (!number.ok() || *number != port) return false;
  }
  if (entry_host.empty()) return false;

  auto entry_ip = IpBytes(entry_host);
  // Addresses are compared as bytes, so "::1" matches "0:0:0:0:0:0:0:1". An IP entry never falls
  // through to the suffix match below.
  if (entry_ip) {
    auto host_ip = IpBytes(host);
    return host_ip && *host_ip == *entry_ip;
  }
  std::string_view domain = entry_host;
  // "*.example.com", ".example.com" and "example.com" all reduce to the same domain, so each
  // covers the domain itself as well as its subdomains.
  if (domain.substr(0, 2) == "*.") domain.remove_prefix(2);
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (domain.empty()) return false;
  if (name == domain) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return name.size() > domain.size() && name.substr(name.size() - domain.size()) == domain &&
         name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

// Returns the first match in the order of `headers`. An absent header and one with an empty value
// both give an empty string.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    // Comparing sizes first avoids a lowered copy of keys that cannot match.
    if (key.size() == wanted.size() && Lower(key) == wanted) return value;
  }
  return {};
}

Result<Url> ParseUrl(std::string_view url) {
  auto split = Split(url);
  // An address with user information is not repeated: it is usually a password.
  std::size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  // If no delimiter follows, the subtraction yields a very large count, which substr cuts to the
  // end of the text.
  std::string_view head = url.substr(authority, url.find_first_of("/?#", authority) - authority);
  bool secret = head.find('@') != std::string_view::npos;
  if (!split.ok() && !secret) {
    return Errorf("invalid address {:?}: {}", url, split.error().Text());
  }
  if (!split.ok()) return Errorf("invalid address: {}", split.error().Text());
  // Tests the flag and not the text, so an empty user part before '@' is refused as well.
  if (split->has_user_info) {
    return Errorf("invalid address: user information (user@host) is not supported");
  }
  return std::move(split->url);
}

Result<ProxyAddress> ParseProxyAddress(std::string_view text) {
  // Owns the text that split->user_info points into, so it must stay unchanged until user and
  // password are decoded.
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto split = Split(full);
  if (!split.ok()) return split.error();
  if (split->url.scheme != "http") {
    return Errorf("unsupported proxy scheme {:?}", split->url.scheme);
  }
  ProxyAddress proxy;
  proxy.url = split->url;
  if (split->has_user_info) {
    std::string_view info = split->user_info;
    // The first colon separates, so a password may contain more: "u:a:b" gives "a:b". Decoding
    // comes after the split, so a user name can carry a colon as "%3A".
    std::size_t colon = info.find(':');
    auto user = PathUnescape(info.substr(0, colon));
    auto password = colon == std::string_view::npos ? Result<std::string>(std::string())
                                                    : PathUnescape(info.substr(colon + 1));
    if (!user.ok() || !password.ok()) return Errorf("invalid escape in the proxy user information");
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
  }
  return proxy;
}

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host can only mean IPv6 here, so "::1" and 80 give "[::1]:80". Pass the host
  // without brackets, as Split stores it.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A '+' stays a plus,
// unlike in QueryUnescape.
Result<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text; "%4" at the end gives -1 and so an error. The low
    // digit is read only once the high one is valid.
    int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0) return Errorf("invalid escape {:?}", text.substr(i, 3));
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

Result<Target> SplitTarget(std::string_view target) {
  std::string_view origin_form = target;
  // Declared out here because origin_form may view it until the end of the function.
  std::string absolute_target;
  if (StartsWithIgnoreCase(target, "http://") || StartsWithIgnoreCase(target, "https://")) {
    auto url = ParseUrl(target);
    if (!url.ok()) return Errorf("invalid request target");
    absolute_target = std::move(url->target);
    origin_form = absolute_target;
  } else if (target == "*") {
    return Target{"*", ""};
  } else if (target.empty() || target.front() != '/') {
    return Errorf("invalid request target");
  }
  Target out;
  // The split comes before decoding, so an escaped "%3F" stays in the path. The query is left
  // escaped, as ParseQuery needs it.
  std::size_t question = origin_form.find('?');
  auto path = PathUnescape(origin_form.substr(0, question));
  if (!path.ok()) return Errorf("invalid escape in the request path");
  out.path = std::move(*path);
  if (question != std::string_view::npos) out.query = origin_form.substr(question + 1);
  return out;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// An empty value is valid. A tab is allowed inside but not at either end, and CR and LF are
// refused because they would end the header line. Bytes above ASCII pass.
bool IsFieldValue(std::string_view text) {
  if (!text.empty() &&
      (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t')) {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return IsControl(u) && u != '\t';
  });
}

// Whole seconds print as seconds, so 2000 gives "2s", 1500 gives "1500ms" and zero gives "0s".
std::string FormatDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

// A literal plus becomes "%2B" because '+' stands for a space: "a+b c" gives "a%2Bb+c", which
// QueryUnescape turns back.
std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHexDigits[u >> 4], kHexDigits[u & 15]};
    }
  }
  return out;
}

// The bounds and errors are those of PathUnescape; only the treatment of '+' differs.
Result<std::string> QueryUnescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out.push_back(' ');
    } else if (value[i] != '%') {
      out.push_back(value[i]);
    } else {
      int high = i + 2 < value.size() ? HexValue(value[i + 1]) : -1;
      int low = high >= 0 ? HexValue(value[i + 2]) : -1;
      if (low < 0) return Errorf("invalid escape {:?}", value.substr(i, 3));
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

// Keeps the order of the fields and any repeated names.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every pair adds at least its '=', so `out` is empty only before the first pair, even when
    // names are empty.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

// Splits on '&' and '=' before decoding, so their escaped forms stay inside names and values.
// "a=1&&b" gives ("a", "1") and ("b", ""); one bad escape fails the whole query.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates: "a=b=c" has the value "b=c".
    std::size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : QueryUnescape(pair.substr(eq + 1));
    if (!name.ok()) return Errorf("invalid query pair {:?}: {}", pair, name.error().Text());
    if (!value.ok()) return Errorf("invalid query pair {:?}: {}", pair, value.error().Text());
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

namespace {

// The variable naming the proxy for `url`, unless NO_PROXY sends it direct.
// Lower case first, as curl reads them.
std::optional<SetVariable> ProxyVariableFor(const Url& url, const Environment& env) {
  // Without an environment to ask there is no proxy, and `env` must not be called.
  if (!env) return std::nullopt;
  auto proxy = url.scheme == "https" ? FirstSet(env, {"https_proxy", "HTTPS_PROXY"})
                                     : FirstSet(env, {"http_proxy", "HTTP_PROXY"});
  if (!proxy) return std::nullopt;
  auto no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"});
  if (no_proxy) {
    // Split lowers the scheme but not the host, so it is done here, as NoProxyEntryMatches
    // requires.
    std::string host = Lower(url.host);
    std::string_view rest = no_proxy->value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string entry = Lower(Trim(rest.substr(0, comma)));
      // The first matching entry decides for a direct connection; empty entries, such as after a
      // trailing comma, are skipped.
      if (!entry.empty() && NoProxyEntryMatches(entry, host, url.port)) return std::nullopt;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return proxy;
}

}  // namespace

// Returns the trimmed value without parsing it, so it may be an invalid address and still holds
// any user information. Empty means direct.
std::string ProxyFor(const Url& url, const Environment& env) {
  auto variable = ProxyVariableFor(url, env);
  return variable ? variable->value : std::string();
}

std::string ProxyRoute::Via() const {
  if (!via_proxy) return {};
  return fmt::format("via proxy {} (from {})", proxy, variable);
}

std::string ProxyRoute::Hint(std::string_view origin) const {
  if (!via_proxy) return {};
  return fmt::format(
      "{} was reached through the proxy {} that {} names: check that the proxy runs and lets "
      "connections to {} through, or list that host in NO_PROXY to go direct.",
      origin, proxy, variable, origin);
}

namespace {

// Builds the route for a proxy already chosen; NO_PROXY plays no part here.
Result<ProxyRoute> RouteThrough(const SetVariable& variable) {
  ProxyRoute route;
  auto parsed = ParseProxyAddress(variable.value);
  // The address itself is not repeated: it may hold a password.
  if (!parsed.ok()) {
    return Errorf("invalid proxy address in {}: {}", variable.name, parsed.error().Text());
  }
  route.via_proxy = true;
  // This joined form goes into the texts of Via and Hint, and leaves out user and password; `host`
  // keeps an IPv6 address without brackets.
  route.proxy = JoinHostPort(parsed->url.host, parsed->url.port);
  route.host = parsed->url.host;
  route.port = parsed->url.port;
  route.variable = variable.name;
  route.user = std::move(parsed->user);
  route.password = std::move(parsed->password);
  return route;
}

}  // namespace

// A route left at its defaults stands for a direct connection; an error means that the chosen
// variable holds an unusable address.
Result<ProxyRoute> RouteFor(const Url& url, const Environment& env) {
  auto variable = ProxyVariableFor(url, env);
  if (!variable) return ProxyRoute();
  return RouteThrough(*variable);
}

// Reads the settings before any target is known, so NO_PROXY is handed over as text and not
// applied.
HttpsProxySettings HttpsProxyFromEnv(const Environment& env) {
  HttpsProxySettings settings;
  if (!env) return settings;
  if (auto proxy = FirstSet(env, {"https_proxy", "HTTPS_PROXY"})) {
    // The Result is stored as it is, so an invalid address is kept as an error for the caller to
    // handle.
    settings.proxy = RouteThrough(*proxy);
  }
  if (auto no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"})) {
    settings.no_proxy_variable = no_proxy->name;
    settings.no_proxy = no_proxy->value;
  }
  return settings;
}

Error WithAddressHint(Error error, std::string_view what, std::string_view url,
                      std::string_view setting) {
  // A hint already present is kept, so calling this on an error that has one changes nothing.
  if (!error.Hint().empty()) return error;
  return error.WithHint(
      fmt::format("{} was tried at {}; the setting {} chooses that address.", what, url, setting));
}

Result<ProxyRoute> RouteForTls(std::string_view host_port, const Environment& env) {
  // The https scheme selects the https_proxy variables and makes 443 the default port. An IPv6
  // host needs its brackets here.
  auto url = ParseUrl("https://" + std::string(host_port) + "/");
  if (!url.ok()) return Errorf("invalid address {:?}", host_port);
  return RouteFor(*url, env);
}

}  // namespace vyra::http
