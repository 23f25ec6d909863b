/*
 * Resolves redirect targets and walks a redirect chain with plain GETs. Browse sends a request,
 * prints the answer, and hands the current address and the Location header to ResolveLocation,
 * whose result becomes the next address. ResolveLocation parses the base before splitting it,
 * joins the two by the form of the reference, and parses the result again so that Browse gets a
 * checked address. Nothing is kept between hops except the current address and the hop count.
 */
#include "emulator/browse.h"

#include <chrono>

#include "http/client.h"

namespace vyra::emulator {
namespace {

// "scheme://authority" of an absolute address, and the rest.
struct Split {
  // All three are views into the string given to SplitUrl, which must outlive them.
  std::string_view origin;
  std::string_view path;   // may be empty
  std::string_view query;  // with its "?", may be empty
};

Split SplitUrl(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::size_t scheme_end = url.find("://");
  std::size_t path_start = url.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) path_start = url.size();
  std::size_t query_start = url.find('?', path_start);
  if (query_start == std::string_view::npos) query_start = url.size();
  return {url.substr(0, path_start), url.substr(path_start, query_start - path_start),
          url.substr(query_start)};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  // Each pass shortens the path by dropping a dot segment or moving one segment to out.
  // "/a/b/../c" first builds "/a/b"; then "/../c" cuts out back to "/a" and leaves "/c", which
  // gives "/a/c".
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Keeps a slash to begin the next segment. With out already empty there is nothing to cut,
      // so "/../a" becomes "/a".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // Searching from 1 skips the segment's own leading slash.
      std::size_t next = path.find('/', 1);
      if (next == std::string_view::npos) next = path.size();
      out += path.substr(0, next);
      path.remove_prefix(next);
    }
  }
  return out;
}

// Whether a reference starts with "http://" or "https://"; schemes are
// case-insensitive (RFC 3986 section 3.1).
bool IsHttpAddress(std::string_view reference) {
  auto starts_with = [&](std::string_view prefix) {
    if (reference.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = reference[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with("http://") || starts_with("https://");
}

// Whether a reference starts with a scheme of its own (RFC 3986 section 3.1).
bool HasScheme(std::string_view reference) {
  std::size_t colon = reference.find(':');
  // A colon after "/", "?" or "#" is not a scheme's: "a/b:c" is a relative path. With none of
  // those present, find_first_of gives npos and the comparison is false.
  if (colon == 0 || colon == std::string_view::npos || colon > reference.find_first_of("/?#")) {
    return false;
  }
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(reference[0])) return false;
  for (char c : reference.substr(1, colon - 1)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  if (location.empty()) return Errorf("the redirect has an empty Location");
  auto base_url = http::ParseUrl(base);
  if (!base_url) return base_url.error();
  Split parts = SplitUrl(base);
  std::string resolved;
  // The order of the cases matters: HasScheme would also match http addresses, and "//" also
  // starts with "/".
  if (IsHttpAddress(location)) {
    resolved = std::string(location);
  } else if (HasScheme(location)) {
    return Errorf("a redirect to {} is not an http or https address", location);
  } else if (location.starts_with("//")) {
    resolved = base_url->scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    // Only the part before "?" goes through RemoveDotSegments, so dots in a query stay as they
    // are.
    std::string_view path = location.substr(0, location.find('?'));
    resolved = std::string(parts.origin) + RemoveDotSegments(path) +
               std::string(location.substr(path.size()));
  } else if (location.starts_with("?")) {
    resolved = std::string(parts.origin) + std::string(parts.path.empty() ? "/" : parts.path) +
               std::string(location);
  } else {
    // Keeps the base path up to its last slash: "/a/b" with "c?x" gives "/a/c?x". For an empty
    // path, npos + 1 is 0, so the directory is empty and "/" stands in.
    std::string_view directory = parts.path.substr(0, parts.path.rfind('/') + 1);
    std::string merged = std::string(directory.empty() ? "/" : directory);
    std::string_view path = location.substr(0, location.find('?'));
    merged += path;
    resolved = std::string(parts.origin) + RemoveDotSegments(merged) +
               std::string(location.substr(path.size()));
  }
  resolved = resolved.substr(0, resolved.find('#'));
  if (auto checked = http::ParseUrl(resolved); !checked) return checked.error();
  return resolved;
}

int Browse(const std::string& url, const std::string& ca_file, std::ostream& out,
           std::ostream& err) {
  http::ClientOptions options;
  options.ca_file = ca_file;
  options.io_timeout = std::chrono::seconds(30);
  std::string current = url;
  // hop counts the redirects already followed, so with a limit of 10 the eleventh answer may not
  // be another redirect.
  for (int hop = 0;; ++hop) {
    http::Request request;
    request.url = current;
    request.headers = {{"Accept", "text/html"}, {"User-Agent", "vyra-emulator-browse"}};
    auto response = http::Send(Context(), request, options);
    if (!response) {
      err << "vyra-emulator: GET " << current << ": " << response.error().Text() << "\n";
      return 1;
    }
    out << response->status << " " << current << "\n";
    bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                    response->status == 307 || response->status == 308;
    std::string location = http::HeaderValue(response->headers, "Location");
    // A redirect status without a Location counts as the final answer, and being below 400 it
    // gives 0.
    if (!redirect || location.empty()) return response->status < 400 ? 0 : 1;
    if (hop == kMaxRedirects) {
      err << "vyra-emulator: more than " << kMaxRedirects << " redirects\n";
      return 1;
    }
    auto next = ResolveLocation(current, location);
    if (!next) {
      err << "vyra-emulator: redirect from " << current << ": " << next.error().Text() << "\n";
      return 1;
    }
    current = *next;
  }
}

}  // namespace vyra::emulator
