#ifndef VYRA_EMULATOR_EMULATOR_H_
#define VYRA_EMULATOR_EMULATOR_H_

// The local platform: every service the client talks to, the gRPC services on
// one loopback port and the web endpoints (sign-in, SSH key registration,
// public git repositories) on another, both over TLS, with in-memory state
// loaded from a fixture, and optionally the source repositories' git host
// over SSH on port 2022. Tests run it in-process; the vyra-emulator binary
// runs it for the demo.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "vyra/emulator/v1/control.pb.h"

namespace vyra::emulator {

// Fault switches; see control.proto for what each one does.
using Faults = ::vyra::emulator::v1::Faults;

struct EmulatorOptions {
  // Folder that receives ca.pem, env and emulator.pid; created when missing.
  std::string data_dir;
  // Fixture file; empty loads the built-in demo fixture.
  std::string fixture_path;
  // Fixture text; when non-empty it is used instead of any file.
  std::string fixture_text;
  // 0 picks a free port.
  int grpc_port = 0;
  // Port of the HTTPS web endpoints; 0 picks a free port.
  int http_port = 0;
  // The account the sign-in pages approve at once.
  std::string user_email = "builder@acme.example";
  // Seconds between "iat" and "exp" of the identity tokens issued.
  int id_token_lifetime_seconds = 3600;
  // Address of the git-over-SSH host, port 2022: empty runs none, "auto"
  // takes the first free one of 127.0.0.2, 127.0.0.3, ... so that several
  // emulators can run at once; otherwise a loopback IPv4 address.
  std::string ssh_address;
  // The vyra-git-shell program the SSH host forces on every session; empty
  // looks beside the running program, then where the build put it.
  std::string git_shell_path;
};

// An OAuth client registered with the emulator's sign-in service.
struct OAuthClient {
  std::string id;
  std::string secret;
};

// One request to the OAuth token endpoint; secrets, codes and tokens are not
// kept.
struct TokenRequest {
  std::string grant_type;   // as sent, empty when absent
  std::string client_id;    // as named by the request, known or not
  std::string client_auth;  // "basic", "form" or "none"
  int status = 0;           // HTTP status of the answer

  bool operator==(const TokenRequest&) const = default;
};

// One request as it arrived at a platform service.
struct RecordedRequest {
  std::string method;         // "/vyra.os.resources.products.v1.Service/GetProduct"
  std::string authorization;  // the "authorization" metadata, empty when absent
  std::string type_name;      // full name of the request message type
  std::string payload;        // the serialized request

  // The bare RPC name, e.g. "GetProduct".
  std::string MethodName() const;
  // The request in protobuf text format; empty when the type is unknown.
  std::string Text() const;
};

class Runtime;

class Emulator {
 public:
  static Result<std::unique_ptr<Emulator>> Start(const EmulatorOptions& options);

  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops serving and removes the env and pid files; safe to call twice.
  void Stop();

  int grpc_port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string host() const;
  int http_port() const { return http_port_; }
  // "https://127.0.0.1:PORT" of the web endpoints.
  std::string web_url() const;
  // Absolute path of DIR/ca.pem.
  std::string ca_file() const { return ca_file_; }
  // The git-over-SSH host's address ("127.0.0.2"; port 2022), empty when
  // none runs.
  std::string ssh_host() const;
  // The base64 blob of its ECDSA P-256 host key, the same for every start
  // with the same data dir; empty when no host runs.
  std::string ssh_host_key() const;
  // Its log: logins, refused keys and users, sshd's errors.
  std::string ssh_log_path() const;
  // DIR/git, which holds the bare repositories: p/<project>/r/<repo> over
  // SSH, public/<name>.git over HTTPS.
  std::string git_root() const;
  // The bare repository served at /p/<project>/r/<repo>.
  std::string RepoPath(const std::string& project, const std::string& repo) const;

  // The shell export lines written to DIR/env.
  std::string EnvText() const;
  // VYRA_... setting name -> value, the same settings as EnvText.
  std::map<std::string, std::string> EnvVars() const;

  // The client of the browser sign-in, redirecting to a loopback listener,
  // and the client of the sign-in with a pasted code, redirecting to the code
  // page. Both are made fresh at every start.
  OAuthClient loopback_client() const;
  OAuthClient code_page_client() const;
  // The public key (PEM) that verifies the identity tokens issued.
  Result<std::string> IdTokenPublicKeyPem() const;

  // Replaces the active fault switches.
  void SetFaults(const Faults& faults);
  // Every request received by the platform services, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Every request to the token endpoint, in arrival order.
  std::vector<TokenRequest> TokenRequests() const;
  // Clears both logs.
  void ClearRequests();

  // Registers an OpenSSH public key line for `email`, in memory and in
  // DIR/ssh_keys/<email>; a key registered before is kept once.
  Error RegisterSshKey(const std::string& email, const std::string& key);
  // The authorized_keys lines registered for `email`, in registration order.
  std::vector<std::string> RegisteredSshKeys(const std::string& email) const;

  // Neuron id -> version now running on a deployment (by its full name).
  std::map<std::string, std::string> DeployedVersions(const std::string& deployment) const;

 private:
  Emulator();

  std::string data_dir_;
  std::string ca_file_;
  int port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace vyra::emulator

#endif  // VYRA_EMULATOR_EMULATOR_H_
