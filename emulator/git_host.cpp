/*
 * Runs sshd as a child process on a loopback address, driven by files in the data dir. Start
 * validates the settings, prepares the host key and user files, then goes through the candidate
 * addresses: ProbeBind rules out unusable ones and Launch writes the configuration, starts sshd
 * and watches its log until it listens, exits or times out. The key and user files must come
 * first, because the configuration and environment that Launch sets up point at them. AddUser
 * later rewrites the user files from users_, which is guarded by its own mutex.
 */
#include "emulator/git_host.h"

#include <arpa/inet.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/env_file.h"
#include "emulator/ssh_key_registry.h"
#include "emulator/subprocess.h"
#include "util/atomic_file.h"
#include "util/file_text.h"

namespace vyra::emulator {
namespace {

namespace fs = std::filesystem;

constexpr char kAuto[] = "auto";
// Where Debian's sshd chroots its unprivileged pre-authentication child.
constexpr char kPrivsepDir[] = "/run/sshd";
constexpr char kPrivsepUser[] = "sshd";

// Empty when the file is missing: the key or log has not been written yet.
std::string ReadText(const std::string& path) {
  auto text = ReadFileText(path);
  return text ? std::move(*text) : std::string();
}

// Paths go into sshd_config (quoted), passwd files (":"-separated) and the
// forced command line; this keeps all three simple.
bool IsPlainPath(std::string_view path) {
  // Colons, quotes, backslashes and newlines are left out because they would end or alter a field,
  // a quoted string or a line in those files. The explicit ASCII ranges keep the test independent
  // of the locale.
  return !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%,=~ ").find(c) != std::string_view::npos;
  });
}

bool IsLoopbackIpv4(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24U) == 127U;
}

// Whether port 2022 of `address` can be bound now; the error names why not.
Error ProbeBind(const std::string& address, bool* in_use) {
  *in_use = false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: {}", std::strerror(errno));
  // As sshd binds: a port left in TIME_WAIT is free.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(kGitSshPort);
  inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof(socket_address));
  // Saved before close, which may overwrite errno.
  int bind_errno = errno;
  close(fd);
  if (rc == 0) return {};
  *in_use = bind_errno == EADDRINUSE;
  return Errorf("cannot listen on {}:{}: {}", address, kGitSshPort, std::strerror(bind_errno));
}

// nss_wrapper's library, from the folders the loader searches.
Result<std::string> FindNssWrapper() {
  for (const char* pattern : {"/usr/lib/*/libnss_wrapper.so", "/usr/lib64/libnss_wrapper.so",
                              "/usr/lib/libnss_wrapper.so", "/usr/local/lib/libnss_wrapper.so"}) {
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      // The path is copied out first, since globfree releases the strings it points to. When
      // several folders match, the first in glob's sorted order is taken.
      std::string path = found.gl_pathv[0];
      globfree(&found);
      return path;
    }
    globfree(&found);
  }
  return Errorf("libnss_wrapper.so not found (Debian package libnss-wrapper)");
}

// A passwd entry and the buffer its strings point into; the reentrant
// lookups, as other threads of a test may look up users too.
struct PasswdEntry {
  PasswdEntry() = default;
  // Moves keep the buffer where the entry's strings point; copies would not.
  PasswdEntry(PasswdEntry&&) = default;
  PasswdEntry(const PasswdEntry&) = delete;

  passwd entry{};
  std::vector<char> buffer = std::vector<char>(16384);
};

std::optional<PasswdEntry> LookUpUid(uid_t uid) {
  PasswdEntry found;
  passwd* result = nullptr;
  // The lookup returns 0 with a null result when the user does not exist, and an error number when
  // it fails, for example if the entry does not fit the buffer. Callers see both as no entry.
  if (getpwuid_r(uid, &found.entry, found.buffer.data(), found.buffer.size(), &result) != 0 ||
      result == nullptr) {
    return {};
  }
  return found;
}

std::optional<PasswdEntry> LookUpName(const char* name) {
  PasswdEntry found;
  passwd* result = nullptr;
  if (getpwnam_r(name, &found.entry, found.buffer.data(), found.buffer.size(), &result) != 0 ||
      result == nullptr) {
    return {};
  }
  return found;
}

std::string PasswdLine(const passwd& entry) {
  // The fields that may be null get defaults, because sshd reads this line through nss_wrapper and
  // needs all seven fields in place. A typical result is "root:x:0:0:root:/root:/bin/sh".
  return fmt::format("{}:x:{}:{}:{}:{}:{}\n", entry.pw_name, entry.pw_uid, entry.pw_gid,
                     entry.pw_gecos == nullptr ? "" : entry.pw_gecos,
                     entry.pw_dir == nullptr ? "/" : entry.pw_dir,
                     entry.pw_shell == nullptr ? "/bin/sh" : entry.pw_shell);
}

std::string GroupLine(gid_t gid, const std::string& fallback_name) {
  group entry{};
  group* result = nullptr;
  std::vector<char> buffer(16384);
  bool found =
      getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr;
  // The member list stays empty; users are tied to the group by the gid in their passwd line. The
  // fallback name serves a gid that has no group entry.
  return fmt::format("{}:x:{}:\n", found ? entry.gr_name : fallback_name, gid);
}

// The privilege separation folder sshd insists on when it runs as root:
// present, owned by root, writable by nobody else.
Error EnsurePrivsepDir() {
  struct stat info {};
  if (stat(kPrivsepDir, &info) == 0) return {};
  // EEXIST means another process made the folder after the stat above, which is as good as making
  // it here.
  if (mkdir(kPrivsepDir, 0755) != 0 && errno != EEXIST) {
    return Errorf("creating {}: {}", kPrivsepDir, std::strerror(errno));
  }
  // The mode is set again because the umask may have cut bits from the one given to mkdir.
  if (chown(kPrivsepDir, 0, 0) != 0 || chmod(kPrivsepDir, 0755) != 0) {
    return Errorf("setting up {}: {}", kPrivsepDir, std::strerror(errno));
  }
  return {};
}

// The host key of the data dir, made on its first start: clients pin it, so
// it must survive restarts.
Result<std::string> EnsureHostKey(const std::string& key_path) {
  std::error_code error;
  // Both halves are needed. If one is missing the other is removed as well, since ssh-keygen asks
  // before overwriting an existing key file and a new pair must match.
  if (!fs::exists(key_path, error) || !fs::exists(key_path + ".pub", error)) {
    fs::remove(key_path, error);
    fs::remove(key_path + ".pub", error);
    Invocation keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t", "ecdsa",         "-b", "256",
                   "-N",         "",   "-C", "vyra-emulator", "-f", key_path};
    keygen.env = {{"PATH", SystemPath()}, {"LC_ALL", "C"}};
    auto made = RunSubprocess(keygen);
    if (!made) return made.error();
    if (made->exit_code != 0) return SubprocessError(keygen, *made);
  }
  // The file holds "type blob comment" on one line; reading two words leaves the comment out.
  std::istringstream line(ReadText(key_path + ".pub"));
  std::string type;
  std::string blob;
  line >> type >> blob;
  // An unreadable file ends here too: ReadText gives empty text, so the type does not match.
  if (type != "ecdsa-sha2-nistp256" || blob.empty()) {
    return Errorf("{}.pub is not an ECDSA P-256 public key", key_path);
  }
  return blob;
}

std::string LogTail(const std::string& log) {
  std::string text = log;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  constexpr std::size_t kMax = 2000;
  // Keeps the end of the log, where the reason for a failure stands. A log of 2500 bytes becomes
  // "..." and its last 2000.
  if (text.size() > kMax) text = "..." + text.substr(text.size() - kMax);
  return text;
}

}  // namespace

Error CheckSshAddress(const std::string& address) {
  if (address == kAuto || IsLoopbackIpv4(address)) return {};
  return Errorf("invalid SSH address '{}': expected a loopback IPv4 address or \"auto\"", address);
}

Result<std::unique_ptr<GitHost>> GitHost::Start(const GitHostSettings& settings) {
  if (!IsPlainPath(settings.data_dir)) {
    return Errorf(
        "the git host needs a data dir path of letters, digits, blanks and /._-+@%,=~ only: {}",
        settings.data_dir);
  }
  // Checked at start because sshd runs this program only once a client opens a session, when a bad
  // path would surface far from its cause.
  if (!IsPlainPath(settings.git_shell)) {
    return Errorf("unusable path of the git shell program: {}", settings.git_shell);
  }
  if (access(settings.git_shell.c_str(), X_OK) != 0) {
    return Errorf("the git shell program {} is missing or not executable", settings.git_shell);
  }
  if (access(settings.sshd.c_str(), X_OK) != 0) {
    return Errorf("{} not found (Debian package openssh-server)", settings.sshd);
  }
  if (Error error = CheckSshAddress(settings.address)) return error;

  // The constructor is private, so make_unique cannot call it. From here on, an early return
  // destroys the host and with it any sshd already started.
  std::unique_ptr<GitHost> host(new GitHost(settings));
  std::string folder = host->Folder();
  // Creates the last folder level only, so the data dir itself must exist. Mode 0700 keeps the
  // host key's folder to its owner.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("creating {}: {}", folder, std::strerror(errno));
  }
  auto key = EnsureHostKey(folder + "/host_ecdsa_key");
  if (!key) return Errorf("making the SSH host key: {}", key.error().Text());
  host->host_key_ = *key;
  if (getuid() == 0 || geteuid() == 0) {
    if (Error error = EnsurePrivsepDir()) return error;
  }
  // No lock is needed yet, as no other thread can know the host. With no users added, this writes
  // only the accounts sshd itself needs.
  if (Error error = host->WriteUserFiles()) return error;

  std::vector<std::string> candidates;
  if (settings.address == kAuto) {
    for (int n = 2; n < 255; ++n) candidates.push_back("127.0.0." + std::to_string(n));
  } else {
    candidates.push_back(settings.address);
  }
  for (const auto& address : candidates) {
    bool in_use = false;
    Error error = ProbeBind(address, &in_use);
    // Another emulator may take the address between the probe and sshd's
    // bind; with "auto" that only means trying the next one.
    if (!error) error = host->Launch(address, &in_use);
    if (!error) return host;
    // Only a taken port is worth another address. Other failures, such as a missing library or a
    // bad configuration, would recur on each one, so they end the search with their own message.
    if (!in_use || settings.address != kAuto) return error;
  }
  return Errorf("cannot listen on port {} of any address 127.0.0.2 to 127.0.0.254", kGitSshPort);
}

GitHost::~GitHost() { Stop(); }

void GitHost::Stop() {
  // The group holds the sessions too.
  if (sshd_) sshd_->Stop();
  // With the pointer cleared a second Stop does nothing, which the destructor relies on after an
  // explicit Stop.
  sshd_.reset();
}

std::string GitHost::Folder() const { return settings_.data_dir + "/ssh"; }

std::string GitHost::log_path() const { return Folder() + "/sshd.log"; }

Error GitHost::AddUser(const std::string& email) {
  // The address is written unescaped into a passwd line and names the user's key file through %u,
  // so it is checked before either use.
  if (!IsRegistrableEmail(email)) return Errorf("'{}' cannot name an SSH user", email);
  // Held across the file writes, so that two concurrent additions cannot leave the older list on
  // disk.
  std::lock_guard lock(users_mutex_);
  if (!users_.insert(email).second) return {};
  Error error = WriteUserFiles();
  // Without this rollback a retry would find the address in the set, return early and report
  // success although the write had failed.
  if (error) users_.erase(email);
  return error;
}

// Rebuilds both files in full from users_. The caller must hold users_mutex_ unless the host is
// not shared yet.
Error GitHost::WriteUserFiles() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  std::string users;
  std::string groups = GroupLine(gid, "emulator");
  // The emulator's own account first, so a lookup of its uid finds it.
  if (auto self = LookUpUid(uid)) {
    users += PasswdLine(self->entry);
  } else {
    // Covers a uid without a passwd entry, as happens in containers run under an arbitrary uid.
    users += fmt::format("emulator:x:{}:{}::/:/bin/sh\n", uid, gid);
  }
  // As root, sshd drops its pre-authentication child to this account. Lookups go to the file
  // written here instead of the system's, so the entry has to be copied into it.
  if (uid == 0 || geteuid() == 0) {
    auto privsep = LookUpName(kPrivsepUser);
    if (!privsep) {
      return Errorf("sshd runs as root here and needs the system user '{}', which does not exist",
                    kPrivsepUser);
    }
    users += PasswdLine(privsep->entry);
    // Skipped when the gids are equal, because the group is already listed.
    if (privsep->entry.pw_gid != gid) groups += GroupLine(privsep->entry.pw_gid, "nogroup");
  }
  // Home is the keys folder: sshd checks the ownership and modes of the
  // folders above an authorized_keys file up to the home folder only.
  for (const auto& email : users_) {
    // All these users share the emulator's uid and gid. With uid 1000 and data dir /srv/d, a line
    // reads "<email>:x:1000:1000:vyra builder:/srv/d/ssh_keys:/bin/sh".
    users += fmt::format("{}:x:{}:{}:vyra builder:{}/ssh_keys:/bin/sh\n", email, uid, gid,
                         settings_.data_dir);
  }
  if (Error error = WriteFileAtomically(Folder() + "/passwd", users, 0644)) return error;
  return WriteFileAtomically(Folder() + "/group", groups, 0644);
}

Error GitHost::WriteConfig(const std::string& address) const {
  const std::string& data = settings_.data_dir;
  // The log level must stay at INFO or above, or the "Server listening on" line that Launch waits
  // for is missing. ForceCommand replaces whatever command the client asks for; sshd hands it to
  // the user's shell, so its two paths are shell-quoted, while the other paths use the
  // configuration's own double quotes.
  std::string config = fmt::format(
      "# Written by vyra-emulator at every start.\n"
      "ListenAddress {}:{}\n"
      "AddressFamily inet\n"
      "HostKey \"{}/host_ecdsa_key\"\n"
      "PidFile none\n"
      "LogLevel VERBOSE\n"
      "StrictModes yes\n"
      "UsePAM no\n"
      "PermitRootLogin prohibit-password\n"
      "AuthenticationMethods publickey\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "HostbasedAuthentication no\n"
      "GSSAPIAuthentication no\n"
      "AuthorizedKeysFile \"{}/ssh_keys/%u\"\n"
      "AuthorizedKeysCommand none\n"
      "AuthorizedPrincipalsFile none\n"
      "PermitUserEnvironment no\n"
      "PermitUserRC no\n"
      "DisableForwarding yes\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "AllowStreamLocalForwarding no\n"
      "X11Forwarding no\n"
      "PermitTunnel no\n"
      "PermitTTY no\n"
      "AcceptEnv GIT_PROTOCOL\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "UseDNS no\n"
      "ForceCommand {} {}\n",
      address, kGitSshPort, Folder(), data, ShellQuote(settings_.git_shell), ShellQuote(data));
  return WriteFileAtomically(Folder() + "/sshd_config", config, 0600);
}

Error GitHost::Launch(const std::string& address, bool* in_use) {
  *in_use = false;
  if (Error error = WriteConfig(address)) return error;
  auto nss_wrapper = FindNssWrapper();
  if (!nss_wrapper) return nss_wrapper.error();
  // Each start's log begins empty, so "listening" below is this start's.
  if (Error error = WriteFileAtomically(log_path(), "", 0600)) return error;

  Invocation invocation;
  // -D keeps sshd in the foreground, so the process started here is the one whose exit is watched;
  // -e sends its log to standard error. The program path must be absolute, because sshd
  // re-executes itself and refuses to start otherwise.
  invocation.argv = {settings_.sshd, "-D", "-e", "-f", Folder() + "/sshd_config"};
  invocation.env = {{"PATH", SystemPath()},
                    {"LD_PRELOAD", *nss_wrapper},
                    {"NSS_WRAPPER_PASSWD", Folder() + "/passwd"},
                    {"NSS_WRAPPER_GROUP", Folder() + "/group"}};
  auto sshd = BackgroundProcess::Start(invocation, log_path());
  if (!sshd) return Errorf("starting sshd: {}", sshd.error().Text());
  sshd_ = std::move(*sshd);

  // The steady clock keeps the timeout right when the system time is changed.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(settings_.start_timeout_seconds);
  for (;;) {
    std::string log = ReadText(log_path());
    if (log.find("Server listening on ") != std::string::npos) {
      address_ = address;
      return {};
    }
    if (auto exit_code = sshd_->ExitCode()) {
      sshd_.reset();
      // Read again, because sshd may have written its last lines between the read above and its
      // exit.
      log = ReadText(log_path());
      if (log.find("Address already in use") != std::string::npos) {
        *in_use = true;
        return Errorf("cannot listen on {}:{}: Address already in use", address, kGitSshPort);
      }
      return Errorf("sshd stopped at start (exit status {}): {}", *exit_code, LogTail(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A start that timed out is stopped before returning. *in_use stays false, so Start reports
      // the timeout instead of waiting again on the next address.
      Stop();
      return Errorf("sshd did not listen on {}:{} within {} seconds: {}", address, kGitSshPort,
                    settings_.start_timeout_seconds, LogTail(ReadText(log_path())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vyra::emulator
