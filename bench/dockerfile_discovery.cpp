// Dockerfile discovery of the build command over a generated tree of 100,000
// files in 10,000 folders, beside `find <dir> -name Dockerfile -type f` on the
// same tree. Both run warm, several times; the medians and their ratio are
// printed. Goal: at most 1.2x find.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/build/build.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 folders of 100 folders, 10 files in each; every 100th folder holds a
// Dockerfile among its files.
void MakeTree(const std::string& root) {
  for (int top = 0; top < 100; ++top) {
    for (int sub = 0; sub < 100; ++sub) {
      std::string dir = root + "/pkg" + std::to_string(top) + "/mod" + std::to_string(sub);
      fs::create_directories(dir);
      for (int file = 0; file < 10; ++file) {
        bool docker = file == 0 && sub % 100 == top % 100;
        std::ofstream(dir + "/" + (docker ? "Dockerfile" : "f" + std::to_string(file) + ".go"))
            << "x\n";
      }
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double RunFind(const std::string& root) {
  std::vector<std::string> args = {"/usr/bin/find", root, "-name", "Dockerfile", "-type", "f"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string root = fs::temp_directory_path() / "vyra-bench-dockerfiles";
  if (!fs::exists(root + "/pkg99/mod99")) {
    fs::remove_all(root);
    MakeTree(root);
  }
  std::size_t found = 0;
  std::vector<double> ours, finds;
  vyra::build::DockerfileLocations(root);  // warm the caches
  RunFind(root);
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    found = vyra::build::DockerfileLocations(root).size();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    finds.push_back(RunFind(root));
  }
  double ours_ms = Median(ours), find_ms = Median(finds);
  std::printf("tree: 100000 files in 10000 folders (%s), %zu Dockerfiles found\n", root.c_str(),
              found);
  std::printf("Dockerfile discovery   median %8.1f ms\n", ours_ms);
  std::printf("find -name Dockerfile  median %8.1f ms\n", find_ms);
  std::printf("ratio                  %8.2fx (goal: at most 1.20x)\n", ours_ms / find_ms);
  return 0;
}
