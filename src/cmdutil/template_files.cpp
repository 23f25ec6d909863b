/*
 * Builds the file writer for files the platform sends and prints what the user sees about them: a
 * marked line for a written file, and a hint naming the command to run after committing.
 */
#include "cmdutil/template_files.h"

#include <utility>

#include "util/text.h"

namespace vyra::cmdutil {
namespace {

constexpr int kCyan = 36;
constexpr int kSnippetBackground = 100;

}  // namespace

files::WriteConfig ReceivedFilesWriter(const std::string& root, std::vector<std::string> folders) {
  files::WriteConfig writer = files::NewWriter(root, true);
  writer.ConfineTo(std::move(folders));
  writer.Protect({files::ProgramFolder(), root + "/cli"});
  return writer;
}

std::string ShownPath(const ::vyra::os::services::templates::v1::Template::File& file) {
  // Without a path the name stands alone, so no leading slash makes it look absolute: "a.proto",
  // but "v1/a.proto" with the path "v1".
  return file.path().empty() ? file.name() : file.path() + "/" + file.name();
}

void PrintWrittenFile(console::Console& console,
                      const ::vyra::os::services::templates::v1::Template::File& file) {
  // The path is made printable apart from the marker, whose own colour codes must reach the
  // terminal.
  console.Write(console.Paint(" ● ", kCyan) + PrintablePeerText(ShownPath(file)) + "\n");
}

void PrintCommitHint(console::Console& console, const std::string& package, bool proto_directory) {
  console.Hint().Print(
      std::string("The above files have been added to ") +
          (proto_directory ? "your proto directory" : "your directory") +
          ", but have not yet been committed.\nMake the necessary changes to the files, and "
          "commit them before running the `",
      console.Paint("vyra define " + package, kSnippetBackground), "` command\n");
}

}  // namespace vyra::cmdutil
