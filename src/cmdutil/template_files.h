#ifndef VYRA_CMDUTIL_TEMPLATE_FILES_H_
#define VYRA_CMDUTIL_TEMPLATE_FILES_H_

// Template files the platform sends (a new definition, kickstarters): how
// they are read by the file writer, listed once written, and what the user
// is told to do with them.

#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "files/writer.h"
#include "vyra/os/services/templates/v1/templates.pb.h"

namespace vyra::cmdutil {

class TemplateFile : public files::Reader {
 public:
  explicit TemplateFile(const ::vyra::os::services::templates::v1::Template::File& file)
      : file_(file) {}
  std::string_view GetContent() const override { return file_.content(); }
  std::string_view GetName() const override { return file_.name(); }
  std::string_view GetPath() const override { return file_.path(); }

 private:
  const ::vyra::os::services::templates::v1::Template::File& file_;
};

// The writer of the files the platform sends for one command: below the
// workspace `root`, only inside `folders` (the folders of what the command
// concerns), never in a repository's .git folder or the program's own folder
// (the one it runs from and the install folder "cli"). Names are spread into
// sub-folders.
files::WriteConfig ReceivedFilesWriter(const std::string& root, std::vector<std::string> folders);

// "<path>/<name>" of a received file, as it is shown to the user: relative
// to the folder it is written under. Peer text, not yet made printable.
std::string ShownPath(const ::vyra::os::services::templates::v1::Template::File& file);

// " ● <path>/<name>" with the marker in cyan, for a file just written.
void PrintWrittenFile(console::Console& console,
                      const ::vyra::os::services::templates::v1::Template::File& file);

// The hint to edit and commit the files before defining `package`; they are
// in "your proto directory", or "your directory" for code.
void PrintCommitHint(console::Console& console, const std::string& package, bool proto_directory);

}  // namespace vyra::cmdutil

#endif  // VYRA_CMDUTIL_TEMPLATE_FILES_H_
