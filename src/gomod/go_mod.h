#ifndef VYRA_GOMOD_GO_MOD_H_
#define VYRA_GOMOD_GO_MOD_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vyra {

struct GoModRequire {
  std::string path;
  std::string version;
  bool indirect = false;  // marked by a trailing "// indirect" comment

  bool operator==(const GoModRequire&) const = default;
};

struct GoModExclude {
  std::string path;
  std::string version;

  bool operator==(const GoModExclude&) const = default;
};

struct GoModReplace {
  std::string old_path;
  std::string old_version;  // empty: every version of old_path is replaced
  std::string new_path;
  std::string new_version;  // empty exactly when new_path is a local directory

  bool operator==(const GoModReplace&) const = default;
};

struct GoModRetract {
  std::string low;
  std::string high;       // equal to low for a single version
  std::string rationale;  // the comment above or beside the entry, "//" removed

  bool operator==(const GoModRetract&) const = default;
};

struct GoModGodebug {
  std::string key;
  std::string value;

  bool operator==(const GoModGodebug&) const = default;
};

// A go.mod file as written, with quoted strings unquoted and versions in
// canonical form (v1.2 reads as v1.2.0; build metadata other than
// +incompatible is dropped).
struct GoModFile {
  std::string module_path;
  std::string deprecated;  // the "Deprecated:" paragraph of the module comment
  std::string go_version;  // empty when there is no go directive
  std::string toolchain;   // empty when there is no toolchain directive
  std::vector<GoModRequire> require;
  std::vector<GoModExclude> exclude;
  std::vector<GoModReplace> replace;
  std::vector<GoModRetract> retract;
  std::vector<GoModGodebug> godebug;
  std::vector<std::string> tool;    // package paths
  std::vector<std::string> ignore;  // directory paths

  bool operator==(const GoModFile&) const = default;
};

// Parses the text of a go.mod file; `file_name` only labels error messages.
// A syntax error stops the parse; errors in individual directives are all
// reported, one "<file>:<line>: <message>" per line of the error text. A file
// without a module directive is an error, and so is retraction rationale
// beyond 1 MiB in total (a guard against hostile files, see the .cpp).
Result<GoModFile> ParseGoModText(std::string_view text, std::string_view file_name = "go.mod");

// Reads and parses "<directory>/go.mod". A file that cannot be read fails with
// "open <path>: <reason>" (or "read <path>: <reason>").
Result<GoModFile> ParseGoMod(const std::string& directory);

}  // namespace vyra

#endif  // VYRA_GOMOD_GO_MOD_H_
