#include "files/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "util/random_id.h"
#include "util/sys/fd.h"
#include "util/text.h"

namespace vyra::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      pieces.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  pieces.push_back(current);
  return pieces;
}

bool IsAbsolute(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/' || text.front() == '\\') return true;
  // A drive letter ("C:") makes a path absolute on Windows.
  return text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

bool IsWithin(const fs::path& inner, const fs::path& outer) {
  auto outer_text = outer.lexically_normal().generic_string();
  auto inner_text = inner.lexically_normal().generic_string();
  while (outer_text.size() > 1 && outer_text.back() == '/') outer_text.pop_back();
  if (inner_text == outer_text) return true;
  if (outer_text == "/") return true;
  return inner_text.size() > outer_text.size() &&
         inner_text.compare(0, outer_text.size(), outer_text) == 0 &&
         inner_text[outer_text.size()] == '/';
}

// "dir/name", or either alone when the other is empty; a leading "/" would
// make a relative path absolute.
std::string JoinRelative(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  return fmt::format("{}/{}", dir, name);
}

Error Outside(std::string_view relative, const std::string& base);

// The real path of `base` and the real path of `directory` relative to it,
// for a directory already checked to resolve inside `base`.
Result<std::pair<std::string, std::string>> ResolvedBelow(const std::string& base,
                                                          const std::string& directory) {
  std::error_code error;
  fs::create_directories(base, error);
  if (error) return Errorf("mkdir {}: {}", base, error.message());
  fs::path real_base = fs::canonical(base, error);
  if (error) return Errorf("{}: {}", base, error.message());
  fs::path real_directory = fs::weakly_canonical(directory, error);
  if (error) return Errorf("{}: {}", directory, error.message());
  fs::path relative = real_directory.lexically_relative(real_base);
  if (relative.empty() || *relative.begin() == "..") return Outside(directory, base);
  const std::string relative_text = relative == "." ? "" : relative.generic_string();
  return std::make_pair(real_base.string(), relative_text);
}

Error Outside(std::string_view relative, const std::string& base) {
  return Errorf("refusing to write \"{}\": it would be placed outside {}",
                PrintablePeerText(relative), base);
}

// Checks that what already exists of `target` resolves inside `base`, so no
// symbolic link on the way leads elsewhere.
Error CheckResolvesInside(const std::string& base, const fs::path& target,
                          std::string_view relative) {
  std::error_code error;
  fs::path real_base = fs::weakly_canonical(base, error);
  if (error) return Errorf("{}: {}", base, error.message());
  fs::path real_target = fs::weakly_canonical(target, error);
  if (error) return Errorf("{}: {}", target.string(), error.message());
  if (!IsWithin(real_target, real_base)) return Outside(relative, base);
  return {};
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error SystemErrorAt(std::string_view operation, const std::string& path, int error_number) {
  return Errorf("{} {}: {}", operation, path, std::strerror(error_number));
}

// Writes through a temporary file in the folder `dir` and renames it over
// `name`; nothing is ever opened through a link.
Error WriteInFolder(int dir, const std::string& dir_path, const std::string& name,
                    std::string_view content, mode_t mode) {
  const std::string path = dir_path + "/" + name;
  std::string temporary;
  sys::UniqueFd file;
  for (int attempt = 0; attempt < 16 && file.Get() < 0; ++attempt) {
    temporary = "." + name + ".tmp-" + GenerateRandomId(6);
    file = sys::UniqueFd(
        openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0 && errno != EEXIST) return SystemErrorAt("open", path, errno);
  }
  if (file.Get() < 0) return SystemErrorAt("open", path, EEXIST);
  auto fail = [&](std::string_view operation) {
    int saved = errno;
    unlinkat(dir, temporary.c_str(), 0);
    return SystemErrorAt(operation, path, saved);
  };
  if (fchmod(file.Get(), mode) != 0) return fail("chmod");
  for (std::size_t written = 0; written < content.size();) {
    ssize_t count = write(file.Get(), content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(count);
  }
  if (fsync(file.Get()) != 0) return fail("sync");
  if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return fail("rename");
  return {};
}

// Code points some file systems drop from names when they compare them, so
// ".g\u200cit" would name the same folder as ".git" there.
bool IsIgnorableCodePoint(std::string_view text, std::size_t at, std::size_t* length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (text.size() - at < 3) return false;
  *length = 3;
  if (byte(0) == 0xe2 && byte(1) == 0x80) {
    return (byte(2) >= 0x8c && byte(2) <= 0x8f) || (byte(2) >= 0xaa && byte(2) <= 0xae);
  }
  if (byte(0) == 0xe2 && byte(1) == 0x81) return byte(2) >= 0xaa && byte(2) <= 0xaf;
  return byte(0) == 0xef && byte(1) == 0xbb && byte(2) == 0xbf;
}

Error IntoGitFolder(std::string_view shown) {
  return Errorf("refusing to write \"{}\": files are never written into a repository's .git folder",
                PrintablePeerText(shown));
}

// Whether any piece of `relative` names a .git folder.
bool HoldsGitFolder(std::string_view relative) {
  for (const auto& piece : SplitPieces(relative)) {
    if (IsGitFolderName(piece)) return true;
  }
  return false;
}

std::string FolderList(const std::vector<std::string>& folders) {
  std::string list;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) list += i + 1 == folders.size() ? " and " : ", ";
    list += folders[i];
  }
  return list;
}

}  // namespace

bool IsGitFolderName(std::string_view piece) {
  std::string folded;
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t length = 0;
    if (IsIgnorableCodePoint(piece, i, &length)) {
      i += length;
      continue;
    }
    // What follows a colon is a stream of the file before it.
    if (piece[i] == ':') break;
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(piece[i])));
    ++i;
  }
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
  return folded == ".git" || folded == "git~1";
}

std::string ProgramFolder() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return {};
  return program.parent_path().string();
}

namespace {

// Opens the folder `relative_dir` below `base` one piece at a time, each
// from its parent's descriptor with O_NOFOLLOW, so no link on the way is
// followed. With `create` missing folders are made; without, a missing one
// gives a descriptor of -1. `dir_path` is set to the folder's path.
Result<sys::UniqueFd> OpenFolderBelow(const std::string& base, std::string_view relative_dir,
                                      std::string_view name, bool create, std::string& dir_path) {
  sys::UniqueFd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return SystemErrorAt("open", base, errno);
  dir_path = base;
  for (const auto& piece : SplitPieces(relative_dir)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return Outside(relative_dir, base);
    dir_path += "/" + piece;
    if (create && mkdirat(dir.Get(), piece.c_str(), 0777) != 0 && errno != EEXIST) {
      return SystemErrorAt("mkdir", dir_path, errno);
    }
    sys::UniqueFd next(
        openat(dir.Get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      if (!create && errno == ENOENT) return sys::UniqueFd();
      if (errno == ELOOP || errno == ENOTDIR) {
        return Errorf("refusing to write \"{}\": {} is not a folder of its own",
                      JoinRelative(relative_dir, name), dir_path);
      }
      return SystemErrorAt("open", dir_path, errno);
    }
    dir = std::move(next);
  }
  return dir;
}

// Whether the plain file `name` in the open folder `dir` holds exactly
// `content`. Read without following a link and without blocking on a pipe;
// whatever cannot be read counts as different.
bool HoldsExactly(int dir, const std::string& name, std::string_view content) {
  sys::UniqueFd file(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return false;
  struct stat status {};
  if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::size_t>(status.st_size) != content.size()) return false;
  std::string held(content.size(), '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    ssize_t count = read(file.Get(), held.data() + got, held.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    got += static_cast<std::size_t>(count);
  }
  // A file that grew meanwhile is not the same either.
  char more = 0;
  if (read(file.Get(), &more, 1) != 0) return false;
  return held == content;
}

}  // namespace

Error WriteFileBelow(const std::string& base, std::string_view relative_dir, std::string_view name,
                     std::string_view content, mode_t mode) {
  if (HoldsNul(relative_dir) || HoldsNul(name)) {
    return Errorf("refusing to write a file whose name holds a NUL byte");
  }
  std::error_code error;
  fs::create_directories(base, error);
  if (error) return Errorf("mkdir {}: {}", base, error.message());
  std::string dir_path;
  auto dir = OpenFolderBelow(base, relative_dir, name, true, dir_path);
  if (!dir) return dir.error();
  const std::string file_name(name);
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string::npos) {
    return Errorf("refusing to write \"{}\": the file has no usable name", file_name);
  }
  if (Error written = WriteInFolder(dir->Get(), dir_path, file_name, content, mode)) {
    return Errorf("cannot write to file: {}", written.Text());
  }
  return {};
}

Result<std::string> JoinUnder(const std::string& base, std::string_view relative) {
  if (IsAbsolute(relative)) return Outside(relative, base);
  fs::path joined(base);
  for (const auto& piece : SplitPieces(relative)) {
    if (piece == "..") return Outside(relative, base);
    if (piece.empty() || piece == ".") continue;
    joined /= piece;
  }
  if (Error error = CheckResolvesInside(base, joined, relative)) return error;
  return joined.string();
}

Result<WriteConfig::Placement> WriteConfig::Place(const Reader& file) const {
  std::string relative_dir(file.GetPath());
  std::string name(file.GetName());
  const std::string shown = JoinRelative(relative_dir, name);
  // Checked before the name is split: a nested "/etc/passwd" must not turn
  // into "etc/passwd".
  if (IsAbsolute(relative_dir) || IsAbsolute(name)) return Outside(shown, dest_dir_);
  // A backslash is a separator elsewhere, so "..\\x" could climb out there;
  // no file the platform sends needs one.
  if (relative_dir.find('\\') != std::string::npos || name.find('\\') != std::string::npos) {
    return Errorf("refusing to write \"{}\": the name holds a backslash", PrintablePeerText(shown));
  }
  if (nested_) {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) {
      relative_dir = JoinRelative(relative_dir, name.substr(0, slash));
      name = name.substr(slash + 1);
    }
  }
  if (name.empty() || name == "." || name == "..") {
    return Errorf("refusing to write \"{}\": the file has no usable name",
                  PrintablePeerText(shown));
  }

  if (HoldsNul(relative_dir) || HoldsNul(name)) {
    return Errorf("refusing to write \"{}\": the name holds a NUL byte", PrintablePeerText(shown));
  }
  // Unnested, a name with a slash is none the write can take: refused here
  // too, so the check never passes a file the write then refuses.
  if (name.find('/') != std::string::npos) {
    return Errorf("refusing to write \"{}\": the file has no usable name",
                  PrintablePeerText(shown));
  }

  // A file in a repository's .git folder is configuration git acts on (a
  // hook, core.fsmonitor), not a file of the project.
  if (HoldsGitFolder(relative_dir) || IsGitFolderName(name)) return IntoGitFolder(shown);

  auto directory = JoinUnder(dest_dir_, relative_dir);
  if (!directory.ok()) return directory.error();
  // A link on the way that leads nowhere cannot be resolved to check where
  // it goes, and the write would refuse it: refused here already.
  fs::path on_the_way(dest_dir_);
  for (const auto& piece : SplitPieces(relative_dir)) {
    if (piece.empty() || piece == ".") continue;
    on_the_way /= piece;
    std::error_code missing;
    if (fs::is_symlink(fs::symlink_status(on_the_way, missing)) &&
        !fs::exists(on_the_way, missing)) {
      return Errorf("refusing to write \"{}\": {} is a link that leads nowhere",
                    PrintablePeerText(shown), on_the_way.string());
    }
  }
  auto target = JoinUnder(dest_dir_, JoinRelative(relative_dir, name));
  if (!target.ok()) return Outside(shown, dest_dir_);

  // Links that already lead somewhere inside are taken as they resolve now;
  // from there on nothing is followed, so a link swapped in meanwhile fails.
  auto folder = ResolvedBelow(dest_dir_, *directory);
  if (!folder.ok()) return folder.error();
  // The rules hold for where the file really lands, a link on the way
  // followed, and for where a link standing in the file's place leads.
  std::error_code error;
  const fs::path real_base = fs::path(folder->first);
  const fs::path real_folder = real_base / folder->second;
  const fs::path real_target = fs::weakly_canonical(*target, error);
  if (error) return Errorf("{}: {}", *target, error.message());
  for (const fs::path& real : {real_folder, real_target}) {
    if (HoldsGitFolder(real.lexically_relative(real_base).generic_string())) {
      return IntoGitFolder(shown);
    }
    for (const auto& kept_out : protected_) {
      if (kept_out.empty()) continue;
      fs::path real_kept_out = fs::weakly_canonical(kept_out, error);
      if (!error && IsWithin(real, real_kept_out)) {
        return Errorf("refusing to write \"{}\": it would be placed in the program's own folder {}",
                      PrintablePeerText(shown), kept_out);
      }
    }
    if (confined_to_.empty()) continue;
    bool inside = false;
    for (const auto& allowed : confined_to_) {
      fs::path real_allowed = fs::weakly_canonical(allowed, error);
      if (!error && IsWithin(real, real_allowed)) inside = true;
    }
    if (!inside) return Outside(shown, FolderList(confined_to_));
  }
  return Placement{folder->first, folder->second, name};
}

Error WriteConfig::Check(const Reader& file) const {
  if (file.GetContent().empty()) return Errorf(ErrorKind::kNoData, "no file data to write");
  auto placed = Place(file);
  return placed.ok() ? Error() : placed.error();
}

Result<bool> WriteConfig::ReplacesOther(const Reader& file) const {
  auto placed = Place(file);
  if (!placed.ok()) return placed.error();
  std::string dir_path;
  auto dir = OpenFolderBelow(placed->base, placed->relative_dir, placed->name, false, dir_path);
  if (!dir) return dir.error();
  // Its folder is still to be made: a new file.
  if (dir->Get() < 0) return false;
  struct stat status {};
  if (fstatat(dir->Get(), placed->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno != ENOENT;
  }
  return !HoldsExactly(dir->Get(), placed->name, file.GetContent());
}

Error WriteConfig::Write(const Reader& file) const {
  std::string_view content = file.GetContent();
  if (content.empty()) return Errorf(ErrorKind::kNoData, "no file data to write");
  auto placed = Place(file);
  if (!placed.ok()) return placed.error();
  return WriteFileBelow(placed->base, placed->relative_dir, placed->name, content, 0644);
}

Error Parser::Generate(std::string_view name, const std::string* content) const {
  if (content == nullptr) return Errorf(ErrorKind::kNoData, "no file data to write");
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || IsAbsolute(name)) {
    return Errorf("refusing to write \"{}\": not a plain file name", name);
  }
  std::error_code error;
  fs::create_directories(dest_dir_, error);
  if (error) return Errorf("mkdir {}: {}", dest_dir_, error.message());

  fs::path target = fs::path(dest_dir_) / std::string(name);
  if (!overwrite_ && fs::exists(fs::symlink_status(target))) {
    target = fs::path(dest_dir_) / ("autogen_" + std::string(name));
  }
  if (Error escape = CheckResolvesInside(dest_dir_, target, target.filename().string())) {
    return escape;
  }
  return WriteFileBelow(dest_dir_, "", target.filename().string(), *content, 0600);
}

}  // namespace vyra::files
