// Cost of a release: tag HEAD of a repository with many commits and push the
// tag over SSH, done by the client's git module (libgit2 with OpenSSH's ssh)
// and by the git tool (`git tag -a` and `git push`) against the same SSH host
// of an in-process emulator. Prints the median wall time of each and their
// ratio.
//
//   bench_git_tag_push [RUNS] [COMMITS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "git/repo.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

constexpr char kEmail[] = "builder@acme.example";

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "bench_git_tag_push: %s\n", text.c_str());
  std::exit(1);
}

void Run(const std::vector<std::string>& argv) {
  vyra::CommandOutput output;
  if (vyra::Error error = vyra::RunProgram(vyra::Context(), argv, output)) {
    Die(argv[0] + " " + argv[1] + ": " + error.Text() + "\n" + output.output);
  }
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A history of `commits` commits, each changing one small file, as a
// fast-import stream.
void WriteHistory(const std::string& path, int commits) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 1; i <= commits; ++i) {
    std::string content = "change " + std::to_string(i) + "\n";
    std::string message = "commit " + std::to_string(i) + "\n";
    out << "commit refs/heads/main\n"
        << "committer Other <other@acme.example> " << (1700000000 + i) << " +0000\n"
        << "data " << message.size() << "\n"
        << message << "M 644 inline file" << (i % 100) << ".txt\n"
        << "data " << content.size() << "\n"
        << content << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  int commits = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (runs < 1 || commits < 1) Die("usage: bench_git_tag_push [RUNS] [COMMITS]");

  char pattern[] = "/tmp/vyra-bench-git-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("cannot make a temporary folder");
  const std::string root = pattern;
  const std::string home = root + "/home";
  fs::create_directories(home + "/.ssh");
  setenv("HOME", home.c_str(), 1);

  vyra::emulator::EmulatorOptions options;
  options.data_dir = root + "/emulator";
  options.ssh_address = "auto";
  auto emulator = vyra::emulator::Emulator::Start(options);
  if (!emulator) Die(emulator.error().Text());

  const std::string key = home + "/.ssh/vyra_build";
  Run({"ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-m", "PEM", "-N", "", "-f", key});
  std::ifstream public_key(key + ".pub");
  std::string public_line;
  std::getline(public_key, public_line);
  if (auto error = (*emulator)->RegisterSshKey(kEmail, public_line)) Die(error.Text());
  const std::string host = (*emulator)->ssh_host();
  std::ofstream(home + "/.ssh/known_hosts")
      << "[" << host << "]:2022 ecdsa-sha2-nistp256 " << (*emulator)->ssh_host_key() << "\n";
  const std::string ssh_command = "ssh -o BatchMode=yes -o IdentitiesOnly=yes -i " + key +
                                  " -o UserKnownHostsFile=" + home +
                                  "/.ssh/known_hosts -o StrictHostKeyChecking=yes";
  setenv("GIT_SSH_COMMAND", ssh_command.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  // The remote gets the long history once; both sides clone it.
  const std::string url =
      "ssh://" + std::string(kEmail) + "@" + host + ":2022/p/acme-org/r/product.pr";
  const std::string source = root + "/source";
  Run({"git", "init", "-q", "-b", "main", source});
  WriteHistory(root + "/history", commits);
  // fast-import reads its stream from standard input; the paths are arguments
  // of the fixed script, never part of it.
  Run({"sh", "-c", "exec git -C \"$1\" fast-import --quiet < \"$2\"", "sh", source,
       root + "/history"});
  Run({"git", "-C", source, "checkout", "-q", "main"});
  Run({"git", "-C", source, "push", "-q", "--force", url, "main"});
  const std::string ours = root + "/ours";
  const std::string theirs = root + "/theirs";
  Run({"git", "clone", "-q", url, ours});
  Run({"git", "clone", "-q", url, theirs});
  for (const auto& clone : {ours, theirs}) {
    if (auto error = vyra::git::UpdateRepoGitConfig(clone, kEmail)) Die(error.Text());
  }

  std::vector<double> vyra_times, git_times;
  for (int i = 0; i < runs; ++i) {
    vyra::git::Config config;
    config.path = ours;
    config.email = kEmail;
    config.home_dir = home;
    vyra::git::CommitConfig release;
    release.tag = "v1.0." + std::to_string(i);
    auto start = std::chrono::steady_clock::now();
    auto hash = config.CommitRepo(vyra::Context(), release);
    vyra_times.push_back(Seconds(std::chrono::steady_clock::now() - start));
    if (!hash) Die("vyra: " + hash.error().Text());

    const std::string tag = "v2.0." + std::to_string(i);
    start = std::chrono::steady_clock::now();
    Run({"git", "-C", theirs, "tag", "-a", tag, "-m", tag});
    Run({"git", "-C", theirs, "push", "-q", "origin", "refs/tags/" + tag});
    git_times.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }

  double vyra_median = Median(vyra_times);
  double git_median = Median(git_times);
  std::printf("tag and push over SSH, %d commits, median of %d runs\n", commits, runs);
  std::printf("  vyra (libgit2 + ssh)    %8.1f ms\n", vyra_median * 1000);
  std::printf("  git tag -a + git push   %8.1f ms\n", git_median * 1000);
  std::printf("  ratio vyra / git        %8.2f  (goal: at most 1.10)\n", vyra_median / git_median);

  (*emulator)->Stop();
  fs::remove_all(root);
  return 0;
}
