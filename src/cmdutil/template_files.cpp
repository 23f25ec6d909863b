#include "cmdutil/template_files.h"

#include "util/text.h"

namespace vyra::cmdutil {
namespace {

constexpr int kCyan = 36;
constexpr int kSnippetBackground = 100;

}  // namespace

void PrintWrittenFile(console::Console& console,
                      const ::vyra::os::services::templates::v1::Template::File& file) {
  std::string shown = file.path().empty() ? file.name() : file.path() + "/" + file.name();
  console.Write(console.Paint(" ● ", kCyan) + PrintablePeerText(shown) + "\n");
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
