/*
 * Runs a whole emulator inside the calling process: a gRPC server with TLS, an HTTPS web server
 * and, when an SSH address is given, a git host. Emulator::Start checks the options, prepares the
 * data dir, fixture, repositories and keys, has Runtime bring up the servers in turn, and writes
 * the pid and env files last. The gRPC services and the web server share one Gate, which holds the
 * faults and request logs. Stop discards the Runtime, after which accessors that need it return
 * empty values or an error.
 */
#include "emulator/emulator.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "emulator/control_service.h"
#include "emulator/env_file.h"
#include "emulator/fixture.h"
#include "emulator/gate.h"
#include "emulator/git_host.h"
#include "emulator/git_repos.h"
#include "emulator/git_shell.h"
#include "emulator/platform.h"
#include "emulator/platform_services.h"
#include "emulator/release_bucket.h"
#include "emulator/ssh_key_registry.h"
#include "emulator/tls.h"
#include "emulator/web_server.h"
#include "util/atomic_file.h"
#include "vyra_schemas.h"

namespace vyra::emulator {
namespace {

// Clients send messages of a hundred megabytes and more in tests.
constexpr int kMaxMessageBytes = 2000000000;

// The forced command of the SSH host: as configured, else beside the running
// program (vyra-emulator), else where the build put it (in-process tests).
Result<std::string> FindGitShell(const std::string& configured) {
  // A configured path is returned as it is, without the execute check that the two fallbacks get.
  if (!configured.empty()) return configured;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string beside = (self.parent_path() / "vyra-git-shell").string();
  // If the link cannot be read, self is empty and beside is a bare relative name, so the error is
  // tested first.
  if (!error && access(beside.c_str(), X_OK) == 0) return beside;
#ifdef VYRA_GIT_SHELL_BUILD_PATH
  if (access(VYRA_GIT_SHELL_BUILD_PATH, X_OK) == 0) return std::string(VYRA_GIT_SHELL_BUILD_PATH);
#endif
  return Errorf("the program vyra-git-shell was not found beside {}", self.string());
}

// Inline text wins over a path, and the built-in demo is used only when both are empty.
Result<Fixture> LoadFixture(const EmulatorOptions& options) {
  if (!options.fixture_text.empty()) return ParseFixture(options.fixture_text, "(inline text)");
  if (!options.fixture_path.empty()) return LoadFixtureFile(options.fixture_path);
  return ParseFixture(DemoFixtureText(), "(built-in demo)");
}

SessionFault SessionFaultOf(Faults::GitHostFault fault) {
  switch (fault) {
    case Faults::GIT_HOST_FAULT_ERROR_LINE:
      return SessionFault::kErrorLine;
    case Faults::GIT_HOST_FAULT_ERROR_STREAM:
      return SessionFault::kErrorStream;
    case Faults::GIT_HOST_FAULT_STALL:
      return SessionFault::kStall;
    case Faults::GIT_HOST_FAULT_REJECT_PUSHES:
      return SessionFault::kRejectPushes;
    default:
      return SessionFault::kNone;
  }
}

}  // namespace

std::string RecordedRequest::MethodName() const { return std::string(BareMethodName(method)); }

// Decodes the payload by its recorded type name. An unknown type or a payload that does not parse
// gives an empty string, which is also the text of a message with no fields set.
std::string RecordedRequest::Text() const {
  // Comes before the lookup, which finds only types present in the generated pool.
  proto::RegisterSchemas();
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  if (descriptor == nullptr) return "";
  const auto* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  if (prototype == nullptr) return "";
  // The factory owns the prototype; the message made from it belongs to the caller, hence the
  // unique_ptr.
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!message->ParseFromString(payload)) return "";
  std::string text;
  google::protobuf::TextFormat::PrintToString(*message, &text);
  return text;
}

// Everything that lives while the emulator serves. Members are destroyed in
// reverse order, so the servers go before the services they call.
class Runtime {
 public:
  // The callback reads the gate's faults at each call, so later changes reach the platform. It
  // captures this, so a Runtime must stay at its address.
  explicit Runtime(Fixture fixture)
      : platform_(std::move(fixture), [this] { return gate_.faults(); }), control_(gate_) {}

  Error Serve(const TlsMaterial& tls, int port, int* selected_port) {
    auto services = NewPlatformServices(gate_, platform_);
    if (!services) return services.error();
    services_ = std::move(*services);
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({tls.server_key_pem, tls.server_cert_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(ssl),
                             selected_port);
    // Without this, gRPC refuses received messages above its default limit of 4 MB.
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    // The builder takes raw pointers and no ownership; services_ keeps the objects alive while the
    // server runs.
    for (const auto& service : services_) builder.RegisterService(service.get());
    builder.RegisterService(&control_);
    server_ = builder.BuildAndStart();
    // BuildAndStart fills in *selected_port, and a zero there means that the port was not bound.
    if (!server_ || *selected_port == 0) {
      server_.reset();
      return Errorf("cannot listen on 127.0.0.1:{}", port);
    }
    return {};
  }

  Error ServeGit(const GitHostSettings& settings) {
    auto host = GitHost::Start(settings);
    if (!host) return host.error();
    git_host_ = std::move(*host);
    return {};
  }

  Error ServeWeb(const WebSettings& settings) {
    auto web = WebServer::Start(settings, gate_);
    if (!web) return web.error();
    web_ = std::move(*web);
    return {};
  }

  // The web server stops first and the git host last, because the web server's hook calls into the
  // git host. The null checks let a start that failed halfway use this too.
  void Stop() {
    if (web_) web_->Stop();
    gate_.Stop();
    if (server_) {
      // Calls still running after two seconds are cancelled; Wait then blocks until the shutdown
      // is complete.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
    }
    if (git_host_) git_host_->Stop();
  }

  Gate& gate() { return gate_; }
  Platform& platform() { return platform_; }
  WebServer* web() { return web_.get(); }
  GitHost* git_host() { return git_host_.get(); }

 private:
  // Declared first, so it is built before and destroyed after the members that refer to it.
  Gate gate_;
  Platform platform_;
  std::vector<std::unique_ptr<RpcService>> services_;
  ControlService control_;
  std::unique_ptr<grpc::Server> server_;
  // Before the web server, which adds users to it.
  std::unique_ptr<GitHost> git_host_;
  std::unique_ptr<WebServer> web_;
};

Emulator::Emulator() = default;

// Also covers a Start that returns early once the object exists; Stop does nothing if no runtime
// is left.
Emulator::~Emulator() { Stop(); }

Result<std::unique_ptr<Emulator>> Emulator::Start(const EmulatorOptions& options) {
  if (options.data_dir.empty()) return Errorf("a data dir is required");
  // Zero is accepted: the system then picks a free port, which Serve stores in port_.
  if (options.grpc_port < 0 || options.grpc_port > 65535) {
    return Errorf("invalid gRPC port {}", options.grpc_port);
  }
  if (options.http_port < 0 || options.http_port > 65535) {
    return Errorf("invalid HTTP port {}", options.http_port);
  }
  if (options.id_token_lifetime_seconds <= 0) {
    return Errorf("invalid identity token lifetime {}", options.id_token_lifetime_seconds);
  }
  // The address becomes an SSH user name and a file name.
  if (!IsRegistrableEmail(options.user_email)) {
    return Errorf("invalid user e-mail address '{}'", options.user_email);
  }
  if (!options.ssh_address.empty()) {
    if (Error invalid = CheckSshAddress(options.ssh_address)) return invalid;
  }
  std::error_code error;
  std::filesystem::create_directories(options.data_dir, error);
  if (error) return Errorf("creating data dir {}: {}", options.data_dir, error.message());
  // An absolute path keeps the files reachable if the working directory changes, and from
  // processes that have another one.
  std::string data_dir = std::filesystem::absolute(options.data_dir, error).lexically_normal();
  // Normalising keeps a trailing slash: "/tmp/emu/" becomes "/tmp/emu", so that adding "/git"
  // makes no double slash. A lone "/" is left alone.
  if (!data_dir.empty() && data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();

  bool git_host = !options.ssh_address.empty();
  std::string git_shell;
  // Looked up before anything is seeded or started, so a missing program fails early.
  if (git_host) {
    auto found = FindGitShell(options.git_shell_path);
    if (!found) return found.error();
    git_shell = *found;
  }
  auto fixture = LoadFixture(options);
  if (!fixture) return fixture.error();
  // Only missing repositories are made, so pushes survive a restart.
  std::string git_root = data_dir + "/git";
  // Seeded even without an SSH host, because the web server is given the public root derived from
  // git_root.
  if (Error seeded = SeedGoogleapis(git_root)) return seeded;
  if (git_host) {
    if (Error seeded = SeedFixtureRepositories(git_root, *fixture)) return seeded;
  }
  auto tls = MakeTlsMaterial();
  if (!tls) return Errorf("making TLS keys: {}", tls.error().Text());

  std::unique_ptr<Emulator> emulator(new Emulator());
  emulator->data_dir_ = data_dir;
  emulator->ca_file_ = data_dir + "/ca.pem";
  // Written before any server starts, as EnvVars passes this path on to clients.
  if (Error write = WriteFileAtomically(emulator->ca_file_, tls->ca_pem, 0644)) return write;

  // Moves the fixture away, so the seeding that reads it has to come earlier.
  emulator->runtime_ = std::make_unique<Runtime>(std::move(*fixture));
  if (Error serve = emulator->runtime_->Serve(*tls, options.grpc_port, &emulator->port_)) {
    // Leaves no runtime, so the destructor's Stop returns at once when the emulator is discarded
    // here.
    emulator->runtime_.reset();
    return serve;
  }
  if (git_host) {
    GitHostSettings git;
    git.data_dir = data_dir;
    git.address = options.ssh_address;
    git.git_shell = git_shell;
    if (Error serve = emulator->runtime_->ServeGit(git)) {
      // The gRPC server is already running at this point and has to be shut down before the
      // runtime goes.
      emulator->runtime_->Stop();
      emulator->runtime_.reset();
      return serve;
    }
    emulator->runtime_->platform().ServeRepositoriesFrom(git_root);
    // The forced command runs in sshd's sessions, so these switches reach
    // it as files, which a restart clears.
    std::filesystem::remove(CutPushesMarkerPath(data_dir), error);
    std::filesystem::remove(SessionFaultPath(data_dir), error);
    // Registered after the old files are removed, so they cannot overwrite a newly set switch. The
    // callback copies data_dir because it is kept after Start returns.
    emulator->runtime_->gate().OnFaultsChanged([data_dir](const Faults& faults) {
      std::error_code ignored;
      const std::string marker = CutPushesMarkerPath(data_dir);
      if (faults.cut_git_pushes()) {
        std::ofstream(marker).put('\n');
      } else {
        std::filesystem::remove(marker, ignored);
      }
      const SessionFault fault = SessionFaultOf(faults.git_host_fault());
      // No fault is expressed by the file's absence, so returning to kNone removes it.
      if (fault == SessionFault::kNone) {
        std::filesystem::remove(SessionFaultPath(data_dir), ignored);
      } else {
        WriteFileAtomically(SessionFaultPath(data_dir), std::string(SessionFaultWord(fault)), 0644);
      }
    });
  }
  WebSettings web;
  web.port = options.http_port;
  // The same certificate and key as the gRPC server uses.
  web.certificate_pem = tls->server_cert_pem;
  web.private_key_pem = tls->server_key_pem;
  web.user_email = options.user_email;
  web.id_token_lifetime_seconds = options.id_token_lifetime_seconds;
  web.ssh_keys_folder = data_dir + "/ssh_keys";
  web.public_git_root = PublicGitRoot(git_root);
  web.release_bucket_dir = ReleaseBucketDir(data_dir);
  // Without an SSH host the pointer is null and the hook stays unset. The raw pointer stays valid
  // because Runtime destroys the web server before the git host.
  if (GitHost* host = emulator->runtime_->git_host()) {
    web.on_new_ssh_user = [host](const std::string& email) { return host->AddUser(email); };
  }
  if (Error serve = emulator->runtime_->ServeWeb(web)) {
    emulator->runtime_->Stop();
    emulator->runtime_.reset();
    return serve;
  }
  // Asked of the running server, since the option may have been 0.
  emulator->http_port_ = emulator->runtime_->web()->port();
  // The env file appears last: its presence says every service is ready.
  if (Error write =
          WriteFileAtomically(PidFilePath(data_dir), std::to_string(getpid()) + "\n", 0644)) {
    // Returning here destroys the emulator, and its destructor stops the servers and removes both
    // files.
    return write;
  }
  // Owner-only: the file carries the OAuth client secrets.
  if (Error write = WriteFileAtomically(EnvFilePath(data_dir), emulator->EnvText(), 0600)) {
    return write;
  }
  return emulator;
}

// A second call finds no runtime and returns. The servers stop before the env and pid files are
// removed; the CA file and the repositories stay in the data dir for a later start.
void Emulator::Stop() {
  if (!runtime_) return;
  runtime_->Stop();
  runtime_.reset();
  std::error_code ignored;
  std::filesystem::remove(EnvFilePath(data_dir_), ignored);
  std::filesystem::remove(PidFilePath(data_dir_), ignored);
}

// port_ is not reset by Stop, so this still gives the last address afterwards.
std::string Emulator::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Emulator::web_url() const { return "https://127.0.0.1:" + std::to_string(http_port_); }

// Empty when no SSH address was configured as well as after Stop.
std::string Emulator::ssh_host() const {
  return runtime_ && runtime_->git_host() ? runtime_->git_host()->address() : "";
}

std::string Emulator::ssh_host_key() const {
  return runtime_ && runtime_->git_host() ? runtime_->git_host()->host_key() : "";
}

std::string Emulator::ssh_log_path() const {
  return runtime_ && runtime_->git_host() ? runtime_->git_host()->log_path() : "";
}

std::string Emulator::git_root() const { return data_dir_ + "/git"; }

std::string Emulator::RepoPath(const std::string& project, const std::string& repo) const {
  return RepoPathUnder(git_root(), project, repo);
}

// The full qualification is needed: inside the class, a plain EnvText names this method and hides
// the free function.
std::string Emulator::EnvText() const { return ::vyra::emulator::EnvText(EnvVars()); }

// Gathers settings only for the servers that exist, so Start calls it after all of them are up.
// insert keeps a value already present, so the earlier group would win on an equal name.
std::map<std::string, std::string> Emulator::EnvVars() const {
  auto settings = EnvSettings(host(), ca_file_);
  if (runtime_ && runtime_->web()) {
    auto web = WebEnvSettings(web_url(), loopback_client(), code_page_client());
    settings.insert(web.begin(), web.end());
  }
  if (runtime_ && runtime_->git_host()) {
    auto git = GitHostEnvSettings(ssh_host(), ssh_host_key());
    settings.insert(git.begin(), git.end());
  }
  return settings;
}

OAuthClient Emulator::loopback_client() const {
  return runtime_ && runtime_->web() ? runtime_->web()->oauth().loopback_client() : OAuthClient{};
}

OAuthClient Emulator::code_page_client() const {
  return runtime_ && runtime_->web() ? runtime_->web()->oauth().code_page_client() : OAuthClient{};
}

Result<std::string> Emulator::IdTokenPublicKeyPem() const {
  if (!runtime_ || !runtime_->web()) return Errorf("the emulator is stopped");
  return runtime_->web()->oauth().SigningPublicKeyPem();
}

// Has no effect once the emulator is stopped.
void Emulator::SetFaults(const Faults& faults) {
  if (runtime_) runtime_->gate().SetFaults(faults);
}

// The log lives in the gate and goes with the runtime, so a test must read it before Stop.
std::vector<RecordedRequest> Emulator::Requests() const {
  return runtime_ ? runtime_->gate().Requests() : std::vector<RecordedRequest>{};
}

std::vector<TokenRequest> Emulator::TokenRequests() const {
  return runtime_ ? runtime_->gate().TokenRequests() : std::vector<TokenRequest>{};
}

void Emulator::ClearRequests() {
  if (runtime_) runtime_->gate().ClearRequests();
}

// Uses the web server's registry, which is given the ssh_keys folder of the data dir, so it does
// not depend on a git host. Only success or the error is passed on, not the value Register
// returns.
Error Emulator::RegisterSshKey(const std::string& email, const std::string& key) {
  if (!runtime_ || !runtime_->web()) return Errorf("the emulator is stopped");
  auto added = runtime_->web()->ssh_keys().Register(email, key);
  return added ? Error() : added.error();
}

std::vector<std::string> Emulator::RegisteredSshKeys(const std::string& email) const {
  return runtime_ && runtime_->web() ? runtime_->web()->ssh_keys().Keys(email)
                                     : std::vector<std::string>{};
}

// The versions are held by the platform inside the runtime, so the map is empty after Stop.
std::map<std::string, std::string> Emulator::DeployedVersions(const std::string& deployment) const {
  return runtime_ ? runtime_->platform().DeployedVersions(deployment)
                  : std::map<std::string, std::string>{};
}

}  // namespace vyra::emulator
