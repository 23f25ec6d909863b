#include "files/writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "util/atomic_file.h"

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

Error Outside(std::string_view relative, const std::string& base) {
  return Errorf("refusing to write \"{}\": it would be placed outside {}", relative, base);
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

Error WriteFile(const fs::path& target, std::string_view content, mode_t mode) {
  if (Error error = WriteFileAtomically(target.string(), content, mode)) {
    return Errorf("cannot write to file: {}", error.Text());
  }
  return {};
}

}  // namespace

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

Error WriteConfig::Write(const Reader& file) const {
  std::string_view content = file.GetContent();
  if (content.empty()) return Errorf("no file data to write");

  std::string relative_dir(file.GetPath());
  std::string name(file.GetName());
  const std::string shown = JoinRelative(relative_dir, name);
  // Checked before the name is split: a nested "/etc/passwd" must not turn
  // into "etc/passwd".
  if (IsAbsolute(relative_dir) || IsAbsolute(name)) return Outside(shown, dest_dir_);
  if (nested_) {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) {
      relative_dir = JoinRelative(relative_dir, name.substr(0, slash));
      name = name.substr(slash + 1);
    }
  }
  if (name.empty() || name == "." || name == "..") {
    return Errorf("refusing to write \"{}\": the file has no usable name", shown);
  }

  auto directory = JoinUnder(dest_dir_, relative_dir);
  if (!directory.ok()) return directory.error();
  auto target = JoinUnder(dest_dir_, JoinRelative(relative_dir, name));
  if (!target.ok()) return Outside(shown, dest_dir_);

  std::error_code error;
  fs::create_directories(*directory, error);
  if (error) return Errorf("mkdir {}: {}", *directory, error.message());
  // Folders made just now cannot hold links, but a racing change could; check again.
  if (Error escape = CheckResolvesInside(dest_dir_, *target, shown)) return escape;
  return WriteFile(*target, content, 0644);
}

Error Parser::Generate(std::string_view name, const std::string* content) const {
  if (content == nullptr) return Errorf("no file data to write");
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
  return WriteFile(target, *content, 0600);
}

}  // namespace vyra::files
