/*
 * Answers git's smart HTTP requests for fetching by running git http-backend as a CGI program, one
 * process per request. ServeGitHttp splits the path into a repository name and a remainder,
 * refuses pushes, and lets through two forms only: the GET of info/refs for git-upload-pack and
 * the POST to git-upload-pack. It then builds the CGI environment, passes the body as input, and
 * CgiResponse turns the output into a status, headers and a body. No state is kept between
 * requests.
 */
#include "emulator/git_http.h"

#include <sys/stat.h>

#include <algorithm>

#include "emulator/git_shell.h"
#include "emulator/subprocess.h"

namespace vyra::emulator {
namespace {

constexpr std::string_view kUploadPack = "git-upload-pack";
constexpr std::string_view kReceivePack = "git-receive-pack";

http::ServerResponse PlainText(int status, const std::string& text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, text + "\n"};
}

// A header value passed on to the CGI program: printable ASCII only.
bool IsPlainValue(std::string_view value) {
  // Line breaks and other control characters fail the range test, and so do bytes above 126,
  // whether char is signed or not.
  return value.size() <= 200 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// The first "service" parameter counts. A query that cannot be parsed is treated like one without
// it.
std::string Service(const http::ServerRequest& request) {
  auto query = http::ParseQuery(request.query);
  if (!query) return "";
  for (const auto& [name, value] : *query) {
    if (name == "service") return value;
  }
  return "";
}

// The CGI answer: header lines up to a blank line, then the body.
http::ServerResponse CgiResponse(const std::string& output) {
  std::size_t end = output.find("\r\n\r\n");
  std::size_t separator = 4;
  // Either line ending is accepted and the earlier blank line wins, since the body may contain the
  // other. In "A: b\n\nxx\r\n\r\n" the headers end at 4, not at 8. If neither occurs, both are
  // npos and the test below catches it.
  if (std::size_t lf = output.find("\n\n"); lf < end) {
    end = lf;
    separator = 2;
  }
  if (end == std::string::npos) return PlainText(502, "git http-backend gave no headers");
  http::ServerResponse response;
  std::size_t start = 0;
  while (start < end) {
    // The last header line has no newline before the separator, so its end is capped there.
    std::size_t line_end = std::min(output.find('\n', start), end);
    std::string line = output.substr(start, line_end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = line_end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Status is a CGI convention, not an HTTP header, so it is not passed on. For "404 Not Found"
    // atoi stops at the blank and gives 404; text without a number gives 0 and becomes 502.
    if (name == "Status") {
      response.status = std::atoi(value.c_str());
      if (response.status < 100 || response.status > 599) response.status = 502;
    } else {
      response.headers.emplace_back(name, value);
    }
  }
  response.body = output.substr(end + separator);
  return response;
}

}  // namespace

http::ServerResponse ServeGitHttp(const http::ServerRequest& request,
                                  const std::string& public_root) {
  std::string_view path = request.path;
  // The caller must route only paths that begin with the prefix here; removing more than the view
  // holds is undefined. What remains, such as "x.git/info/refs", splits into "x.git" and
  // "info/refs".
  path.remove_prefix(std::string_view(kGitHttpPrefix).size());
  std::size_t slash = path.find('/');
  std::string_view name = path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  // The checks on a repository path part keep the path handed to
  // http-backend inside `public_root`: no "..", no other folders.
  if (!IsRepoNamePart(name) || name.size() < 5 || name.substr(name.size() - 4) != ".git") {
    return PlainText(404, "Repository not found.");
  }
  // A push first asks info/refs for git-receive-pack, so it is refused there, before any objects
  // are sent.
  std::string service = rest == "info/refs" ? Service(request) : "";
  if (rest == kReceivePack || service == kReceivePack) {
    return PlainText(403, "This repository is read-only: pushes are refused.");
  }
  bool refs = rest == "info/refs" && service == kUploadPack && request.method == "GET";
  bool fetch = rest == kUploadPack && request.method == "POST";
  if (!refs && !fetch) {
    return PlainText(404, "Only git's smart HTTP protocol for fetching is served here.");
  }
  std::string repository = public_root + "/" + std::string(name);
  struct stat info {};
  // A repository has a HEAD file at its top, so a missing one gives a plain 404 without starting
  // git.
  if (stat((repository + "/HEAD").c_str(), &info) != 0) {
    return PlainText(404, "Repository not found.");
  }

  Invocation invocation;
  invocation.argv = {"git", "http-backend"};
  // The host's own git configuration is shut out, so answers do not depend on the machine.
  // GIT_HTTP_EXPORT_ALL serves repositories that lack a git-daemon-export-ok file. The query
  // string is rebuilt from the request's form, not copied from the client.
  invocation.env = {{"PATH", SystemPath()},
                    {"HOME", public_root},
                    {"LC_ALL", "C"},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                    {"GIT_PROJECT_ROOT", public_root},
                    {"GIT_HTTP_EXPORT_ALL", "1"},
                    {"GATEWAY_INTERFACE", "CGI/1.1"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"},
                    {"SERVER_SOFTWARE", "vyra-emulator"},
                    {"REMOTE_ADDR", "127.0.0.1"},
                    {"REQUEST_METHOD", request.method},
                    {"PATH_INFO", "/" + std::string(name) + "/" + std::string(rest)},
                    {"QUERY_STRING", refs ? "service=git-upload-pack" : ""},
                    {"CONTENT_LENGTH", std::to_string(request.body.size())}};
  // http-backend needs these to unpack a gzip body and to choose the protocol version. A value
  // that fails the check is left out and the request goes on without it.
  for (const auto& [header, variable] : {std::pair{"Content-Type", "CONTENT_TYPE"},
                                         std::pair{"Content-Encoding", "HTTP_CONTENT_ENCODING"},
                                         std::pair{"Git-Protocol", "HTTP_GIT_PROTOCOL"}}) {
    std::string value = http::HeaderValue(request.headers, header);
    if (!value.empty() && IsPlainValue(value)) invocation.env[variable] = value;
  }
  invocation.input = request.body;
  auto result = RunSubprocess(invocation);
  if (!result) return PlainText(500, result.error().Text());
  // A failed run that still wrote output goes to CgiResponse, as that output may carry its own
  // error status.
  if (result->exit_code != 0 && result->out.empty()) {
    return PlainText(500, SubprocessError(invocation, *result).Text());
  }
  return CgiResponse(result->out);
}

}  // namespace vyra::emulator
