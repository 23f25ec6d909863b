/*
 * Exercises the writing of received files below a destination folder and of key files through a
 * Parser, on real temporary folders. WriterTest hands ReceivedFile objects to a writer from
 * NewWriter and compares Tree() snapshots taken before and after, so a refusal must leave no
 * trace, not even a new folder. An Error converts to true when something failed, so ASSERT_FALSE
 * around a write means that it succeeded. JoinUnder and WriteFileBelow are also called directly,
 * to pin down the path rules without the writer around them. ParserTest covers the other route,
 * which creates files for their owner and keeps existing ones unless told to overwrite.
 */
#include "files/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vyra::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vyra::testing::FileMode;
using vyra::testing::ReadFile;
using vyra::testing::TempDir;
using vyra::testing::WriteFile;

// A Reader over strings it owns. The getters return views into these members, so the views stay
// valid as long as the object does; a temporary passed straight to Write lives until that
// statement ends.
struct ReceivedFile : Reader {
  ReceivedFile(std::string name, std::string path, std::string content)
      : name(std::move(name)), path(std::move(path)), content(std::move(content)) {}
  std::string_view GetContent() const override { return content; }
  std::string_view GetName() const override { return name; }
  std::string_view GetPath() const override { return path; }

  std::string name;
  std::string path;
  std::string content;
};

// A temporary tree with the destination "dest" and a folder "outside" beside
// it that nothing may ever reach.
class WriterTest : public ::testing::Test {
 protected:
  // keep.txt is the sentinel: tests that aim links at this folder read it back at the end to show
  // that its content survived.
  WriterTest() {
    fs::create_directories(dest());
    fs::create_directories(outside());
    WriteFile(outside() + "/keep.txt", "untouched");
  }

  std::string dest() const { return root_.Join("dest"); }
  std::string outside() const { return root_.Join("outside"); }

  // Every entry under the temporary root: folders, links with their targets,
  // files with their content.
  std::map<std::string, std::string> Tree() const {
    // Permissions are not part of the snapshot, so tests that care about them check FileMode
    // separately.
    std::map<std::string, std::string> entries;
    // The iterator does not descend into linked folders by default, so a link out of the tree adds
    // one entry and not the contents of its target.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      std::string name = fs::relative(entry.path(), root_.path()).generic_string();
      // Links are asked about first because is_directory follows them: a link to a folder would
      // otherwise be recorded as a plain folder.
      if (entry.is_symlink()) {
        entries[name] = "link -> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        entries[name] = "dir";
      } else {
        entries[name] = "file: " + ReadFile(entry.path().string());
      }
    }
    return entries;
  }

  TempDir root_;
};

TEST_F(WriterTest, NestedNameSpreadsIntoFolders) {
  // The second argument of NewWriter allows slashes in the name. Path "x" and name "a/b/c.txt"
  // then give x/a/b/c.txt, with the missing folders created on the way.
  ASSERT_FALSE(NewWriter(dest(), true).Write(ReceivedFile("a/b/c.txt", "x", "hello")));
  EXPECT_EQ(ReadFile(dest() + "/x/a/b/c.txt"), "hello");
  EXPECT_EQ(FileMode(dest() + "/x/a/b/c.txt"), 0644U);

  ASSERT_FALSE(NewWriter(dest(), false).Write(ReceivedFile("c.txt", "x", "flat")));
  EXPECT_EQ(ReadFile(dest() + "/x/c.txt"), "flat");
  EXPECT_EQ(FileMode(dest() + "/x/c.txt"), 0644U);

  // Comparing the whole tree also catches leftovers, such as a temporary file that was not removed
  // or a folder nobody asked for.
  std::map<std::string, std::string> expected = {
      {"dest", "dir"},
      {"dest/x", "dir"},
      {"dest/x/a", "dir"},
      {"dest/x/a/b", "dir"},
      {"dest/x/a/b/c.txt", "file: hello"},
      {"dest/x/c.txt", "file: flat"},
      {"outside", "dir"},
      {"outside/keep.txt", "file: untouched"},
  };
  EXPECT_EQ(Tree(), expected);
}

// Files at the top of the destination come with an empty path.
TEST_F(WriterTest, EmptyPathWritesAtTheTop) {
  ASSERT_FALSE(NewWriter(dest(), false).Write(ReceivedFile("top.txt", "", "1")));
  EXPECT_EQ(ReadFile(dest() + "/top.txt"), "1");
  ASSERT_FALSE(NewWriter(dest(), true).Write(ReceivedFile("a/b.txt", "", "2")));
  EXPECT_EQ(ReadFile(dest() + "/a/b.txt"), "2");
  // Allowing nested names does not require one: a name without a slash goes straight to the top.
  ASSERT_FALSE(NewWriter(dest(), true).Write(ReceivedFile("plain.txt", "", "3")));
  EXPECT_EQ(ReadFile(dest() + "/plain.txt"), "3");
}

TEST_F(WriterTest, ExistingFileIsReplaced) {
  // The old text is longer than the new, so writing over it in place without cutting the file
  // would leave a visible tail after "new".
  WriteFile(dest() + "/x/c.txt", "old content that is longer");
  // The file starts at 0600, so finding 0644 afterwards shows that the replacement sets its own
  // mode and does not inherit the old one.
  fs::permissions(dest() + "/x/c.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(NewWriter(dest(), false).Write(ReceivedFile("c.txt", "x", "new")));
  EXPECT_EQ(ReadFile(dest() + "/x/c.txt"), "new");
  EXPECT_EQ(FileMode(dest() + "/x/c.txt"), 0644U);
  // A single entry in the folder means that no temporary or backup file was left beside the
  // result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest() + "/x"), fs::directory_iterator()), 1);
}

TEST_F(WriterTest, EmptyContentWritesNothing) {
  auto before = Tree();
  // Empty content is an error here, whereas Parser::Generate accepts an empty string and refuses
  // just a null pointer. The unchanged tree shows that the folders x and a were not created first.
  Error error = NewWriter(dest(), true).Write(ReceivedFile("a/c.txt", "x", ""));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text(), "no file data to write");
  EXPECT_EQ(Tree(), before);
}

TEST_F(WriterTest, LinkInsideTheDestinationIsFollowed) {
  fs::create_directories(dest() + "/real");
  // The target is relative, so it is resolved from the folder holding the link and stays inside
  // the destination. Path "link" with name "sub/c.txt" therefore lands in real/sub/c.txt.
  fs::create_directory_symlink("real", dest() + "/link");
  ASSERT_FALSE(NewWriter(dest(), true).Write(ReceivedFile("sub/c.txt", "link", "via link")));
  EXPECT_EQ(ReadFile(dest() + "/real/sub/c.txt"), "via link");
}

// Check vouches for Write, so a set of files can be refused before the first
// lands: both give the same verdict, and Check writes nothing.
TEST_F(WriterTest, CheckAgreesWithWrite) {
  fs::create_directory_symlink(outside(), dest() + "/out");
  struct Case {
    std::string name;
    std::string path;
    bool nested;
    bool accepted;
  };
  // Accepted rows really write, so later rows run on a tree that already holds x/c.txt and
  // x/a/b/c.txt.
  const std::vector<Case> cases = {
      {"c.txt", "x", false, true},     // a plain name
      {"a/b/c.txt", "x", true, true},  // spread into folders
      {"a/c.txt", "x", false, false},  // unnested, a name is one piece
      {"./c.txt", "", false, false},   // even one that stays in place
      {"a/", "x", true, false},        // nothing after the last slash
      {"../c.txt", "x", true, false},  // climbing out
      {"c.txt", "out", false, false},  // through a link out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in \"" + c.path + (c.nested ? "\", nested" : "\""));
    const WriteConfig writer = NewWriter(dest(), c.nested);
    const ReceivedFile file(c.name, c.path, "data");
    auto before = Tree();
    // Check has to run before Write: afterwards the snapshot would differ for accepted files, and
    // a write made by Check itself would go unnoticed.
    Error checked = writer.Check(file);
    EXPECT_EQ(Tree(), before);
    // Negating the Error gives true for "no error", which is compared with the expected verdict.
    EXPECT_EQ(!checked, c.accepted) << checked.Text();
    Error written = writer.Write(file);
    EXPECT_EQ(!written, c.accepted) << written.Text();
  }
  EXPECT_EQ(ReadFile(outside() + "/keep.txt"), "untouched");
}

// One file that has to be refused. There is no field for the expected result, since the loop
// demands the same refusal of each row.
struct EscapeCase {
  std::string label;
  std::string name;
  std::string path;
  bool nested;
};

TEST_F(WriterTest, RefusesEverythingThatLandsOutside) {
  // Links out of the destination, each made before the writes below.
  fs::create_directory_symlink(outside(), dest() + "/out");
  // The folder x has to exist, so that rows climbing out of it start from a real place and are not
  // refused merely because it is absent.
  fs::create_directories(dest() + "/x");
  // The name "linked.txt" looks harmless, but the link already standing there points out of the
  // destination.
  fs::create_symlink(outside() + "/keep.txt", dest() + "/x/linked.txt");

  // Some rows leave by spelling and others through a link. "x/../../y" goes into x, back to the
  // destination, then one above it. "../out/evil.txt" under x reduces to out/evil.txt, which looks
  // inside and leaves just because "out" is a link.
  const std::vector<EscapeCase> cases = {
      {"absolute path", "evil.txt", outside(), false},
      {"absolute path, nested", "evil.txt", outside(), true},
      {"absolute /tmp path", "evil.txt", "/tmp/evil", false},
      {"absolute nested name", outside() + "/evil.txt", "", true},
      {"absolute flat name", outside() + "/evil.txt", "x", false},
      {"path going up", "evil.txt", "../up", false},
      {"path going up, nested", "evil.txt", "../outside", true},
      {"nested name going up", "../../evil.txt", "x", true},
      {"nested name going up from the top", "../evil.txt", "", true},
      {"flat name going up", "../../evil.txt", "x", false},
      {"path going up in the middle", "evil.txt", "x/../../y", false},
      {"backslashes going up", "evil.txt", "x\\..\\..\\y", false},
      {"name that is ..", "..", "x", false},
      {"name that is .., nested", "a/..", "x", true},
      {"empty name", "", "x", false},
      {"path through a link", "evil.txt", "out", false},
      {"path through a link, deeper", "evil.txt", "out/sub", true},
      {"nested name through a link", "out/evil.txt", "", true},
      {"nested name through a link under path", "../out/evil.txt", "x", true},
      {"link standing where the file goes", "linked.txt", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = Tree();
    Error error = NewWriter(dest(), c.nested).Write(ReceivedFile(c.name, c.path, "evil"));
    ASSERT_TRUE(error);
    EXPECT_THAT(error.Text(), HasSubstr("refusing to write"));
    // The snapshot was taken in this same round, so a folder created before the refusal would show
    // up under the label of the row that caused it.
    EXPECT_EQ(Tree(), before);
  }
  // This path lies outside the temporary root, where Tree() does not look, so it needs its own
  // check.
  EXPECT_FALSE(fs::exists("/tmp/evil"));
  EXPECT_EQ(ReadFile(outside() + "/keep.txt"), "untouched");
}

// A dangling link in the file's place is replaced, never written through.
TEST_F(WriterTest, DanglingLinkInTheFilePlaceIsNotFollowedOut) {
  fs::create_directories(dest() + "/x");
  fs::create_symlink(outside() + "/new.txt", dest() + "/x/c.txt");
  Error error = NewWriter(dest(), false).Write(ReceivedFile("c.txt", "x", "data"));
  // Both outcomes pass, refusal or replacement. If the write reports success, though, the data
  // must be readable at the requested place.
  if (!error) EXPECT_EQ(ReadFile(dest() + "/x/c.txt"), "data");
  // symlink_status looks at the entry itself, so anything created at the link's target is noticed,
  // even another link that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside() + "/new.txt")));
}

// What a link put in place between the check and the write meets: the
// write below the destination never follows any link on its way.
TEST_F(WriterTest, ALinkOnTheWayIsNeverFollowed) {
  fs::create_directories(dest() + "/real");
  fs::create_directory_symlink(outside(), dest() + "/out");
  // This link stays inside the destination and is refused all the same. Write accepts such a link,
  // as LinkInsideTheDestinationIsFollowed shows, so callers of WriteFileBelow must pass a folder
  // path that is free of links.
  fs::create_directory_symlink(dest() + "/real", dest() + "/in");
  // "real/../out" begins with a real folder and still reduces to the link "out", so checking the
  // first piece alone would not be enough.
  for (const char* folder : {"out", "in", "real/../out"}) {
    SCOPED_TRACE(folder);
    auto before = Tree();
    Error error = WriteFileBelow(dest(), folder, "c.txt", "data", 0644);
    ASSERT_TRUE(error);
    EXPECT_THAT(error.Text(), HasSubstr("refusing to write"));
    EXPECT_EQ(Tree(), before);
  }
  // A link standing where the file goes is replaced, not written through.
  fs::create_symlink(outside() + "/keep.txt", dest() + "/real/c.txt");
  ASSERT_FALSE(WriteFileBelow(dest(), "real", "c.txt", "data", 0644));
  EXPECT_FALSE(fs::is_symlink(dest() + "/real/c.txt"));
  EXPECT_EQ(ReadFile(dest() + "/real/c.txt"), "data");
  EXPECT_EQ(ReadFile(outside() + "/keep.txt"), "untouched");
}

TEST_F(WriterTest, NamesWithANulByteAreRefused) {
  for (bool nested : {false, true}) {
    // The explicit lengths keep the NUL inside the strings; built from a bare literal, the name
    // would end at "a". System calls stop at the NUL as well, so the path that was checked and the
    // path that was opened could differ.
    Error error =
        NewWriter(dest(), nested).Write(ReceivedFile(std::string("a\0/../../x", 10), "x", "data"));
    ASSERT_TRUE(error);
    EXPECT_THAT(error.Text(), HasSubstr("NUL byte"));
    error = NewWriter(dest(), nested).Write(ReceivedFile("c.txt", std::string("x\0y", 3), "data"));
    ASSERT_TRUE(error);
    EXPECT_THAT(error.Text(), HasSubstr("NUL byte"));
  }
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST(GitFolderName, EverySpellingAFileSystemTakesForDotGit) {
  // Windows ignores case and trailing dots or spaces, gives long names a short form such as GIT~1,
  // and accepts a stream suffix after a colon. A plain comparison with ".git" would miss these
  // spellings, and each of them can reach the repository's own folder.
  for (const char* piece :
       {".git", ".GIT", ".Git", ".git.", ".git. . ", ".git ", "GIT~1", "git~1.",
        ".git::$INDEX_ALLOCATION", ".g\xe2\x80\x8cit", "\xef\xbb\xbf.git", ".gi\xe2\x81\xaat"}) {
    EXPECT_TRUE(IsGitFolderName(piece)) << piece;
  }
  // Near misses that must stay usable: longer names that begin or end with the same letters, a dot
  // or space in front, another short-name number, and the empty string.
  for (const char* piece :
       {".gitignore", ".gitattributes", "git", ".git2", "x.git", "..git", " .git", "GIT~2", ""}) {
    EXPECT_FALSE(IsGitFolderName(piece)) << piece;
  }
}

// Received files confined to the folders of what the command concerns, and
// kept out of .git folders and the program's own folder, however the path
// reaches them: spelled out, nested into the name, or through a link that
// stays inside the destination.
TEST_F(WriterTest, ConfinedFilesLandOnlyInTheirFolders) {
  const std::string own = dest() + "/acme/define/acme/pr/users";
  const std::string code = dest() + "/acme/build/pr/users";
  fs::create_directories(own);
  fs::create_directories(dest() + "/acme/define/.git/hooks");
  fs::create_directories(dest() + "/cli");
  // Three steps up from acme/define/acme/pr/users lead to acme/define, so this link reaches
  // acme/define/.git.
  fs::create_directory_symlink("../../../.git", own + "/to-git");
  // Five steps up lead to the destination itself, so this one reaches the protected cli folder.
  fs::create_directory_symlink("../../../../../cli", own + "/to-cli");
  // pr/other is not created, so this link dangles and gets a refusal of its own, "leads nowhere".
  // The sibling folder below does exist, so its link resolves and is refused for lying outside the
  // allowed folders.
  fs::create_directory_symlink("../other", own + "/to-other");
  fs::create_directories(dest() + "/acme/define/acme/pr/sibling");
  fs::create_directory_symlink("../sibling", own + "/to-sibling");

  // Builds a new writer for each call, so Check and Write are judged by the same rules without
  // sharing an object.
  auto writer = [&] {
    WriteConfig confined = NewWriter(dest(), true);
    confined.ConfineTo({own, code});
    confined.Protect({dest() + "/cli"});
    return confined;
  };
  struct Case {
    std::string name;
    std::string path;
    std::string refusal;  // empty: accepted
  };
  // "pr/users2/x.proto" shows that allowed folders are compared by whole pieces: users2 begins
  // like users but is another folder. The rows for cli and acme/define/.git also lie outside the
  // allowed folders, yet they expect the more specific reason, so the order of the checks matters
  // to the message.
  const std::vector<Case> cases = {
      {"users.proto", "acme/define/acme/pr/users", ""},
      {"docs/README.md", "acme/define/acme/pr/users", ""},
      {"main.go", "acme/build/pr/users/server", ""},
      {"users.proto", "acme/define/acme/pr", "outside"},
      {"pr/users2/x.proto", "acme/define/acme", "outside"},
      {"vyra", "cli", "program's own folder"},
      {"vyra", "acme/define/acme/pr/users/to-cli", "program's own folder"},
      {"x.proto", "acme/define/acme/pr/users/to-other", "leads nowhere"},
      {"x.proto", "acme/define/acme/pr/users/to-sibling", "outside"},
      {"config", "acme/define/.git", ".git folder"},
      {"pre-commit", "acme/define/acme/pr/users/to-git/hooks", ".git folder"},
      {".Git/config", "acme/define/acme/pr/users", ".git folder"},
      {"config", "acme/define/acme/pr/users/.git.", ".git folder"},
      {".git", "acme/define/acme/pr/users", ".git folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.name);
    auto before = Tree();
    Error checked = writer().Check(ReceivedFile(c.name, c.path, "data"));
    EXPECT_EQ(Tree(), before);
    Error written = writer().Write(ReceivedFile(c.name, c.path, "data"));
    if (c.refusal.empty()) {
      EXPECT_FALSE(checked) << checked.Text();
      EXPECT_FALSE(written) << written.Text();
      // An accepted write changes the tree, so the refusal checks and the snapshot comparison
      // below do not apply to it.
      continue;
    }
    ASSERT_TRUE(checked);
    EXPECT_THAT(checked.Text(), HasSubstr("refusing to write"));
    EXPECT_THAT(checked.Text(), HasSubstr(c.refusal));
    ASSERT_TRUE(written);
    EXPECT_EQ(Tree(), before);
  }
  EXPECT_TRUE(fs::is_empty(dest() + "/cli"));
  EXPECT_TRUE(fs::is_empty(dest() + "/acme/define/.git/hooks"));
}

// Whether a write would replace something other than what it brings: only
// nothing at all, or a plain file with exactly the same bytes, is no change.
// What is there is looked at where the write would go, under its rules,
// never through a link in the file's place; nothing is written.
TEST_F(WriterTest, ReplacesOtherTellsWhatAWriteWouldChange) {
  const std::string own = dest() + "/acme/define/users";
  fs::create_directories(own + "/real");
  fs::create_directories(own + "/folder.txt");
  WriteFile(own + "/same.txt", "data");
  // Begins with the very bytes to be written, so comparing no further than the new data would
  // wrongly report no change.
  WriteFile(own + "/longer.txt", "data and more");
  // Has the same length as the new data and differs in one letter, so comparing sizes would not be
  // enough.
  WriteFile(own + "/other.txt", "dAta");
  WriteFile(own + "/real/same.txt", "data");
  fs::create_symlink("same.txt", own + "/link-to-same.txt");
  fs::create_directory_symlink("real", own + "/via");
  fs::create_symlink(outside() + "/keep.txt", own + "/out.txt");
  WriteConfig writer = NewWriter(dest(), true);
  writer.ConfineTo({own});

  struct Case {
    std::string name;
    bool replaces;
  };
  for (const Case& c : std::vector<Case>{
           {"same.txt", false},
           {"new.txt", false},
           {"new/deeper/x.txt", false},
           {"via/same.txt", false},  // the folder link leads where the write goes
           {"longer.txt", true},
           {"other.txt", true},
           {"link-to-same.txt", true},  // the link is what the write replaces
           {"folder.txt", true},
       }) {
    SCOPED_TRACE(c.name);
    auto before = Tree();
    // There are three possible answers: an error when the write would be refused, true when
    // something different would be lost, and false when nothing would.
    auto replaces = writer.ReplacesOther(ReceivedFile(c.name, "acme/define/users", "data"));
    ASSERT_TRUE(replaces.ok()) << replaces.error().Text();
    EXPECT_EQ(*replaces, c.replaces);
    EXPECT_EQ(Tree(), before);
  }
  // From acme/define/users, "../../keep.txt" gives acme/keep.txt and "../x.txt" gives
  // acme/define/x.txt. Both are still inside the destination, so it is ConfineTo that refuses
  // them; out.txt is a link that leaves the destination.
  for (const char* refused : {"out.txt", "../../keep.txt", "../x.txt"}) {
    auto replaces = writer.ReplacesOther(ReceivedFile(refused, "acme/define/users", "data"));
    ASSERT_FALSE(replaces.ok()) << refused;
    EXPECT_THAT(replaces.error().Text(), HasSubstr("refusing to write")) << refused;
  }

  // A pipe is never opened so that it waits for a writer.
  ASSERT_EQ(mkfifo((own + "/pipe.txt").c_str(), 0644), 0);
  // The pipe is made after the loop because Tree() reads whatever is neither a link nor a folder,
  // and reading a pipe without a writer would block. A pipe is no plain file, so the expected
  // answer is true.
  auto pipe = writer.ReplacesOther(ReceivedFile("pipe.txt", "acme/define/users", "data"));
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  EXPECT_TRUE(*pipe);
}

TEST(JoinUnderTest, KeepsPathsInside) {
  TempDir root;
  // Single dots and doubled slashes drop out: "a/./b//c" becomes a/b/c below the root. An empty
  // path gives the root itself, with no slash added.
  auto inside = JoinUnder(root.path(), "a/./b//c");
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(*inside, root.path() + "/a/b/c");
  auto top = JoinUnder(root.path(), "");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, root.path());

  // "a/../b" would end inside the root and is refused anyway, so ".." is rejected as a piece and
  // not reduced. Backslashes and drive letters are refused too, even where the file system would
  // take them as ordinary characters.
  for (const char* escape : {"..", "a/../..", "a/../b", "/etc", "\\etc", "C:\\x", "a\\..\\.."}) {
    auto joined = JoinUnder(root.path(), escape);
    // The value may be read only when the result is ok, so the message falls back to an empty
    // string.
    EXPECT_FALSE(joined.ok()) << escape << " gave " << (joined.ok() ? *joined : "");
  }
}

class ParserTest : public ::testing::Test {
 protected:
  // Neither level of this path is created by the fixture, so the first Generate has to make both
  // folders.
  std::string dest() const { return root_.Join("creds/deep"); }
  TempDir root_;
};

TEST_F(ParserTest, GeneratesOwnerOnlyFilesInAFreshFolder) {
  const std::string content = R"({"type":"service_account"})";
  ASSERT_FALSE(New(dest()).Generate("key.json", &content));
  EXPECT_EQ(ReadFile(dest() + "/key.json"), content);
  EXPECT_EQ(FileMode(dest() + "/key.json"), 0600U);

  // Null and empty differ: a pointer to an empty string gives a file of zero bytes with mode 0600,
  // while a null pointer is an error and creates no file.
  const std::string empty;
  ASSERT_FALSE(New(dest()).Generate("empty.json", &empty));
  EXPECT_TRUE(fs::is_regular_file(dest() + "/empty.json"));
  EXPECT_EQ(fs::file_size(dest() + "/empty.json"), 0U);
  EXPECT_EQ(FileMode(dest() + "/empty.json"), 0600U);

  Error missing = New(dest()).Generate("none.json", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "no file data to write");
  EXPECT_FALSE(fs::exists(dest() + "/none.json"));
}

TEST_F(ParserTest, KeepsTheExistingFileUnlessToldToOverwrite) {
  const std::string first = "first", second = "second", third = "third", fourth = "fourth";
  Parser keep = New(dest());
  ASSERT_FALSE(keep.Generate("key.json", &first));
  // With the name taken, the content goes to the same name prefixed with "autogen_" and the call
  // still succeeds. The third call replaces that second file, so at most one generated copy stands
  // beside the original.
  ASSERT_FALSE(keep.Generate("key.json", &second));
  EXPECT_EQ(ReadFile(dest() + "/key.json"), "first");
  EXPECT_EQ(ReadFile(dest() + "/autogen_key.json"), "second");
  ASSERT_FALSE(keep.Generate("key.json", &third));
  EXPECT_EQ(ReadFile(dest() + "/key.json"), "first");
  EXPECT_EQ(ReadFile(dest() + "/autogen_key.json"), "third");
  EXPECT_EQ(FileMode(dest() + "/autogen_key.json"), 0600U);

  Parser overwrite = New(dest());
  overwrite.SetOverwrite(true);
  // Mode 0444 leaves even the owner without write permission. The overwrite must still succeed and
  // end at 0600, so the old file's mode neither blocks the new one nor carries over.
  fs::permissions(dest() + "/key.json",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_FALSE(overwrite.Generate("key.json", &fourth));
  EXPECT_EQ(ReadFile(dest() + "/key.json"), "fourth");
  EXPECT_EQ(FileMode(dest() + "/key.json"), 0600U);
  // Two entries are key.json and autogen_key.json; a third would be a leftover of the replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest()), fs::directory_iterator()), 2);
}

TEST_F(ParserTest, RefusesNamesThatAreNotPlainFileNames) {
  const std::string content = "x";
  // The folder is created up front because is_empty throws on a missing path, and each refused
  // call might leave it uncreated.
  fs::create_directories(dest());
  // Unlike the nested writer, Generate takes exactly one path piece, so even "a/b.json", which
  // stays inside the folder, is refused.
  for (const char* name :
       {"a/b.json", "../key.json", "..", ".", "", "/tmp/key.json", "a\\b.json"}) {
    Error error = New(dest()).Generate(name, &content);
    ASSERT_TRUE(error) << name;
    EXPECT_THAT(error.Text(), HasSubstr("refusing to write")) << name;
  }
  EXPECT_TRUE(fs::is_empty(dest()));
  // This is where "../key.json" would have landed, one level above the folder checked on the line
  // before.
  EXPECT_FALSE(fs::exists(root_.Join("creds/key.json")));
}

TEST_F(ParserTest, NeverWritesThroughALinkOut) {
  // A second temporary folder stands for a place the Parser was not given.
  TempDir elsewhere;
  WriteFile(elsewhere.Join("key.json"), "theirs");
  fs::create_directories(dest());
  fs::create_symlink(elsewhere.Join("key.json"), dest() + "/key.json");
  const std::string content = "ours";

  Parser overwrite = New(dest());
  overwrite.SetOverwrite(true);
  // Overwriting is permission to replace a file, not to reach through a link that leaves the
  // folder, so this fails and the target keeps its text.
  ASSERT_TRUE(overwrite.Generate("key.json", &content));
  EXPECT_EQ(ReadFile(elsewhere.Join("key.json")), "theirs");

  // Without overwrite the existing link is left alone and the new file goes beside it.
  ASSERT_FALSE(New(dest()).Generate("key.json", &content));
  EXPECT_EQ(ReadFile(dest() + "/autogen_key.json"), "ours");
  EXPECT_EQ(ReadFile(elsewhere.Join("key.json")), "theirs");
}

}  // namespace
}  // namespace vyra::files
