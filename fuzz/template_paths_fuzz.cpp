// Feeds arbitrary folder and file names, as a service sends them with
// template files, to the check that runs before any of them is written and
// to the joining of received paths under a folder. Everything happens in a
// temporary tree holding links that lead inside and out; nothing is written
// there, and a name that is accepted lands inside the destination both as
// written and with every link on its way followed. What the check accepts
// must also be a name the write takes: one piece, not "." or "..". A writer
// confined to one folder and kept out of another accepts only what lands in
// the first and not in the second, links followed, and never a path with a
// piece that names a .git folder in any spelling.
//
// The input's first line is the folder, the rest the name; the input is also
// taken whole as a name and as a folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "files/writer.h"

namespace {

namespace fs = std::filesystem;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

struct ReceivedFile : vyra::files::Reader {
  ReceivedFile(std::string_view name, std::string_view path) : name(name), path(path) {}
  std::string_view GetContent() const override { return "content"; }
  std::string_view GetName() const override { return name; }
  std::string_view GetPath() const override { return path; }
  std::string_view name;
  std::string_view path;
};

// root/dest is the destination; root/outside must stay out of reach. One
// tree serves the whole run, since every input must leave it as it was; it
// goes when the process ends normally.
struct Tree {
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/template_paths.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    dest = root / "dest";
    fs::create_directories(dest / "sub" / "deeper");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink("sub", dest / "in");
    fs::create_directory_symlink("../outside", dest / "out");
    fs::create_directory_symlink(root / "outside", dest / "sub" / "abs");
    fs::create_directory_symlink("../..", dest / "sub" / "up");
    fs::create_symlink("loop", dest / "loop");
    fs::create_symlink("../outside/gone.txt", dest / "dangling.txt");
    std::ofstream(dest / "file.txt") << "a file, not a folder\n";
    fs::create_directories(dest / "own" / "inner");
    fs::create_directories(dest / "prog");
    fs::create_directories(dest / ".git" / "hooks");
    fs::create_directory_symlink("../.git", dest / "own" / "to-git");
    fs::create_directory_symlink("../prog", dest / "own" / "to-prog");
    fs::create_directory_symlink("inner", dest / "own" / "to-inner");
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  fs::path root;
  fs::path dest;
};

// Every entry under the temporary root, links with their targets.
std::map<std::string, std::string> Entries(const Tree& tree) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) {
    entries[entry.path().string()] =
        entry.is_symlink() ? fs::read_symlink(entry.path()).string() : "";
  }
  return entries;
}

bool Inside(const fs::path& path, const fs::path& folder, bool or_same) {
  auto relative = path.lexically_normal().lexically_relative(folder);
  if (relative.empty()) return false;
  if (relative == ".") return or_same;
  return *relative.begin() != "..";
}

// Lexically, and once every link that exists on the way is followed.
void CheckLandsInside(const fs::path& joined, const fs::path& dest, bool or_same) {
  Check(Inside(joined, dest, or_same));
  std::error_code error;
  fs::path real = fs::weakly_canonical(joined, error);
  if (!error) Check(Inside(real, dest, or_same));
}

void Received(const Tree& tree, std::string_view path, std::string_view name, bool nested) {
  if (vyra::files::NewWriter(tree.dest.string(), nested).Check(ReceivedFile(name, path))) return;
  for (std::string_view piece : {path, name}) {
    Check(piece.find('\0') == std::string_view::npos);
    Check(piece.find('\\') == std::string_view::npos);
  }
  std::string_view file = name;
  if (nested && file.rfind('/') != std::string_view::npos) file.remove_prefix(file.rfind('/') + 1);
  Check(!file.empty() && file != "." && file != ".." && file.find('/') == std::string_view::npos);
  CheckLandsInside(tree.dest / std::string(path) / std::string(name), tree.dest, false);
}

bool NamesGitFolder(const fs::path& path) {
  for (const auto& piece : path) {
    if (vyra::files::IsGitFolderName(piece.string())) return true;
  }
  return false;
}

void Confined(const Tree& tree, std::string_view path, std::string_view name, bool nested) {
  vyra::files::WriteConfig writer = vyra::files::NewWriter(tree.dest.string(), nested);
  writer.ConfineTo({(tree.dest / "own").string()});
  writer.Protect({(tree.dest / "prog").string()});
  if (writer.Check(ReceivedFile(name, path))) return;
  const fs::path joined = tree.dest / std::string(path) / std::string(name);
  Check(!NamesGitFolder(fs::path(std::string(path)) / std::string(name)));
  CheckLandsInside(joined, tree.dest / "own", false);
  std::error_code error;
  fs::path real = fs::weakly_canonical(joined, error);
  if (!error) {
    Check(!NamesGitFolder(real.lexically_relative(tree.dest)));
    Check(!Inside(real, tree.dest / "prog", true));
  }
}

void Joined(const Tree& tree, std::string_view relative) {
  auto joined = vyra::files::JoinUnder(tree.dest.string(), relative);
  if (!joined) {
    Check(!joined.error().Text().empty());
    return;
  }
  CheckLandsInside(*joined, tree.dest, true);
  CheckLandsInside(tree.dest / std::string(relative), tree.dest, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A path holding a NUL byte cannot be given to the system at all.
  const bool system_path = text.find('\0') == std::string_view::npos;
  static const Tree tree;
  const auto before = Entries(tree);

  std::size_t newline = text.find('\n');
  std::string_view path = newline == std::string_view::npos ? "" : text.substr(0, newline);
  std::string_view name = newline == std::string_view::npos ? text : text.substr(newline + 1);
  for (bool nested : {true, false}) {
    Received(tree, path, name, nested);
    Received(tree, "", text, nested);
    Received(tree, text, "c.txt", nested);
    Confined(tree, path, name, nested);
    Confined(tree, "own", text, nested);
    Confined(tree, text, "c.txt", nested);
  }
  if (system_path) Joined(tree, text);

  Check(Entries(tree) == before);
  return 0;
}
