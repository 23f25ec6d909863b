#include "git/repo.h"

#include <fcntl.h>
#include <git2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "git/ssh_transport.h"
#include "http/client.h"
#include "util/environment.h"
#include "util/text.h"

namespace vyra::git {
namespace {

constexpr std::string_view kKeyName = "vyra_build";

void EnsureLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Gives back what libgit2 holds for the process, so leak checks stay quiet.
    static_cast<void>(std::atexit([] { git_libgit2_shutdown(); }));
  });
}

// The text of libgit2's last error on this thread. It often quotes the git
// host ("remote error: ...", a side-band message), so it is made printable.
std::string LastGitError() {
  const git_error* error = git_error_last();
  return error != nullptr && error->message != nullptr ? PrintablePeerText(error->message)
                                                       : "unknown error";
}

template <typename T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using RemotePtr = GitPtr<git_remote, git_remote_free>;
using ReferencePtr = GitPtr<git_reference, git_reference_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using ObjectPtr = GitPtr<git_object, git_object_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using StatusListPtr = GitPtr<git_status_list, git_status_list_free>;
using RevwalkPtr = GitPtr<git_revwalk, git_revwalk_free>;
using AnnotatedPtr = GitPtr<git_annotated_commit, git_annotated_commit_free>;

// The whole of an open file, from where it stands to its end; `path` names
// it in the error.
Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read {}: {}", path, std::strerror(errno));
    return text;
  }
}

// Writes all of `text` to an open file; `path` names it in the error.
Error WriteToOpenFile(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("write {}: {}", path, std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string OidText(const git_oid& oid) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), &oid);
  return text;
}

bool IsSshUrl(std::string_view url) { return url.rfind("ssh://", 0) == 0; }

// HTTPS remotes are verified against the system's roots and the extra roots
// the user names; libgit2 keeps one setting for the whole process.
void TrustRootsFor(const std::string& ca_file) {
  static std::mutex mutex;
  static std::string configured = "\x01";
  std::lock_guard lock(mutex);
  if (configured == ca_file) return;
  if (ca_file.empty()) {
    git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, "/etc/ssl/certs/ca-certificates.crt", nullptr);
  } else {
    git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, ca_file.c_str(), "/etc/ssl/certs");
  }
  configured = ca_file;
}

// What the remote callbacks of one operation share.
struct Session {
  SshSettings ssh;
  const Context* ctx = nullptr;
  std::vector<std::string> rejected;                      // "ref: reason" of refused updates
  ErrorKind transport_failure = ErrorKind::kUnspecified;  // the kind the SSH transport failed with
};

// The route of an HTTPS remote, decided as for every other connection, and
// what libgit2 is handed for it.
struct ProxySetting {
  http::ProxyRoute route;
  std::string url;  // "http://host:port" of the proxy
  int credentials_given = 0;
};

int ProxyCredentials(git_credential** out, const char* /*url*/, const char* /*user*/,
                     unsigned int allowed, void* payload) {
  auto* setting = static_cast<ProxySetting*>(payload);
  if (setting->route.user.empty() || (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) {
    return GIT_PASSTHROUGH;
  }
  // The same credentials again would only be refused again.
  if (setting->credentials_given++ > 0) {
    git_error_set_str(GIT_ERROR_NET, "the proxy refused the credentials of its address");
    return GIT_EAUTH;
  }
  return git_credential_userpass_plaintext_new(out, setting->route.user.c_str(),
                                               setting->route.password.c_str());
}

// Fills `options` for a remote at `url`: SSH remotes and direct routes use no
// proxy (nor git's own proxy settings), an HTTPS remote behind a proxy uses
// exactly the one the environment names.
Error UseProxyRoute(git_proxy_options& options, ProxySetting& setting, const std::string& url,
                    const Environment& env) {
  options.type = GIT_PROXY_NONE;
  if (IsSshUrl(url) || !env) return {};
  auto parsed = http::ParseUrl(url);
  if (!parsed.ok()) return {};  // libgit2 names the bad address itself
  auto route = http::RouteFor(*parsed, env);
  if (!route.ok()) return route.error();
  setting.route = std::move(*route);
  if (!setting.route.via_proxy) return {};
  setting.url = "http://" + setting.route.proxy;
  options.type = GIT_PROXY_SPECIFIED;
  options.url = setting.url.c_str();
  options.credentials = ProxyCredentials;
  options.payload = &setting;
  return {};
}

// libgit2's last error, with the proxy's route when the remote was reached
// through one.
std::string LastGitError(const ProxySetting& setting, const std::string& url) {
  std::string text = LastGitError();
  if (!setting.route.via_proxy) return text;
  auto parsed = http::ParseUrl(url);
  const std::string origin = parsed.ok() ? fmt::format("{}:{}", parsed->host, parsed->port) : url;
  return fmt::format("{}, reaching {} {}", text, origin, setting.route.Via());
}

// A failure to reach the host at all, as libgit2 or ssh words it: a name not
// resolved, a connection refused, timed out or without a route.
bool IsConnectionFailure(std::string_view text) {
  for (std::string_view sign :
       {"failed to resolve address", "failed to connect to", "Could not resolve hostname",
        "Connection refused", "Connection timed out", "No route to host",
        "Network is unreachable"}) {
    if (text.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// A git host that could not be reached is named with the setting that chose
// it, as the platform's addresses are; through a proxy the proxy is the
// likelier culprit and its own wording stands.
Error WithHostHint(Error error, const std::string& url, const ProxySetting& proxy,
                   const std::string& setting) {
  if (proxy.route.via_proxy || !IsConnectionFailure(error.Text())) return error;
  std::string host;
  if (auto ssh = ParseSshUrl(url); IsSshUrl(url) && ssh.ok()) {
    host = fmt::format("{}:{}", ssh->host, ssh->port);
  } else if (auto parsed = http::ParseUrl(url); parsed.ok()) {
    host = fmt::format("{}:{}", parsed->host, parsed->port);
  }
  if (host.empty()) return error;
  if (setting.empty()) return error.WithHint(fmt::format("The git host was tried at {}.", host));
  return error.WithHint(fmt::format(
      "The git host was tried at {}; the setting {} chooses that address.", host, setting));
}

int TransportCallback(git_transport** out, git_remote* owner, void* payload) {
  auto* session = static_cast<Session*>(payload);
  session->ssh.failure_kind = &session->transport_failure;
  return NewSshTransport(out, owner, &session->ssh);
}

int TransferProgress(const git_indexer_progress*, void* payload) {
  const Context* ctx = static_cast<Session*>(payload)->ctx;
  return ctx != nullptr && ctx->Cancelled() ? -1 : 0;
}

int PushTransferProgress(unsigned int, unsigned int, size_t, void* payload) {
  const Context* ctx = static_cast<Session*>(payload)->ctx;
  return ctx != nullptr && ctx->Cancelled() ? -1 : 0;
}

int PushUpdateReference(const char* refname, const char* status, void* payload) {
  // Both the reference's name and the reason come from the host.
  if (status != nullptr) {
    static_cast<Session*>(payload)->rejected.push_back(
        PrintablePeerText(fmt::format("{}: {}", refname, status)));
  }
  return 0;
}

git_remote_callbacks Callbacks(Session* session, const std::string& url) {
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.payload = session;
  if (IsSshUrl(url)) callbacks.transport = TransportCallback;
  callbacks.transfer_progress = TransferProgress;
  callbacks.push_transfer_progress = PushTransferProgress;
  callbacks.push_update_reference = PushUpdateReference;
  return callbacks;
}

int CreateNamedRemote(git_remote** out, git_repository* repo, const char* /*name*/, const char* url,
                      void* payload) {
  return git_remote_create(out, repo, static_cast<const std::string*>(payload)->c_str(), url);
}

char IndexLetter(unsigned int status) {
  if (status & GIT_STATUS_INDEX_NEW) return 'A';
  if (status & GIT_STATUS_INDEX_MODIFIED) return 'M';
  if (status & GIT_STATUS_INDEX_DELETED) return 'D';
  if (status & GIT_STATUS_INDEX_RENAMED) return 'R';
  if (status & GIT_STATUS_INDEX_TYPECHANGE) return 'T';
  return ' ';
}

char WorktreeLetter(unsigned int status) {
  if (status & GIT_STATUS_WT_MODIFIED) return 'M';
  if (status & GIT_STATUS_WT_DELETED) return 'D';
  if (status & GIT_STATUS_WT_RENAMED) return 'R';
  if (status & GIT_STATUS_WT_TYPECHANGE) return 'T';
  return ' ';
}

// The status of every changed, staged or untracked file (ignored ones left
// out), limited to the folder `folder` relative to the worktree root unless
// it is empty.
Result<std::vector<FileStatus>> StatusOf(git_repository* repo, const std::string& folder) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  std::string pathspec = folder;
  while (!pathspec.empty() && pathspec.back() == '/') pathspec.pop_back();
  if (pathspec == ".") pathspec.clear();
  char* patterns[] = {pathspec.data()};
  if (!pathspec.empty()) {
    // A literal path, so a folder whose name holds glob characters is still
    // that folder; a folder matches everything below it.
    options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    options.pathspec = {patterns, 1};
  }
  git_status_list* listed = nullptr;
  if (git_status_list_new(&listed, repo, &options) < 0) return Errorf("{}", LastGitError());
  StatusListPtr list(listed);
  std::vector<FileStatus> statuses;
  for (std::size_t i = 0, count = git_status_list_entrycount(list.get()); i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry->status == GIT_STATUS_CURRENT || (entry->status & GIT_STATUS_IGNORED)) continue;
    const git_diff_delta* delta =
        entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
    if (delta == nullptr) continue;
    const char* file =
        delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    FileStatus status;
    status.path = file;
    if (entry->status & GIT_STATUS_WT_NEW) {
      status.staging = '?';
      status.worktree = '?';
    } else if (entry->status & GIT_STATUS_CONFLICTED) {
      status.staging = 'U';
      status.worktree = 'U';
    } else {
      status.staging = IndexLetter(entry->status);
      status.worktree = WorktreeLetter(entry->status);
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

// A failed push names the references the remote refused and why; a refusal
// because the remote moved on reads as the advice expects it.
Error RejectionError(const std::vector<std::string>& rejected) {
  std::string text;
  for (const auto& entry : rejected) {
    if (!text.empty()) text += "; ";
    text += entry;
  }
  // The remote's own reasons, as git's receive-pack words them.
  if (text.find("non-fast-forward") != std::string::npos ||
      text.find("fetch first") != std::string::npos) {
    return Error(ErrorKind::kNeedsMerge, "non-fast-forward update: " + text);
  }
  return Error::Plain("the remote refused " + text);
}

// libgit2's refusal to push a branch that is behind its remote; any other
// failure of a push has the kind its transport failed with.
Error PushError(int code, ErrorKind transport_failure) {
  std::string text = LastGitError();
  if (code != GIT_ENONFASTFORWARD) return Error(transport_failure, text);
  if (text.find("non-fast-forward update") == std::string::npos) {
    text = "non-fast-forward update: " + text;
  }
  return Error(ErrorKind::kNeedsMerge, text);
}

// `path` and each folder above it that does not exist yet, deepest first:
// what a clone into `path` makes.
std::vector<std::filesystem::path> MissingFolders(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  fs::path folder = fs::path(path).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  while (!folder.empty()) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    // Anything there, or anything that cannot be looked at, was not ours.
    if (status.type() != fs::file_type::not_found) break;
    missing.push_back(folder);
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return missing;
}

// Takes back what a failed clone made: libgit2 removes the clone's own
// folder, not the ones above it that it made on the way. Each of those goes
// only while it is empty.
void RemoveMadeFolders(const std::vector<std::filesystem::path>& made) {
  std::error_code error;
  if (made.empty()) return;
  std::filesystem::remove_all(made.front(), error);
  for (std::size_t i = 1; i < made.size(); ++i) {
    if (!std::filesystem::remove(made[i], error)) return;
  }
}

}  // namespace

void Config::RepoFree::operator()(git_repository* repo) const { git_repository_free(repo); }

Config::Config() : idle_limit(GitIdleLimit(ProcessEnvironment())), env(ProcessEnvironment()) {
  EnsureLibgit2();
}
Config::~Config() = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

std::string Config::GetRemoteName() const { return remote_name.empty() ? "origin" : remote_name; }

Result<std::string> Config::HomeDir() const {
  if (!home_dir.empty()) return home_dir;
  return UserHomeDir(ProcessEnvironment());
}

Result<SshSettings> Config::SshAuth(const Context& ctx, bool with_key) const {
  SshSettings ssh;
  ssh.user = email;
  ssh.ctx = &ctx;
  ssh.idle_limit = idle_limit;
  if (!with_key) return ssh;
  auto home = HomeDir();
  if (!home) return home.error();
  const std::string key_path = *home + "/.ssh/" + std::string(kKeyName);
  struct stat info {};
  if (stat(key_path.c_str(), &info) != 0) {
    return Error::Plain(fmt::format("read file {} failed {}\n", key_path, std::strerror(errno)));
  }
  std::ifstream in(key_path, std::ios::binary);
  if (!in) {
    return Error::Plain(fmt::format("read file {} failed {}\n", key_path, std::strerror(errno)));
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  if (pem.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // No passphrase: a protected key fails here rather than at a prompt.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (key == nullptr) {
      if (pem.find("ENCRYPTED") != std::string::npos) {
        return Error::Plain("ssh: this private key is passphrase protected");
      }
      return Error::Plain("ssh: no key found");
    }
    EVP_PKEY_free(key);
  }
  const std::string known_hosts = *home + "/.ssh/known_hosts";
  if (access(known_hosts.c_str(), R_OK) != 0) {
    return Error(ErrorKind::kHostKeyUnknown,
                 "ssh: handshake failed: unable to find any valid known_hosts file");
  }
  ssh.key_path = key_path;
  ssh.known_hosts_path = known_hosts;
  return ssh;
}

Error Config::InitRepoConfig() {
  auto fail = [](std::string_view text, ErrorKind kind = ErrorKind::kUnspecified) {
    return Errorf(kind, "git: initRepoConfig error: {}", text);
  };
  git_repository* opened = nullptr;
  int code = git_repository_open_ext(&opened, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (code == GIT_ENOTFOUND)
    return fail("repository does not exist", ErrorKind::kRepositoryMissing);
  if (code < 0) return fail(LastGitError());
  std::unique_ptr<git_repository, RepoFree> repo(opened);

  const std::string name = GetRemoteName();
  git_remote* found = nullptr;
  code = git_remote_lookup(&found, repo.get(), name.c_str());
  if (code == GIT_ENOTFOUND) {
    if (url.empty()) return fail("remote not found");
    if (git_remote_create(&found, repo.get(), name.c_str(), url.c_str()) < 0) {
      return fail(LastGitError());
    }
  } else if (code < 0) {
    return fail(LastGitError());
  }
  git_remote_free(found);
  if (git_repository_is_bare(repo.get())) {
    return fail("worktree not available in a bare repository");
  }
  repo_ = std::move(repo);
  return {};
}

Error Config::CloneRepo(const Context& ctx) {
  auto ssh = SshAuth(ctx, !ignore_auth);
  if (!ssh) return ssh.error();
  Session session{*ssh, &ctx, {}};
  if (!IsSshUrl(url)) TrustRootsFor(ca_file);

  const std::string name = GetRemoteName();
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  options.fetch_opts.callbacks = Callbacks(&session, url);
  ProxySetting proxy;
  if (Error error = UseProxyRoute(options.fetch_opts.proxy_opts, proxy, url, env)) return error;
  options.fetch_opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  options.remote_cb = CreateNamedRemote;
  options.remote_cb_payload = const_cast<std::string*>(&name);
  const auto made = MissingFolders(path);
  git_repository* cloned = nullptr;
  if (git_clone(&cloned, url.c_str(), path.c_str(), &options) < 0) {
    Error failed = WithHostHint(
        Errorf(session.transport_failure, "git: CloneRepo error: {}", LastGitError(proxy, url)),
        url, proxy, address_setting);
    RemoveMadeFolders(made);
    return failed;
  }
  git_repository_free(cloned);
  return UpdateRepoGitConfig(path, email);
}

Error Config::PullLocalRepo(const Context& ctx) {
  if (!repo_) {
    if (Error open = InitRepoConfig()) return open;
  }
  auto untracked = ListUntrackedFiles(ctx);
  if (!untracked) return untracked.error();
  if (!untracked->empty()) {
    std::string list;
    for (const auto& file : *untracked) list += file + "\n";
    return Errorf(ErrorKind::kUntrackedFiles,
                  "the {} repo contains the following untracked files:\n{}", path, list);
  }
  auto ssh = SshAuth(ctx, !ignore_auth);
  if (!ssh) return ssh.error();
  Session session{*ssh, &ctx, {}};
  auto fail = [](std::string_view text, ErrorKind kind = ErrorKind::kUnspecified) {
    return Errorf(kind, "git: PullLocalRepo error: {}", text);
  };

  const std::string name = GetRemoteName();
  git_remote* found = nullptr;
  if (git_remote_lookup(&found, repo_.get(), name.c_str()) < 0) return fail(LastGitError());
  RemotePtr remote(found);
  const char* remote_url = git_remote_url(remote.get());
  const std::string address = remote_url != nullptr ? remote_url : "";
  if (!IsSshUrl(address)) TrustRootsFor(ca_file);
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  fetch.callbacks = Callbacks(&session, address);
  ProxySetting proxy;
  if (Error error = UseProxyRoute(fetch.proxy_opts, proxy, address, env)) return error;
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  if (git_remote_fetch(remote.get(), nullptr, &fetch, "pull") < 0) {
    return WithHostHint(fail(LastGitError(proxy, address), session.transport_failure), address,
                        proxy, address_setting);
  }

  git_reference* head_ref = nullptr;
  if (git_repository_head(&head_ref, repo_.get()) < 0) return fail(LastGitError());
  ReferencePtr head(head_ref);
  if (!git_reference_is_branch(head.get())) return fail("HEAD is not on a branch");
  git_reference* upstream_ref = nullptr;
  int code = git_branch_upstream(&upstream_ref, head.get());
  if (code == GIT_ENOTFOUND) {
    const std::string tracking =
        "refs/remotes/" + name + "/" + std::string(git_reference_shorthand(head.get()));
    code = git_reference_lookup(&upstream_ref, repo_.get(), tracking.c_str());
  }
  if (code < 0) return fail(LastGitError());
  ReferencePtr upstream(upstream_ref);

  git_annotated_commit* annotated = nullptr;
  if (git_annotated_commit_from_ref(&annotated, repo_.get(), upstream.get()) < 0) {
    return fail(LastGitError());
  }
  AnnotatedPtr theirs(annotated);
  git_merge_analysis_t analysis;
  git_merge_preference_t preference;
  const git_annotated_commit* heads[] = {theirs.get()};
  if (git_merge_analysis(&analysis, &preference, repo_.get(), heads, 1) < 0) {
    return fail(LastGitError());
  }
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return {};
  if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD))
    return fail("non-fast-forward update", ErrorKind::kNeedsMerge);

  const git_oid* target = git_annotated_commit_id(theirs.get());
  git_object* target_object = nullptr;
  if (git_object_lookup(&target_object, repo_.get(), target, GIT_OBJECT_COMMIT) < 0) {
    return fail(LastGitError());
  }
  ObjectPtr commit(target_object);
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  if (git_checkout_tree(repo_.get(), commit.get(), &checkout) < 0) return fail(LastGitError());
  git_reference* moved = nullptr;
  if (git_reference_set_target(&moved, head.get(), target, "pull: fast-forward") < 0) {
    return fail(LastGitError());
  }
  git_reference_free(moved);
  return {};
}

Result<std::vector<FileStatus>> Config::GetWorktreeStatus(const Context& /*ctx*/) {
  if (!repo_) {
    if (Error open = InitRepoConfig()) return open;
  }
  return StatusOf(repo_.get(), "");
}

Result<std::vector<FileStatus>> Config::GetFolderStatus(const Context& /*ctx*/,
                                                        const std::string& folder) {
  if (!repo_) {
    if (Error open = InitRepoConfig()) return open;
  }
  return StatusOf(repo_.get(), folder);
}

Result<std::vector<std::string>> Config::ListUntrackedFiles(const Context& ctx) {
  auto statuses = GetWorktreeStatus(ctx);
  if (!statuses) return statuses.error();
  std::vector<std::string> untracked;
  for (const auto& status : *statuses) {
    if (status.worktree == '?') untracked.push_back(status.path);
  }
  return untracked;
}

Error Config::CheckUpToDate() {
  if (!repo_) {
    if (Error open = InitRepoConfig()) return open;
  }
  git_repository* repo = repo_.get();
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") < 0) return Error::Plain(LastGitError());
  git_commit* found_head = nullptr;
  if (git_commit_lookup(&found_head, repo, &head) < 0) return Error::Plain(LastGitError());
  CommitPtr head_commit(found_head);
  const git_time_t head_time = git_commit_time(head_commit.get());

  // Only the commits the references name are compared with HEAD, not all of
  // their history: a time-ordered walk would read every commit of a long
  // history on each release, and would call the branch behind for good when
  // an older commit carries a later date (a wrong clock), which no pull
  // mends. Every branch, remote-tracking branch and tag counts; a tag on
  // something other than a commit has no place in the log.
  struct Search {
    git_repository* repo;
    const git_oid* head;
    git_time_t head_time;
    bool newer = false;
  } search{repo, &head, head_time};
  git_reference_foreach_name(
      repo,
      [](const char* name, void* payload) {
        auto* search = static_cast<Search*>(payload);
        git_oid id;
        git_object* named = nullptr;
        if (git_reference_name_to_id(&id, search->repo, name) < 0 ||
            git_object_lookup(&named, search->repo, &id, GIT_OBJECT_ANY) < 0) {
          git_error_clear();
          return 0;
        }
        ObjectPtr target(named);
        git_object* peeled = nullptr;
        if (git_object_peel(&peeled, target.get(), GIT_OBJECT_COMMIT) < 0) {
          git_error_clear();
          return 0;
        }
        CommitPtr commit(reinterpret_cast<git_commit*>(peeled));
        if (!git_oid_equal(git_commit_id(commit.get()), search->head) &&
            git_commit_time(commit.get()) > search->head_time) {
          search->newer = true;
          return 1;  // one is enough
        }
        return 0;
      },
      &search);
  if (search.newer) return Error(ErrorKind::kBehindRemote, "local branch not up to date");
  return {};
}

Result<std::string> Config::CommitRepo(const Context& ctx, const CommitConfig& commit_config) {
  if (Error open = InitRepoConfig()) return open;
  if (Error behind = CheckUpToDate()) return behind;
  auto ssh = SshAuth(ctx, true);
  if (!ssh) return ssh.error();
  auto fail = [](std::string_view text, ErrorKind kind = ErrorKind::kUnspecified) {
    return Errorf(kind, "git: CommitRepo error: {}", text);
  };
  auto fail_with = [&fail](const Error& failure) { return fail(failure.Text(), failure.Kind()); };
  git_repository* repo = repo_.get();

  std::string hash;
  if (commit_config.commit) {
    git_index* opened_index = nullptr;
    if (git_repository_index(&opened_index, repo) < 0) return fail(LastGitError());
    IndexPtr index(opened_index);
    if (commit_config.add) {
      std::string pathspec = commit_config.commit_path;
      char* patterns[] = {pathspec.data()};
      git_strarray paths = {patterns, 1};
      // Additions and changes, then deletions, under the path.
      if (git_index_add_all(index.get(), &paths, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) < 0 ||
          git_index_update_all(index.get(), &paths, nullptr, nullptr) < 0 ||
          git_index_write(index.get()) < 0) {
        return fail(LastGitError());
      }
    }
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) < 0) return fail(LastGitError());
    git_tree* found_tree = nullptr;
    if (git_tree_lookup(&found_tree, repo, &tree_id) < 0) return fail(LastGitError());
    TreePtr tree(found_tree);
    git_signature* made = nullptr;
    if (git_signature_default(&made, repo) < 0) return fail(LastGitError());
    SignaturePtr signature(made);
    git_oid parent_id;
    CommitPtr parent;
    if (git_reference_name_to_id(&parent_id, repo, "HEAD") == 0) {
      git_commit* found_parent = nullptr;
      if (git_commit_lookup(&found_parent, repo, &parent_id) < 0) return fail(LastGitError());
      parent.reset(found_parent);
    }
    const git_commit* parents[] = {parent.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repo, "HEAD", signature.get(), signature.get(), nullptr,
                          commit_config.message.c_str(), tree.get(), parent ? 1 : 0,
                          parent ? parents : nullptr) < 0) {
      return fail(LastGitError());
    }
    hash = OidText(commit_id);
  }

  Session session{*ssh, &ctx, {}};

  const std::string name = GetRemoteName();
  git_remote* found = nullptr;
  if (git_remote_lookup(&found, repo, name.c_str()) < 0) return fail(LastGitError());
  RemotePtr remote(found);
  const char* remote_url = git_remote_url(remote.get());
  const std::string address = remote_url != nullptr ? remote_url : "";
  if (!IsSshUrl(address)) TrustRootsFor(ca_file);
  git_push_options push = GIT_PUSH_OPTIONS_INIT;
  push.callbacks = Callbacks(&session, address);
  ProxySetting proxy;
  if (Error error = UseProxyRoute(push.proxy_opts, proxy, address, env)) return error;

  if (commit_config.tag.empty()) {
    // Every local branch to the branch of the same name.
    std::vector<std::string> refspecs;
    git_branch_iterator* iterator = nullptr;
    if (git_branch_iterator_new(&iterator, repo, GIT_BRANCH_LOCAL) < 0) {
      return fail(LastGitError());
    }
    git_reference* branch = nullptr;
    git_branch_t type;
    while (git_branch_next(&branch, &type, iterator) == 0) {
      std::string ref = git_reference_name(branch);
      refspecs.push_back(ref);
      refspecs.back().append(":").append(ref);
      git_reference_free(branch);
    }
    git_branch_iterator_free(iterator);
    std::vector<char*> pointers;
    pointers.reserve(refspecs.size());
    for (auto& refspec : refspecs) pointers.push_back(refspec.data());
    git_strarray specs = {pointers.data(), pointers.size()};
    int code = git_remote_push(remote.get(), &specs, &push);
    if (code < 0) return fail_with(PushError(code, session.transport_failure));
    if (!session.rejected.empty()) return fail_with(RejectionError(session.rejected));
    return hash;
  }

  git_oid head_id;
  if (git_reference_name_to_id(&head_id, repo, "HEAD") < 0) return fail(LastGitError());
  git_signature* made = nullptr;
  if (git_signature_default(&made, repo) < 0) return fail(LastGitError());
  SignaturePtr tagger(made);
  int valid = 0;
  if (git_tag_name_is_valid(&valid, commit_config.tag.c_str()) < 0 || !valid) {
    return fail(fmt::format("invalid tag name '{}'", commit_config.tag));
  }
  git_object* found_target = nullptr;
  if (git_object_lookup(&found_target, repo, &head_id, GIT_OBJECT_COMMIT) < 0) {
    return fail(LastGitError());
  }
  ObjectPtr target(found_target);
  const std::string tag_ref = "refs/tags/" + commit_config.tag;
  const Error exists =
      Error::Status(StatusCode::kAlreadyExists, "git: CommitRepo error: tag already exists");
  git_oid tag_id;
  int code = git_tag_create(&tag_id, repo, commit_config.tag.c_str(), target.get(), tagger.get(),
                            commit_config.tag.c_str(), 0);
  if (code == GIT_EEXISTS) return exists;
  if (code < 0) return fail(LastGitError());
  // The tag was made for this push only; a failed push takes it back so the
  // next attempt can make it again.
  auto undo_tag = [&] { git_tag_delete(repo, commit_config.tag.c_str()); };

  // A release tag that someone else pushed already is never moved: the
  // listing of the push connection shows it, and the push names it as new,
  // which the remote refuses if it appeared meanwhile.
  if (git_remote_connect(remote.get(), GIT_DIRECTION_PUSH, &push.callbacks, &push.proxy_opts,
                         nullptr) < 0) {
    std::string text = LastGitError();
    undo_tag();
    return WithHostHint(fail(text, session.transport_failure), address, proxy, address_setting);
  }
  const git_remote_head** heads = nullptr;
  size_t head_count = 0;
  if (git_remote_ls(&heads, &head_count, remote.get()) < 0) {
    std::string text = LastGitError();
    undo_tag();
    return fail(text, session.transport_failure);
  }
  for (size_t i = 0; i < head_count; ++i) {
    if (tag_ref == heads[i]->name) {
      // The very same tag object (same commit, tagger and second) is already
      // there: nothing to push.
      if (git_oid_equal(&heads[i]->oid, &tag_id)) {
        git_remote_disconnect(remote.get());
        return OidText(head_id);
      }
      undo_tag();
      git_remote_disconnect(remote.get());
      return exists;
    }
  }
  std::string refspec = tag_ref + ":" + tag_ref;
  char* pointers[] = {refspec.data()};
  git_strarray specs = {pointers, 1};
  code = git_remote_push(remote.get(), &specs, &push);
  if (code < 0) {
    const Error pushed = PushError(code, session.transport_failure);
    if (pushed.Text() == "already up-to-date") return OidText(head_id);
    undo_tag();
    return WithHostHint(fail_with(pushed), address, proxy, address_setting);
  }
  if (!session.rejected.empty()) {
    undo_tag();
    return fail_with(RejectionError(session.rejected));
  }
  return OidText(head_id);
}

Error Config::ValidateRepoExistsLocally(const Context& /*ctx*/) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || InitRepoConfig()) {
    return Error(ErrorKind::kRepositoryMissing, "repo does not exist locally");
  }
  return {};
}

Error UpdateRepoGitConfig(const std::string& repo_path, const std::string& email) {
  const std::string config_path = repo_path + "/.git/config";
  int fd = open(config_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", config_path, std::strerror(errno));
  Result<std::string> read_text = ReadOpenFile(fd, config_path);
  if (!read_text) {
    close(fd);
    return read_text.error();
  }
  std::string text = std::move(*read_text);
  Error result;
  if (text.find("[user]") == std::string::npos) {
    const std::string name = email.substr(0, email.find('@'));
    const std::string block =
        "[user]\n\tname = " + GitConfigValue(name) + "\n\temail = " + GitConfigValue(email) + "\n";
    result = WriteToOpenFile(fd, block, config_path);
  }
  if (close(fd) != 0 && !result) result = Errorf("close {}: {}", config_path, std::strerror(errno));
  return result;
}

std::string ExcludePattern(const std::string& name) {
  std::string pattern;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  // Blanks at the end of a pattern are dropped unless escaped.
  if (!pattern.empty() && pattern.back() == ' ') pattern.insert(pattern.size() - 1, "\\");
  return pattern;
}

Result<ExcludeResult> KeepOutOfCommits(const std::string& path) {
  EnsureLibgit2();
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path file = fs::weakly_canonical(fs::absolute(path), error);
  if (error) return Errorf("resolve {}: {}", path, error.message());

  ExcludeResult result;
  git_repository* opened = nullptr;
  int code = git_repository_open_ext(&opened, file.parent_path().c_str(), 0, nullptr);
  if (code == GIT_ENOTFOUND) return result;
  if (code < 0) return Errorf("open the git repository of {}: {}", path, LastGitError());
  GitPtr<git_repository, git_repository_free> repo(opened);
  const char* workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return result;
  const fs::path root = fs::weakly_canonical(workdir, error);
  if (error) return Errorf("resolve {}: {}", workdir, error.message());
  const fs::path relative = file.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return result;
  result.work_tree = root.string();
  result.exclude_file = (fs::path(git_repository_commondir(repo.get())) / "info" / "exclude")
                            .lexically_normal()
                            .string();

  git_index* index_handle = nullptr;
  if (git_repository_index(&index_handle, repo.get()) < 0) {
    return Errorf("read the index of {}: {}", result.work_tree, LastGitError());
  }
  IndexPtr index(index_handle);
  if (git_index_get_bypath(index.get(), relative.generic_string().c_str(), 0) != nullptr) {
    result.outcome = ExcludeResult::Outcome::kTracked;
    return result;
  }

  const std::string line = "/" + ExcludePattern(relative.generic_string());
  fs::create_directories(fs::path(result.exclude_file).parent_path(), error);
  if (error) return Errorf("mkdir {}: {}", result.exclude_file, error.message());
  int fd =
      open(result.exclude_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", result.exclude_file, std::strerror(errno));
  Result<std::string> read_text = ReadOpenFile(fd, result.exclude_file);
  if (!read_text) {
    close(fd);
    return read_text.error();
  }
  const std::string text = std::move(*read_text);
  std::istringstream lines(text);
  for (std::string existing; std::getline(lines, existing);) {
    if (!existing.empty() && existing.back() == '\r') existing.pop_back();
    if (existing == line) {
      close(fd);
      result.outcome = ExcludeResult::Outcome::kAlreadyListed;
      return result;
    }
  }
  std::string append = (text.empty() || text.back() == '\n' ? "" : "\n") + line + "\n";
  Error failed = WriteToOpenFile(fd, append, result.exclude_file);
  if (close(fd) != 0 && !failed) {
    failed = Errorf("close {}: {}", result.exclude_file, std::strerror(errno));
  }
  if (failed) return failed;
  result.outcome = ExcludeResult::Outcome::kAdded;
  return result;
}

}  // namespace vyra::git
