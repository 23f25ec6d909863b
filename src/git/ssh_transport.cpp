/*
 * Carries libgit2's smart protocol over a child `ssh` process. NewSshTransport registers a
 * subtransport whose Action parses the address, builds the command line and starts ssh when
 * libgit2 asks for a ref listing; the transfer that follows reuses the same process and stream.
 * StreamRead and StreamWrite forward bytes to SshProcess, which polls its pipes and watches for
 * cancellation and silence. When ssh fails, its stderr and exit status are turned into an error
 * with a kind, given to libgit2 as text and to the caller through the settings. Those settings are
 * borrowed, so they must outlive the transport.
 */
#include "git/ssh_transport.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/transport.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/sys/subprocess.h"
#include "util/text.h"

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

// Steps past each replacement before searching again, so replacing "%" with "%%" ends instead of
// matching its own output: "a%b" becomes "a%%b". `from` must not be empty, since an empty match is
// found at every position and the loop would not end.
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
  // A quote cannot be escaped inside single quotes, so the word is closed, the character added
  // after a backslash, and the word reopened: it's becomes 'it'\''s'. "!" goes the same way.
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

// Returns -1, libgit2's failure code, so that a callback can set the message and fail in one
// statement.
int SetGitError(const std::string& text) {
  git_error_set_str(GIT_ERROR_SSH, text.c_str());
  return -1;
}

// A running `ssh` with pipes on its standard streams. Our ends are
// non-blocking and every wait polls in short slices.
class SshProcess {
 public:
  // Keeps the context pointer without owning it, so the context must live as long as the process.
  // The idle message is built now because the address is not kept.
  SshProcess(const SshSettings& settings, const SshAddress& address)
      : ctx_(settings.ctx),
        idle_limit_(settings.idle_limit),
        idle_text_(IdleFailureText(address, settings.idle_limit)) {}
  // Dropping the object kills an ssh that is still running, so an abandoned transfer leaves no
  // child behind.
  ~SshProcess() { Kill(); }
  SshProcess(const SshProcess&) = delete;
  SshProcess& operator=(const SshProcess&) = delete;

  // Must succeed before Read or Write is used, as it supplies the pipes they poll.
  Error Start(const std::vector<std::string>& argv) {
    // The child must not inherit a blocked SIGPIPE or our signal handlers.
    sys::Command command{.argv = argv,
                         .in = sys::Input::kPipe,
                         .default_signals = {SIGPIPE, SIGINT, SIGTERM},
                         .unblock_signals = true};
    int start_errno = 0;
    auto child = sys::Child::Start(command, &start_errno);
    if (!child) {
      // ENOENT here means that no `ssh` was found, which gets a message of its own. An errno of 0
      // means the start failed for some other reason, told only by the child's own error.
      if (start_errno == ENOENT)
        return Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
      if (start_errno != 0)
        return Errorf("ssh: cannot start {}: {}", argv[0], std::strerror(start_errno));
      return Errorf("ssh: {}", child.error().Text());
    }
    child_ = std::move(*child);
    in_ = std::move(child_.Stdin());
    out_ = std::move(child_.Stdout());
    err_ = std::move(child_.Stderr());
    for (const sys::UniqueFd* fd : {&in_, &out_, &err_}) {
      // Only our ends become non-blocking; ssh's ends of the pipes keep their mode. DrainStderr
      // relies on this, as it reads until EAGAIN and would otherwise hang on a quiet ssh.
      fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
    }
    // The idle clock starts with the running process, so time spent between construction and start
    // does not count as silence.
    last_progress_ = std::chrono::steady_clock::now();
    return {};
  }

  // Reads from ssh's output; 0 at its end. A failed ssh is an error that
  // carries what it printed.
  Result<std::size_t> Read(char* buffer, std::size_t size) {
    // Write may have taken output off the pipe already. Those bytes are older than what is still
    // in the pipe, so they must go out first or the protocol stream would be out of order.
    if (!pending_.empty()) {
      std::size_t n = std::min(size, pending_.size());
      std::memcpy(buffer, pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }
    while (out_.Valid()) {
      pollfd fds[2] = {{out_.Get(), POLLIN, 0}, {err_.Get(), POLLIN, 0}};
      if (Error failed = Poll(fds, err_.Valid() ? 2 : 1)) return failed;
      // Poll also returns without error when its slice runs out, so going round again is how the
      // cancellation and idle checks get repeated.
      if (fds[0].revents == 0) continue;
      ssize_t n = read(out_.Get(), buffer, size);
      if (n > 0) {
        last_progress_ = std::chrono::steady_clock::now();
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // End of output or a hard read error closes the pipe and leaves the loop. Reap then decides
      // whether this was a normal end or a failure.
      out_.Reset();
    }
    // A plain 0 would look like an orderly end to libgit2, so ssh's exit status is checked first;
    // a refused login shows up here as an error.
    if (Error failed = Reap()) return failed;
    return std::size_t{0};
  }

  Error Write(const char* data, std::size_t size) {
    while (size > 0) {
      // The given error is only the fallback: if ssh exited with a failure status, Reap returns
      // ssh's own explanation instead.
      if (!in_.Valid()) return Reap(Errorf("ssh: the connection closed while sending"));
      // Keep reading ssh's output while writing, so neither side blocks on a
      // full pipe.
      pollfd fds[3] = {{in_.Get(), POLLOUT, 0}, {err_.Get(), POLLIN, 0}, {out_.Get(), POLLIN, 0}};
      if (Error failed = Poll(fds, 3)) return failed;
      if (out_.Valid() && fds[2].revents != 0) {
        char buffer[16 * 1024];
        ssize_t n = read(out_.Get(), buffer, sizeof(buffer));
        if (n > 0) {
          // Output that arrives during a send is parked for the next Read. Leaving it in the pipe
          // could block the remote side, which would then stop taking our input.
          pending_.append(buffer, static_cast<std::size_t>(n));
          last_progress_ = std::chrono::steady_clock::now();
        }
        if (n == 0) out_.Reset();
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = WriteWithoutSigpipe(data, size);
      if (n > 0) {
        last_progress_ = std::chrono::steady_clock::now();
        // A pipe may take only part of the data. With 100 bytes to send and 60 taken, the next
        // round offers the remaining 40.
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      in_.Reset();
      return Reap(Errorf("ssh: the connection closed while sending"));
    }
    return {};
  }

  // Ends the session: no more input, then ssh's exit.
  void Close() {
    // Closing its standard input tells ssh that nothing more will come, which lets it finish by
    // itself within the grace period.
    in_.Reset();
    if (!child_.Running()) return;
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    while (child_.Running() && std::chrono::steady_clock::now() < deadline) {
      // ssh could block on a full stderr pipe and never exit, so the pipe is emptied while
      // waiting.
      DrainStderr();
      if (child_.TryWait()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
  }

 private:
  ssize_t WriteWithoutSigpipe(const char* data, std::size_t size) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
    // process. Blocking it for this thread alone leaves the signal handling of the rest of the
    // program untouched.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t n = write(in_.Get(), data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
      timespec zero{};
      // The signal raised by the failed write is still pending and would be delivered once the old
      // mask is back, so it is consumed first. The zero timeout keeps this from waiting.
      sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls since the write may have changed errno, and Write reads it to tell a full pipe
    // from a closed one.
    errno = saved;
    return n;
  }

  // Waits for any of `fds`, reading stderr on the way; a cancellation or a
  // host silent for the idle limit kills ssh. Text on stderr is no progress,
  // so a host cannot hold the transfer open by dribbling messages.
  Error Poll(pollfd* fds, int count) {
    // Both checks run before each wait, so a cancellation or an expired limit is noticed about one
    // 200 ms slice late at most.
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
      if (fds[i].fd == err_.Get() && fds[i].revents != 0) {
        DrainStderr();
        // stderr has been dealt with here, so its event is cleared. Callers look at the events of
        // their own pipes, and find none set after a timeout.
        fds[i].revents = 0;
      }
    }
    return {};
  }

  // Reads until the pipe is empty or closed, and goes on reading once the cap is reached so that
  // ssh does not block. With 65000 bytes kept and 4096 arriving, 536 are appended and the rest
  // dropped.
  void DrainStderr() {
    while (err_.Valid()) {
      char buffer[4096];
      ssize_t n = read(err_.Get(), buffer, sizeof(buffer));
      if (n > 0) {
        std::size_t room = kMaxStderrBytes - std::min(kMaxStderrBytes, stderr_.size());
        stderr_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      err_.Reset();
    }
  }

  // Waits for ssh to exit after its output ended; its failure is an error.
  Error Reap(Error fallback = {}) {
    // After an earlier call has collected the exit, the stored status answers again, so repeated
    // reads or writes report the same failure.
    if (!child_.Running()) return exit_status_ == 0 ? fallback : Failure();
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    sys::Exit exit;
    for (;;) {
      if (ctx_ != nullptr && ctx_->Cancelled()) {
        Kill();
        return Errorf("ssh: cancelled");
      }
      pollfd fds[1] = {{err_.Get(), POLLIN, 0}};
      // Waiting on stderr doubles as the pause between exit checks. Once that pipe is closed, the
      // sleep further down takes over, or the loop would spin.
      if (err_.Valid()) poll(fds, 1, 20);
      DrainStderr();
      if (auto done = child_.TryWait()) {
        // Nothing to report when it could not be waited for.
        if (done->code < 0 && done->signal == 0) return fallback;
        exit = *done;
        break;
      }
      if (!err_.Valid()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return fallback;
      }
    }
    // Stored before Failure is called, because Failure reads it, and so do later calls to Reap.
    exit_status_ = exit.ShellCode();
    if (exit_status_ == 0) return fallback;
    return Failure();
  }

  Error Failure() const { return SshFailure(stderr_, exit_status_); }

  void Kill() {
    if (child_.Running()) child_.Kill();
  }

  // May be null, in which case nothing can cancel the transfer.
  const Context* ctx_;
  std::chrono::seconds idle_limit_;
  std::string idle_text_;
  // Moved forward by bytes read from ssh's output and by bytes it accepts, not by stderr text.
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  sys::Child child_;
  sys::UniqueFd in_, out_, err_;
  int exit_status_ = 0;
  std::string stderr_;
  // Output read during Write and not yet handed out by Read. It outlasts the closing of out_, so
  // an early end of output loses nothing.
  std::string pending_;
};

struct SshSubtransport;

// Allocated by Action and deleted by StreamFree. The casts between this type and its parent depend
// on the parent staying the first member.
struct SshStream {
  git_smart_subtransport_stream parent;  // first: libgit2 holds a pointer to it
};

struct SshSubtransport {
  git_smart_subtransport parent;  // first, as above
  // Borrowed from whoever set up the transport; also the way back for the kind of a failure.
  const SshSettings* settings = nullptr;
  // Not owned: libgit2 frees the stream through StreamFree, which clears this pointer.
  SshStream* stream = nullptr;
  std::unique_ptr<SshProcess> process;
  // The service last opened or continued; 0 while no connection is open.
  git_smart_service_t action = static_cast<git_smart_service_t>(0);
};

// Null once Free has detached the stream from its subtransport, which is why the callbacks test
// the result.
SshSubtransport* Owner(git_smart_subtransport_stream* stream) {
  return reinterpret_cast<SshSubtransport*>(stream->subtransport);
}

// Hands a failure to libgit2, and its kind to the operation that will fail.
int SetGitError(const SshSubtransport& transport, const Error& failure) {
  // libgit2's error carries only text, so the kind travels separately through the settings when
  // the caller gave a place for it.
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
  // Compared first, so that freeing an old stream does not clear the pointer to a newer one.
  if (transport != nullptr && transport->stream == reinterpret_cast<SshStream*>(stream)) {
    transport->stream = nullptr;
  }
  delete reinterpret_cast<SshStream*>(stream);
}

// A listing request starts ssh and creates the stream; a transfer request returns that same
// stream. For a fetch, UPLOADPACK_LS runs git-upload-pack and UPLOADPACK continues on it, while
// RECEIVEPACK at that point is refused.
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
  // One ssh per connection: a second listing is refused until Close has dropped the first process.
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
  // The transport is changed only after ssh has started, so a failed start leaves it ready for
  // another attempt.
  transport->process = std::move(process);
  transport->stream = stream;
  transport->action = action;
  *out = &stream->parent;
  return 0;
}

// Puts the transport back in its unconnected state, from which Action can start a new ssh. A
// stream that still exists reports a closed connection from then on.
int Close(git_smart_subtransport* subtransport) {
  auto* transport = reinterpret_cast<SshSubtransport*>(subtransport);
  if (transport->process) transport->process->Close();
  transport->process.reset();
  transport->action = static_cast<git_smart_service_t>(0);
  return 0;
}

void Free(git_smart_subtransport* subtransport) {
  auto* transport = reinterpret_cast<SshSubtransport*>(subtransport);
  // The stream may outlive its subtransport. Without this its callbacks would follow a pointer to
  // freed memory.
  if (transport->stream) transport->stream->parent.subtransport = nullptr;
  delete transport;
}

// libgit2 calls this to create the subtransport; `param` is the payload given to NewSshTransport
// and must point to an SshSettings.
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
  // A leading "-" is refused because ssh could read such a name as an option. The colon is allowed
  // below for IPv6 addresses, whose brackets are already removed.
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
      // Testing the value before each further digit keeps it from overflowing: it is at most 65535
      // when multiplied, so it stays below 655360. The range check after the loop catches what the
      // last digit added.
      if (c < '0' || c > '9' || value > 65535) return Errorf("invalid port in address '{}'", url);
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return Errorf("invalid port in address '{}'", url);
    address.port = value;
  }
  for (char c : address.path) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and being refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("invalid path in address '{}'", url);
    }
  }
  return address;
}

std::vector<std::string> SshArgv(const SshSettings& settings, const SshAddress& address,
                                 std::string_view service) {
  // A user in the settings wins over the one in the address.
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
    // IdentitiesOnly stops ssh from offering the agent's other keys, which could use up the
    // server's allowed attempts before ours is tried.
    argv.insert(argv.end(), {"-o", "IdentitiesOnly=yes", "-i", EscapePercent(settings.key_path)});
  }
  if (!settings.known_hosts_path.empty()) {
    // The option takes a list of files separated by blanks, so the quotes keep a path with a blank
    // in one piece. Pointing the global file at /dev/null leaves this file as the only source of
    // host keys.
    argv.insert(argv.end(),
                {"-o", "UserKnownHostsFile=\"" + EscapePercent(settings.known_hosts_path) + "\"",
                 "-o", "GlobalKnownHostsFile=/dev/null"});
  }
  if (!user.empty()) {
    // Passed with -l, a user name that itself holds an "@" needs no splitting from the host.
    argv.push_back("-l");
    argv.push_back(user);
  }
  argv.push_back("--");
  argv.push_back(address.host);
  // ssh hands this to the remote shell as one command line, such as git-upload-pack '/p/r', hence
  // the quoting of the path.
  argv.push_back(std::string(service) + " " + ShellSingleQuote(address.path));
  return argv;
}

// Joins the non-blank lines with "; " and looks for known messages. The order matters: for a
// changed key ssh also prints "Host key verification failed", so the changed key must be
// recognised before the unknown one.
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
      // Skips the four characters of " in " and stops at the next "; ", which leaves
      // "/home/b/.ssh/known_hosts:3" from the sample above.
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
  // Both replacements must come before the kind is chosen, as that test looks for the lowercase
  // wording.
  ReplaceAll(lines, "Connection reset by peer", "connection reset by peer");
  const ErrorKind kind =
      Contains(lines, "no route to host") || Contains(lines, "connection reset by peer")
          ? ErrorKind::kUnreachable
          : ErrorKind::kUnspecified;
  if (lines.empty()) return Error(kind, "ssh: exited with status " + std::to_string(exit_status));
  // Many of ssh's own messages already start with "ssh: ", so the prefix is added only where it is
  // absent.
  if (lines.rfind("ssh: ", 0) == 0) return Error(kind, lines);
  return Error(kind, "ssh: " + lines);
}

std::string SshFailureText(std::string_view stderr_text, int exit_status) {
  return SshFailure(stderr_text, exit_status).Text();
}

std::chrono::seconds GitIdleLimit(const Environment& env) {
  auto text = env("VYRA_GIT_IDLE_SECONDS");
  // Six digits at most fit any long, so the sum below cannot overflow.
  if (!text || text->empty() || text->size() > 6) return kDefaultGitIdleLimit;
  long seconds = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return kDefaultGitIdleLimit;
    seconds = seconds * 10 + (c - '0');
  }
  // Values out of range fall back to the default and are not clamped: 86400 is accepted, 86401 is
  // not.
  if (seconds < 1 || seconds > kMaxIdleSeconds) return kDefaultGitIdleLimit;
  return std::chrono::seconds(seconds);
}

std::string IdleFailureText(const SshAddress& address, std::chrono::seconds limit) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: host "::1" with port 22 reads "[::1]:22".
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return fmt::format("the git host {}{}{}:{} sent nothing for {} s; giving up", ipv6 ? "[" : "",
                     address.host, ipv6 ? "]" : "", address.port, limit.count());
}

int NewSshTransport(git_transport** out, git_remote* owner, void* payload) {
  // The 0 declares the connection stateful rather than one request per exchange, which is what
  // lets Action continue a transfer on the listing's stream.
  git_smart_subtransport_definition definition = {NewSubtransport, 0, payload};
  return git_transport_smart(out, owner, &definition);
}

}  // namespace vyra::git
