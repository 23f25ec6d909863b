#ifndef VYRA_EMULATOR_WEB_SERVER_H_
#define VYRA_EMULATOR_WEB_SERVER_H_

// The emulator's web endpoints on one HTTPS port: the sign-in service, its
// code page, the public web site's landing page, the SSH key registration
// page, the public git repositories and the release bucket (its objects
// listing and its downloads).

#include <atomic>
#include <memory>
#include <string>

#include "emulator/gate.h"
#include "emulator/oauth_provider.h"
#include "emulator/ssh_key_registry.h"
#include "http/server.h"

namespace vyra::emulator {

struct WebSettings {
  // 0 picks a free port on 127.0.0.1.
  int port = 0;
  std::string certificate_pem;
  std::string private_key_pem;
  std::string user_email;
  int id_token_lifetime_seconds = 3600;
  // Where registered keys are written, one authorized_keys file per user.
  std::string ssh_keys_folder;
  // Told of each user registering a first key.
  SshKeyRegistry::NewUserHook on_new_ssh_user;
  // Bare repositories served read-only under /git/; none when empty.
  std::string public_git_root;
  // The release bucket's folder (release_bucket.h); none when empty.
  std::string release_bucket_dir;
};

class WebServer {
 public:
  static Result<std::unique_ptr<WebServer>> Start(const WebSettings& settings, Gate& gate);

  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Stops serving; safe to call twice.
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  const OAuthProvider& oauth() const { return *oauth_; }
  SshKeyRegistry& ssh_keys() { return *ssh_keys_; }
  const SshKeyRegistry& ssh_keys() const { return *ssh_keys_; }

 private:
  explicit WebServer(const WebSettings& settings) : settings_(settings) {}

  http::ServerResponse Handle(const http::ServerRequest& request);
  http::ServerResponse CodePage(const http::ServerRequest& request) const;
  http::ServerResponse SshKeysPage(const http::ServerRequest& request);

  WebSettings settings_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<OAuthProvider> oauth_;
  std::unique_ptr<SshKeyRegistry> ssh_keys_;
  // Requests that arrive between the bind and the end of Start wait for
  // nothing: they are answered 503.
  std::atomic<bool> ready_{false};
  // Last, so it stops before the parts its handler uses go.
  std::unique_ptr<http::Server> server_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_WEB_SERVER_H_
