#ifndef VYRA_FILES_WRITER_H_
#define VYRA_FILES_WRITER_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vyra::files {

// A file received from a service: its bytes, its name and the folder it
// belongs in, relative to where it is written. Empty content means the
// service sent none.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::string_view GetContent() const = 0;
  virtual std::string_view GetName() const = 0;
  virtual std::string_view GetPath() const = 0;
};

// Whether a piece of a path names a repository's ".git" folder in any
// spelling some file system treats as that name: any case, trailing dots or
// blanks, an alternate stream (":$INDEX_ALLOCATION"), the short name
// "GIT~1", or code points that some file systems ignore in names.
bool IsGitFolderName(std::string_view piece);

// The folder the running program lives in, links resolved; empty when the
// system does not say.
std::string ProgramFolder();

// Joins a relative path received from a server under `base`, refusing what
// would land outside it: absolute paths, ".." pieces, and existing symbolic
// links that lead out of `base`.
Result<std::string> JoinUnder(const std::string& base, std::string_view relative);

// Writes `content` as `name` in the folder `relative_dir` (pieces separated
// by "/") below `base`, creating the folders. Every step below `base` is
// opened with O_NOFOLLOW from its parent's descriptor, so a symbolic link
// anywhere on the way, even one put in place a moment ago, is never
// followed; the file goes in through a temporary file and a rename, which
// replaces a link standing in its place instead of writing through it.
Error WriteFileBelow(const std::string& base, std::string_view relative_dir, std::string_view name,
                     std::string_view content, mode_t mode);

// Writes received files under `destDir`. With `nested`, a name with slashes
// is spread into sub-directories.
class WriteConfig {
 public:
  WriteConfig(std::string dest_dir, bool nested)
      : dest_dir_(std::move(dest_dir)), nested_(nested) {}

  // Writes the file (mode 0644), creating its folders; an existing file is
  // replaced.
  Error Write(const Reader& file) const;

  // Whether Write would accept the file's name, path and content as things
  // stand now, writing nothing: lets a caller refuse a whole set of files
  // before the first one lands.
  Error Check(const Reader& file) const;

  // Whether Write would replace something that differs from the file: a
  // file with other content, or anything else in its place (a link there is
  // never read through). False for a new file and an identical one. Looks
  // only where Write would write, under the same rules.
  Result<bool> ReplacesOther(const Reader& file) const;

  // Files may land only inside one of `folders` (each at or below destDir);
  // anything placed elsewhere is refused. Unset, all of destDir is open.
  void ConfineTo(std::vector<std::string> folders) { confined_to_ = std::move(folders); }

  // Folders no file may land in, whatever else allows it: the program's own.
  void Protect(std::vector<std::string> folders) { protected_ = std::move(folders); }

 private:
  struct Placement {
    std::string base;
    std::string relative_dir;
    std::string name;
  };
  Result<Placement> Place(const Reader& file) const;

  std::string dest_dir_;
  bool nested_;
  std::vector<std::string> confined_to_;
  std::vector<std::string> protected_;
};

inline WriteConfig NewWriter(std::string dest_dir, bool nested) {
  return WriteConfig(std::move(dest_dir), nested);
}

// Writes credential files under `destDir`, owner-only, never overwriting an
// existing file unless told to (the new one is then named "autogen_<name>").
class Parser {
 public:
  explicit Parser(std::string dest_dir) : dest_dir_(std::move(dest_dir)) {}
  void SetOverwrite(bool overwrite) { overwrite_ = overwrite; }

  // `content` null means no content was given; an empty one writes an empty
  // file.
  Error Generate(std::string_view name, const std::string* content) const;

 private:
  std::string dest_dir_;
  bool overwrite_ = false;
};

inline Parser New(std::string dest_dir) { return Parser(std::move(dest_dir)); }

}  // namespace vyra::files

#endif  // VYRA_FILES_WRITER_H_
