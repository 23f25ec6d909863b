#ifndef VYRA_EMULATOR_GIT_HTTP_H_
#define VYRA_EMULATOR_GIT_HTTP_H_

// Public repositories over HTTPS, read-only and without credentials: the
// fetch half of git's smart HTTP protocol, answered by `git http-backend`
// run as a CGI program for each request.

#include <string>

#include "http/server.h"

namespace vyra::emulator {

// Where the web server serves them.
inline constexpr char kGitHttpPrefix[] = "/git/";

// Answers a request whose path starts with kGitHttpPrefix for the bare
// repositories in `public_root`: "/git/<name>.git/info/refs" with
// "service=git-upload-pack" and "/git/<name>.git/git-upload-pack". Pushes
// get 403; anything else 404.
http::ServerResponse ServeGitHttp(const http::ServerRequest& request,
                                  const std::string& public_root);

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_GIT_HTTP_H_
