#include "git/ssh_transport.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/transport.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/text.h"

extern char** environ;

namespace vyra::git {
namespace {

// Long enough for any message ssh prints about a failure; more is dropped.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;
// Each wait is a poll of this length, so a cancellation is seen promptly.
constexpr int kPollSliceMs = 200;
// After the last byte, ssh gets this long to exit before it is killed.
constexpr std::chrono::seconds kExitGrace{5};
// Beyond any idle limit a user could want; larger values read as a mistake.
constexpr long kMaxIdleSeconds = 24 * 60 * 60;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// OpenSSH expands "%" tokens in file names; a literal one is written "%%".
std::string EscapePercent(std::string_view path) {
  std::string out(path);
  ReplaceAll(out, "%", "%%");
  return out;
}

// The path as one word of a POSIX shell command, as git itself sends it.
std::string ShellSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += "'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int SetGitError(const std::string& text) {
  git_error_set_str(GIT_ERROR_SSH, text.c_str());
  return -1;
}

// A running `ssh` with pipes on its standard streams. Our ends are
// non-blocking and every wait polls in short slices.
class SshProcess {
 public:
  SshProcess(const SshSettings& settings, const SshAddress& address)
      : ctx_(settings.ctx),
        idle_limit_(settings.idle_limit),
        idle_text_(IdleFailureText(address, settings.idle_limit)) {}
  ~SshProcess() {
    Kill();
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
  }
  SshProcess(const SshProcess&) = delete;
  SshProcess& operator=(const SshProcess&) = delete;

  Error Start(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Errorf("ssh: pipe: {}", std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return Errorf("ssh: pipe: {}", std::strerror(errno));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      return Errorf("ssh: pipe: {}", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child must not inherit a blocked SIGPIPE or our signal handlers.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
      pid_ = -1;
      if (spawned == ENOENT)
        return Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
      return Errorf("ssh: cannot start {}: {}", argv[0], std::strerror(spawned));
    }
    for (int fd : {in_, out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    last_progress_ = std::chrono::steady_clock::now();
    return {};
  }

  // Reads from ssh's output; 0 at its end. A failed ssh is an error that
  // carries what it printed.
  Result<std::size_t> Read(char* buffer, std::size_t size) {
    if (!pending_.empty()) {
      std::size_t n = std::min(size, pending_.size());
      std::memcpy(buffer, pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }
    while (out_ >= 0) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (Error failed = Poll(fds, err_ >= 0 ? 2 : 1)) return failed;
      if (fds[0].revents == 0) continue;
      ssize_t n = read(out_, buffer, size);
      if (n > 0) {
        last_progress_ = std::chrono::steady_clock::now();
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      CloseFd(out_);
    }
    if (Error failed = Reap()) return failed;
    return std::size_t{0};
  }

  Error Write(const char* data, std::size_t size) {
    while (size > 0) {
      if (in_ < 0) return Reap(Errorf("ssh: the connection closed while sending"));
      // Keep reading ssh's output while writing, so neither side blocks on a
      // full pipe.
      pollfd fds[3] = {{in_, POLLOUT, 0}, {err_, POLLIN, 0}, {out_, POLLIN, 0}};
      if (Error failed = Poll(fds, 3)) return failed;
      if (out_ >= 0 && fds[2].revents != 0) {
        char buffer[16 * 1024];
        ssize_t n = read(out_, buffer, sizeof(buffer));
        if (n > 0) {
          pending_.append(buffer, static_cast<std::size_t>(n));
          last_progress_ = std::chrono::steady_clock::now();
        }
        if (n == 0) CloseFd(out_);
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = WriteWithoutSigpipe(data, size);
      if (n > 0) {
        last_progress_ = std::chrono::steady_clock::now();
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      CloseFd(in_);
      return Reap(Errorf("ssh: the connection closed while sending"));
    }
    return {};
  }

  // Ends the session: no more input, then ssh's exit.
  void Close() {
    CloseFd(in_);
    if (pid_ < 0) return;
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      DrainStderr();
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || done < 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  ssize_t WriteWithoutSigpipe(const char* data, std::size_t size) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t n = write(in_, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
  }

  // Waits for any of `fds`, reading stderr on the way; a cancellation or a
  // host silent for the idle limit kills ssh. Text on stderr is no progress,
  // so a host cannot hold the transfer open by dribbling messages.
  Error Poll(pollfd* fds, int count) {
    if (ctx_ != nullptr && ctx_->Cancelled()) {
      Kill();
      return Errorf("ssh: cancelled");
    }
    if (std::chrono::steady_clock::now() - last_progress_ >= idle_limit_) {
      Kill();
      return Error::Plain(idle_text_);
    }
    int ready = poll(fds, static_cast<nfds_t>(count), kPollSliceMs);
    if (ready < 0 && errno != EINTR) return Errorf("ssh: poll: {}", std::strerror(errno));
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd == err_ && fds[i].revents != 0) {
        DrainStderr();
        fds[i].revents = 0;
      }
    }
    return {};
  }

  void DrainStderr() {
    while (err_ >= 0) {
      char buffer[4096];
      ssize_t n = read(err_, buffer, sizeof(buffer));
      if (n > 0) {
        std::size_t room = kMaxStderrBytes - std::min(kMaxStderrBytes, stderr_.size());
        stderr_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      CloseFd(err_);
    }
  }

  // Waits for ssh to exit after its output ended; its failure is an error.
  Error Reap(Error fallback = {}) {
    if (pid_ < 0) return exit_status_ == 0 ? fallback : Failure();
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    int status = 0;
    for (;;) {
      if (ctx_ != nullptr && ctx_->Cancelled()) {
        Kill();
        return Errorf("ssh: cancelled");
      }
      pollfd fds[1] = {{err_, POLLIN, 0}};
      if (err_ >= 0) poll(fds, 1, 20);
      DrainStderr();
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0) {
        pid_ = -1;
        return fallback;
      }
      if (err_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return fallback;
      }
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exit_status_ == 0) return fallback;
    return Failure();
  }

  Error Failure() const { return SshFailure(stderr_, exit_status_); }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const Context* ctx_;
  std::chrono::seconds idle_limit_;
  std::string idle_text_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int exit_status_ = 0;
  std::string stderr_;
  std::string pending_;
};

struct SshSubtransport;

struct SshStream {
  git_smart_subtransport_stream parent;  // first: libgit2 holds a pointer to it
};

struct SshSubtransport {
  git_smart_subtransport parent;  // first, as above
  const SshSettings* settings = nullptr;
  SshStream* stream = nullptr;
  std::unique_ptr<SshProcess> process;
  git_smart_service_t action = static_cast<git_smart_service_t>(0);
};

SshSubtransport* Owner(git_smart_subtransport_stream* stream) {
  return reinterpret_cast<SshSubtransport*>(stream->subtransport);
}

// Hands a failure to libgit2, and its kind to the operation that will fail.
int SetGitError(const SshSubtransport& transport, const Error& failure) {
  if (transport.settings->failure_kind != nullptr) {
    *transport.settings->failure_kind = failure.Kind();
  }
  return SetGitError(failure.Text());
}

int StreamRead(git_smart_subtransport_stream* stream, char* buffer, size_t size,
               size_t* bytes_read) {
  SshSubtransport* transport = Owner(stream);
  if (transport == nullptr || !transport->process) {
    return SetGitError("ssh: the connection is closed");
  }
  auto n = transport->process->Read(buffer, size);
  if (!n) return SetGitError(*transport, n.error());
  *bytes_read = *n;
  return 0;
}

int StreamWrite(git_smart_subtransport_stream* stream, const char* buffer, size_t size) {
  SshSubtransport* transport = Owner(stream);
  if (transport == nullptr || !transport->process) {
    return SetGitError("ssh: the connection is closed");
  }
  if (Error failed = transport->process->Write(buffer, size)) {
    return SetGitError(*transport, failed);
  }
  return 0;
}

void StreamFree(git_smart_subtransport_stream* stream) {
  SshSubtransport* transport = Owner(stream);
  if (transport != nullptr && transport->stream == reinterpret_cast<SshStream*>(stream)) {
    transport->stream = nullptr;
  }
  delete reinterpret_cast<SshStream*>(stream);
}

int Action(git_smart_subtransport_stream** out, git_smart_subtransport* subtransport,
           const char* url, git_smart_service_t action) {
  auto* transport = reinterpret_cast<SshSubtransport*>(subtransport);
  const char* service = nullptr;
  switch (action) {
    case GIT_SERVICE_UPLOADPACK_LS:
      service = "git-upload-pack";
      break;
    case GIT_SERVICE_RECEIVEPACK_LS:
      service = "git-receive-pack";
      break;
    case GIT_SERVICE_UPLOADPACK:
    case GIT_SERVICE_RECEIVEPACK: {
      // The stateful protocol goes on over the connection its listing opened.
      auto listing =
          action == GIT_SERVICE_UPLOADPACK ? GIT_SERVICE_UPLOADPACK_LS : GIT_SERVICE_RECEIVEPACK_LS;
      if ((transport->action != listing && transport->action != action) || !transport->stream) {
        return SetGitError("ssh: invalid transport state");
      }
      transport->action = action;
      *out = &transport->stream->parent;
      return 0;
    }
    default:
      return SetGitError("ssh: invalid service request");
  }
  if (transport->process) return SetGitError("ssh: invalid transport state");
  auto address = ParseSshUrl(url);
  if (!address) return SetGitError(address.error().Text());
  auto process = std::make_unique<SshProcess>(*transport->settings, *address);
  if (Error failed = process->Start(SshArgv(*transport->settings, *address, service))) {
    return SetGitError(*transport, failed);
  }
  auto* stream = new SshStream{};
  stream->parent.subtransport = subtransport;
  stream->parent.read = StreamRead;
  stream->parent.write = StreamWrite;
  stream->parent.free = StreamFree;
  transport->process = std::move(process);
  transport->stream = stream;
  transport->action = action;
  *out = &stream->parent;
  return 0;
}

int Close(git_smart_subtransport* subtransport) {
  auto* transport = reinterpret_cast<SshSubtransport*>(subtransport);
  if (transport->process) transport->process->Close();
  transport->process.reset();
  transport->action = static_cast<git_smart_service_t>(0);
  return 0;
}

void Free(git_smart_subtransport* subtransport) {
  auto* transport = reinterpret_cast<SshSubtransport*>(subtransport);
  if (transport->stream) transport->stream->parent.subtransport = nullptr;
  delete transport;
}

int NewSubtransport(git_smart_subtransport** out, git_transport* /*owner*/, void* param) {
  auto* transport = new SshSubtransport{};
  transport->settings = static_cast<const SshSettings*>(param);
  transport->parent.action = Action;
  transport->parent.close = Close;
  transport->parent.free = Free;
  *out = &transport->parent;
  return 0;
}

bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<SshAddress> ParseSshUrl(std::string_view url) {
  constexpr std::string_view kScheme = "ssh://";
  if (url.substr(0, kScheme.size()) != kScheme) return Errorf("unsupported address '{}'", url);
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Errorf("address '{}' names no repository", url);
  std::string_view authority = rest.substr(0, slash);
  SshAddress address;
  address.path = std::string(rest.substr(slash));
  // The user name is an e-mail address, so the host starts after the last "@".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    address.user = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("invalid host in address '{}'", url);
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("invalid host in address '{}'", url);
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!IsPlainHost(address.host)) return Errorf("invalid host in address '{}'", url);
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return Errorf("invalid port in address '{}'", url);
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return Errorf("invalid port in address '{}'", url);
    address.port = value;
  }
  for (char c : address.path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("invalid path in address '{}'", url);
    }
  }
  return address;
}

std::vector<std::string> SshArgv(const SshSettings& settings, const SshAddress& address,
                                 std::string_view service) {
  std::string user = settings.user.empty() ? address.user : settings.user;
  std::vector<std::string> argv = {"ssh", "-x", "-a", "-T",
                                   // Whatever the user's configuration turns on for every host,
                                   // nothing of theirs (agent, X11, ports) reaches the git host.
                                   "-o", "ClearAllForwardings=yes",
                                   // No prompts, no shared connections with other settings, and
                                   // only our key and the user's known hosts file.
                                   "-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o",
                                   "ControlPath=none", "-o", "StrictHostKeyChecking=yes", "-o",
                                   "UpdateHostKeys=no",
                                   // A dead connection ends the command instead of hanging it.
                                   "-o", "ConnectTimeout=30", "-o", "ServerAliveInterval=15", "-o",
                                   "ServerAliveCountMax=4", "-p", std::to_string(address.port)};
  if (!settings.key_path.empty()) {
    argv.insert(argv.end(), {"-o", "IdentitiesOnly=yes", "-i", EscapePercent(settings.key_path)});
  }
  if (!settings.known_hosts_path.empty()) {
    argv.insert(argv.end(),
                {"-o", "UserKnownHostsFile=\"" + EscapePercent(settings.known_hosts_path) + "\"",
                 "-o", "GlobalKnownHostsFile=/dev/null"});
  }
  if (!user.empty()) {
    argv.push_back("-l");
    argv.push_back(user);
  }
  argv.push_back("--");
  argv.push_back(address.host);
  argv.push_back(std::string(service) + " " + ShellSingleQuote(address.path));
  return argv;
}

Error SshFailure(std::string_view stderr_text, int exit_status) {
  std::string lines;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!lines.empty()) lines += "; ";
    lines += PrintablePeerText(line);
  }
  if (Contains(lines, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      (Contains(lines, "Host key for") && Contains(lines, "has changed"))) {
    // ssh names the line that holds the key it expected: "Offending ECDSA
    // key in /home/b/.ssh/known_hosts:3".
    std::string text = "ssh: handshake failed: knownhosts: key mismatch";
    const auto offending = lines.find("Offending ");
    const auto in = offending == std::string::npos ? offending : lines.find(" in ", offending);
    if (in != std::string::npos) {
      const auto end = lines.find("; ", in);
      text += " (expected key in " +
              lines.substr(in + 4, end == std::string::npos ? std::string::npos : end - in - 4) +
              ")";
    }
    return Error(ErrorKind::kHostKeyChanged, text);
  }
  if (Contains(lines, "Host key verification failed")) {
    return Error(ErrorKind::kHostKeyUnknown, "ssh: handshake failed: knownhosts: key is unknown");
  }
  if (Contains(lines, "Permission denied")) {
    return Error(ErrorKind::kHandshakeFailed,
                 "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
                 "publickey], no supported methods remain");
  }
  if (Contains(lines, "no matching host key type") ||
      Contains(lines, "no matching key exchange method") || Contains(lines, "no matching cipher")) {
    return Error(ErrorKind::kHandshakeFailed, "ssh: handshake failed: " + lines);
  }
  // Network failures read as users of the platform's own client know them.
  ReplaceAll(lines, "No route to host", "no route to host");
  ReplaceAll(lines, "Connection reset by peer", "connection reset by peer");
  const ErrorKind kind =
      Contains(lines, "no route to host") || Contains(lines, "connection reset by peer")
          ? ErrorKind::kUnreachable
          : ErrorKind::kUnspecified;
  if (lines.empty()) return Error(kind, "ssh: exited with status " + std::to_string(exit_status));
  if (lines.rfind("ssh: ", 0) == 0) return Error(kind, lines);
  return Error(kind, "ssh: " + lines);
}

std::string SshFailureText(std::string_view stderr_text, int exit_status) {
  return SshFailure(stderr_text, exit_status).Text();
}

std::chrono::seconds GitIdleLimit(const Environment& env) {
  auto text = env("VYRA_GIT_IDLE_SECONDS");
  if (!text || text->empty() || text->size() > 6) return kDefaultGitIdleLimit;
  long seconds = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return kDefaultGitIdleLimit;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kMaxIdleSeconds) return kDefaultGitIdleLimit;
  return std::chrono::seconds(seconds);
}

std::string IdleFailureText(const SshAddress& address, std::chrono::seconds limit) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return fmt::format("the git host {}{}{}:{} sent nothing for {} s; giving up", ipv6 ? "[" : "",
                     address.host, ipv6 ? "]" : "", address.port, limit.count());
}

int NewSshTransport(git_transport** out, git_remote* owner, void* payload) {
  git_smart_subtransport_definition definition = {NewSubtransport, 0, payload};
  return git_transport_smart(out, owner, &definition);
}

}  // namespace vyra::git
