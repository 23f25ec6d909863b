#include "emulator/web_server.h"

#include "emulator/release_bucket.h"

#include <algorithm>
#include <cctype>

#include "emulator/git_http.h"
#include "emulator/html.h"
#include "http/client.h"

namespace vyra::emulator {
namespace {

bool IsFormBody(const http::ServerRequest& request) {
  std::string type = http::HeaderValue(request.headers, "Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/x-www-form-urlencoded";
}

// The first value of `name` in a query or form, or empty.
std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string_view name, bool* present = nullptr) {
  for (const auto& [key, value] : pairs) {
    if (key == name) {
      if (present != nullptr) *present = true;
      return value;
    }
  }
  if (present != nullptr) *present = false;
  return "";
}

http::ServerResponse MethodNotAllowed(std::string_view allowed) {
  auto page = HtmlPage(405, "Method not allowed", "<p>Method not allowed.</p>");
  page.headers.emplace_back("Allow", std::string(allowed));
  return page;
}

}  // namespace

Result<std::unique_ptr<WebServer>> WebServer::Start(const WebSettings& settings, Gate& gate) {
  std::unique_ptr<WebServer> web(new WebServer(settings));
  http::ServerOptions options;
  options.port = settings.port;
  options.tls_certificate_pem = settings.certificate_pem;
  options.tls_private_key_pem = settings.private_key_pem;
  auto server = http::Server::Start(
      options,
      [self = web.get()](const http::ServerRequest& request) { return self->Handle(request); });
  if (!server) return Errorf("serving the web endpoints: {}", server.error().Text());
  web->server_ = std::move(*server);
  web->port_ = web->server_->port();
  web->url_ = "https://127.0.0.1:" + std::to_string(web->port_);

  OAuthSettings oauth;
  oauth.accounts_url = web->url_;
  oauth.code_page_redirect_uri = web->url_ + "/authcode.html";
  oauth.user_email = settings.user_email;
  oauth.id_token_lifetime_seconds = settings.id_token_lifetime_seconds;
  auto provider = OAuthProvider::Make(std::move(oauth), gate);
  if (!provider) return provider.error();
  web->oauth_ = std::move(*provider);
  web->ssh_keys_ =
      std::make_unique<SshKeyRegistry>(settings.ssh_keys_folder, settings.on_new_ssh_user);
  if (Error error = web->ssh_keys_->Reset()) return error;
  web->ready_.store(true);
  return web;
}

WebServer::~WebServer() { Stop(); }

void WebServer::Stop() {
  if (server_) server_->Stop();
}

http::ServerResponse WebServer::Handle(const http::ServerRequest& request) {
  if (!ready_.load()) return HtmlPage(503, "Starting", "<p>The emulator is starting.</p>");
  const std::string& path = request.path;
  if (path == "/o/oauth2/auth" || path == "/o/oauth2/auth/oauthchooseaccount") {
    return oauth_->Authorize(request);
  }
  if (path == "/token") return oauth_->Token(request);
  if (path == "/authcode.html") return CodePage(request);
  if (path == "/user/ssh_keys") return SshKeysPage(request);
  if (!settings_.public_git_root.empty() && path.rfind(kGitHttpPrefix, 0) == 0) {
    return ServeGitHttp(request, settings_.public_git_root);
  }
  if (!settings_.release_bucket_dir.empty()) {
    const std::string listing = std::string("/storage/v1/b/") + kReleaseBucket + "/o";
    const std::string downloads = std::string("/") + kReleaseBucket + "/";
    if (path == listing) {
      return {
          200, {{"Content-Type", "application/json"}}, ListingJson(settings_.release_bucket_dir)};
    }
    if (path.rfind(downloads, 0) == 0) {
      auto object = ReadObject(settings_.release_bucket_dir, path.substr(downloads.size()));
      if (!object) return {404, {{"Content-Type", "text/plain"}}, "No such object\n"};
      return {200, {{"Content-Type", "application/octet-stream"}}, *object};
    }
  }
  if (path == "/") {
    if (request.method != "GET") return MethodNotAllowed("GET");
    return HtmlPage(200, "vyra",
                    "<h1>vyra</h1>\n<p>You are signed in. You can close this window and go back "
                    "to the command line.</p>");
  }
  return HtmlPage(404, "Not found", "<p>There is no page at this address.</p>");
}

http::ServerResponse WebServer::CodePage(const http::ServerRequest& request) const {
  if (request.method != "GET") return MethodNotAllowed("GET");
  auto query = http::ParseQuery(request.query);
  if (!query) return ErrorPage(400, "invalid_request", query.error().Text());
  bool has_error = false;
  std::string error = FirstValue(*query, "error", &has_error);
  if (has_error) return ErrorPage(400, error.empty() ? "unknown_error" : error, "Sign-in failed.");
  std::string code = FirstValue(*query, "code");
  if (code.empty()) return ErrorPage(400, "invalid_request", "There is no sign-in code to show.");
  return HtmlPage(200, "Sign in",
                  "<h1>Sign in</h1>\n<p>Copy this code, switch to the command line and paste it "
                  "there:</p>\n<textarea id=\"code\" readonly rows=\"3\" cols=\"80\">" +
                      HtmlEscape(code) + "</textarea>");
}

http::ServerResponse WebServer::SshKeysPage(const http::ServerRequest& request) {
  if (request.method == "GET") {
    return HtmlPage(200, "SSH keys",
                    "<h1>SSH keys</h1>\n"
                    "<form method=\"post\" action=\"/user/ssh_keys\">\n"
                    "<p><label>E-mail <input name=\"email\" type=\"email\" value=\"" +
                        HtmlEscape(settings_.user_email) +
                        "\"></label></p>\n"
                        "<p><label>Public key<br><textarea name=\"key\" rows=\"4\" cols=\"80\" "
                        "placeholder=\"ssh-ed25519 AAAA... comment\"></textarea></label></p>\n"
                        "<p><button type=\"submit\">Register</button></p>\n</form>");
  }
  if (request.method != "POST") return MethodNotAllowed("GET, POST");
  auto refused = [](std::string_view reason) {
    return HtmlPage(400, "SSH key refused",
                    "<h1>SSH key refused</h1>\n<p>" + HtmlEscape(reason) + "</p>");
  };
  if (!IsFormBody(request)) {
    return refused("The form must be sent as application/x-www-form-urlencoded.");
  }
  auto form = http::ParseQuery(request.body);
  if (!form) return refused(form.error().Text());
  bool has_email = false;
  bool has_key = false;
  std::string email = FirstValue(*form, "email", &has_email);
  std::string key = FirstValue(*form, "key", &has_key);
  if (!has_email || email.empty()) return refused("The e-mail address is missing.");
  if (!has_key || key.empty()) return refused("The public key is missing.");
  auto added = ssh_keys_->Register(email, key);
  if (!added) return refused(added.error().Text());
  std::string who = HtmlEscape(email);
  if (!*added) {
    return HtmlPage(
        200, "SSH key registered",
        "<h1>SSH key registered</h1>\n<p>This key was already registered for " + who + ".</p>");
  }
  return HtmlPage(201, "SSH key registered",
                  "<h1>SSH key registered</h1>\n<p>The key is registered for " + who + ".</p>");
}

}  // namespace vyra::emulator
