/*
 * Tests the go.mod parser by comparing whole GoModFile values and whole error texts, so an extra,
 * missing or reordered entry fails as surely as a wrong one. One large sample covers the
 * directives in line and block form, and two parameterized fixtures run tables of small valid and
 * malformed inputs through ParseGoModText. The last fixture writes real files into a temporary
 * directory to check ParseGoMod, which reads from disk and puts the path into its errors. The
 * sample text and its expected value are shared by the in-memory and on-disk tests and have to
 * change together.
 */
#include "gomod/go_mod.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vyra {

// Readable failure output for whole-file comparisons.
void PrintTo(const GoModFile& file, std::ostream* os) {
  // GoogleTest finds this overload by argument-dependent lookup, so it stands in vyra and not in
  // the unnamed namespace below. The {:?} format quotes and escapes strings, which makes empty
  // fields and stray control characters visible in a failure. A field added to GoModFile needs a
  // line here, or a mismatch in it prints two equal-looking values.
  std::string out = fmt::format("module={:?} deprecated={:?} go={:?} toolchain={:?}\n",
                                file.module_path, file.deprecated, file.go_version, file.toolchain);
  for (const auto& r : file.require) {
    out += fmt::format("  require {:?} {:?} indirect={}\n", r.path, r.version, r.indirect);
  }
  for (const auto& e : file.exclude) out += fmt::format("  exclude {:?} {:?}\n", e.path, e.version);
  for (const auto& r : file.replace) {
    out += fmt::format("  replace {:?} {:?} => {:?} {:?}\n", r.old_path, r.old_version, r.new_path,
                       r.new_version);
  }
  for (const auto& r : file.retract) {
    out += fmt::format("  retract [{:?}, {:?}] {:?}\n", r.low, r.high, r.rationale);
  }
  for (const auto& g : file.godebug) out += fmt::format("  godebug {:?}={:?}\n", g.key, g.value);
  for (const auto& t : file.tool) out += fmt::format("  tool {:?}\n", t);
  for (const auto& i : file.ignore) out += fmt::format("  ignore {:?}\n", i);
  *os << out;
}

namespace {

// The from text must not be empty, because an empty match is found at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Turning "\n" into "\r\n" would otherwise find the
  // same newline again and never end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// This is a raw string, so the backslashes in C:\src\win are literal. It has to end in a newline,
// because one variant of the test below drops the last character to get a file without one. The
// order of the directives matters too, as the expected lists follow it.
constexpr std::string_view kFullGoMod = R"(// The vyra sample service.
//
// Deprecated: use example.com/service/v2 instead.
module example.com/service

go 1.22.1

toolchain go1.22.4

godebug default=go1.21

godebug (
	panicnil=1
	asynctimerchan=0 // until the timers are reworked
)

require github.com/pkg/errors v0.9.1

require ( // direct and test dependencies
	golang.org/x/sync v0.7.0
	github.com/google/go-cmp v0.6.0 // indirect
	gopkg.in/yaml.v3 v3.0.1 // indirect; used by tests only
	"example.com/quoted/path" `v1.2.3`
	github.com/docker/docker v24.0.7+incompatible
	example.com/mod/v2 v2.1.0-rc.1
	example.com/pseudo v0.0.0-20210101000000-abcdef123456
	gopkg.in/check.v1 v0.0.0-20161208181325-20d25e280405

	// A comment before the closing parenthesis belongs to nothing.
)

exclude example.com/bad v1.0.1

exclude (
	example.com/bad v1.0.2
	example.com/worse v0.3.0
)

replace example.com/old => example.com/new v1.5.0

replace (
	example.com/pinned v1.0.0 => example.com/fork v1.0.1
	example.com/local => ../local
	example.com/abs v0.1.0 => /srv/abs
	example.com/win => C:\src\win
)

// Published by mistake.
retract v1.0.0

retract [v1.1.0, v1.2.0] // Broken build.

// Security problems in these releases.
retract (
	v0.9.0
	// Wrong API.
	v0.8.0
	[v0.1.0,v0.2.0] // Alpha quality.
)

tool example.com/cmd/gen

tool (
	golang.org/x/tools/cmd/stringer
	example.com/cmd/lint
)

ignore ./node_modules

ignore (
	./third_party/js
	"./docs site"
)
)";

// Line and block entries of one directive land in a single list in file order. A replace without a
// version keeps an empty string on that side, and a retract of a single version stores it as both
// low and high. The comment over the retract block goes to v0.9.0, which has none of its own,
// while v0.8.0 and the v0.1.0 range keep theirs. Ordinary trailing comments, such as the one on
// asynctimerchan, leave no trace.
GoModFile FullGoModExpected() {
  return GoModFile{
      .module_path = "example.com/service",
      .deprecated = "use example.com/service/v2 instead.",
      .go_version = "1.22.1",
      .toolchain = "go1.22.4",
      .require =
          {
              {"github.com/pkg/errors", "v0.9.1", false},
              {"golang.org/x/sync", "v0.7.0", false},
              {"github.com/google/go-cmp", "v0.6.0", true},
              {"gopkg.in/yaml.v3", "v3.0.1", true},
              {"example.com/quoted/path", "v1.2.3", false},
              {"github.com/docker/docker", "v24.0.7+incompatible", false},
              {"example.com/mod/v2", "v2.1.0-rc.1", false},
              {"example.com/pseudo", "v0.0.0-20210101000000-abcdef123456", false},
              {"gopkg.in/check.v1", "v0.0.0-20161208181325-20d25e280405", false},
          },
      .exclude =
          {
              {"example.com/bad", "v1.0.1"},
              {"example.com/bad", "v1.0.2"},
              {"example.com/worse", "v0.3.0"},
          },
      .replace =
          {
              {"example.com/old", "", "example.com/new", "v1.5.0"},
              {"example.com/pinned", "v1.0.0", "example.com/fork", "v1.0.1"},
              {"example.com/local", "", "../local", ""},
              {"example.com/abs", "v0.1.0", "/srv/abs", ""},
              {"example.com/win", "", "C:\\src\\win", ""},
          },
      .retract =
          {
              {"v1.0.0", "v1.0.0", "Published by mistake."},
              {"v1.1.0", "v1.2.0", "Broken build."},
              {"v0.9.0", "v0.9.0", "Security problems in these releases."},
              {"v0.8.0", "v0.8.0", "Wrong API."},
              {"v0.1.0", "v0.2.0", "Alpha quality."},
          },
      .godebug = {{"default", "go1.21"}, {"panicnil", "1"}, {"asynctimerchan", "0"}},
      .tool = {"example.com/cmd/gen", "golang.org/x/tools/cmd/stringer", "example.com/cmd/lint"},
      .ignore = {"./node_modules", "./third_party/js", "./docs site"},
  };
}

TEST(ParseGoModTextTest, ReadsEveryDirectiveInLineAndBlockForm) {
  // The same file must read identically whatever its line endings and
  // whether or not it ends in a newline.
  const std::string text(kFullGoMod);
  // Each variant changes only the bytes around the content: CRLF line ends, a missing last
  // newline, or the three-byte UTF-8 mark in front. One expected value therefore serves all four.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"LF", text},
      {"CRLF", ReplaceAll(text, "\n", "\r\n")},
      {"no final newline", text.substr(0, text.size() - 1)},
      {"byte order mark", "\xef\xbb\xbf" + text},
  };
  for (const auto& [name, variant] : variants) {
    // Adds the variant's name to a failure, since the four runs share the same assertions.
    SCOPED_TRACE(name);
    auto parsed = ParseGoModText(variant);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, FullGoModExpected());
  }
}

// One row of the table of accepted inputs. The fixture hands it to a single test body, so a new
// case needs only a new row.
struct ValidCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* text;
  // Fields a row leaves out keep their defaults, so a row also asserts that nothing else was
  // filled in. For a require entry, {"a", "v1.2.0"} means not indirect.
  GoModFile expected;
};

class ParseGoModValidTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ParseGoModValidTest, Parses) {
  auto parsed = ParseGoModText(GetParam().text);
  // Stops before the dereference below and prints the parser's own message if a valid input is
  // refused.
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseGoModValidTest,
    testing::Values(
        ValidCase{"SingletonsInBlockForm",
                  "module (\n\texample.com/m // Deprecated: gone\n)\ngo (\n\t1.21rc1\n)\n"
                  "toolchain (\n\tdefault\n)\n",
                  {.module_path = "example.com/m",
                   .deprecated = "gone",
                   .go_version = "1.21rc1",
                   .toolchain = "default"}},
        ValidCase{"EmptyBlocks",
                  "module m\nrequire ()\nreplace ( )\nretract (\n)\n",
                  {.module_path = "m"}},
        ValidCase{"QuotedStrings",
                  "module \"ex\\x61mple.com/\\u00e9\\101\\\\\\\"\"\n"
                  "tool `raw\\path`\n"
                  "godebug \"k=v w\"\n",
                  {.module_path = "example.com/\xc3\xa9"
                                  "A\\\"",
                   .godebug = {{"k", "v w"}},
                   .tool = {"raw\\path"}}},
        ValidCase{"VersionsStoredCanonically",
                  "module m\nrequire a v1.2\nrequire b v1\nrequire c v1.2.3+build.5\n"
                  "exclude d v0.1.0-pre+meta\n",
                  {.module_path = "m",
                   .require = {{"a", "v1.2.0"}, {"b", "v1.0.0"}, {"c", "v1.2.3"}},
                   .exclude = {{"d", "v0.1.0-pre"}}}},
        ValidCase{"IndirectOnlyAsLeadingWord",
                  "module m\nrequire (\n\ta v1.0.0 //indirect\n\tb v1.0.0 // indirect; x\n"
                  "\tc v1.0.0 // indirectly\n\td v1.0.0 // not indirect\n"
                  "\t// indirect\n\te v1.0.0\n)\n",
                  {.module_path = "m",
                   .require = {{"a", "v1.0.0", true},
                               {"b", "v1.0.0", true},
                               {"c", "v1.0.0", false},
                               {"d", "v1.0.0", false},
                               {"e", "v1.0.0", false}}}},
        ValidCase{"MajorVersionSuffixes",
                  "module m\nrequire (\n\tex.com/a/v2 v2.0.0\n\tex.com/b v2.0.0+incompatible\n"
                  "\tgopkg.in/yaml.v2 v2.4.0\n\tgopkg.in/x.v1-unstable v1.0.0\n"
                  "\tex.com/c/v1 v1.0.0\n)\n",
                  {.module_path = "m",
                   .require = {{"ex.com/a/v2", "v2.0.0"},
                               {"ex.com/b", "v2.0.0+incompatible"},
                               {"gopkg.in/yaml.v2", "v2.4.0"},
                               {"gopkg.in/x.v1-unstable", "v1.0.0"},
                               {"ex.com/c/v1", "v1.0.0"}}}},
        ValidCase{"ReplaceShapes",
                  "module m\nreplace (\n\ta=>b v1.0.0\n\ta v1.0.0 => ./x\n\ta => .\n"
                  "\ta => ..\\win\n\ta => \\\\server\\share\n\ta => d:/src\n"
                  "\t\"a b\" \"v1.0.0\" => \"c d\" v2.0.0\n)\n",
                  {.module_path = "m",
                   .replace = {{"a", "", "b", "v1.0.0"},
                               {"a", "v1.0.0", "./x", ""},
                               {"a", "", ".", ""},
                               {"a", "", "..\\win", ""},
                               {"a", "", "\\\\server\\share", ""},
                               {"a", "", "d:/src", ""},
                               {"a b", "v1.0.0", "c d", "v2.0.0"}}}},
        ValidCase{"RetractRationale",
                  // A blank line detaches a comment; an entry without comments
                  // takes the block's; comment lines join with newlines.
                  "module m\n// detached\n\nretract v1.0.0\n"
                  "// first\n// second\nretract v1.0.1 // third\n"
                  "retract ( // block\n\tv1.0.2\n\tv1.0.3 // own\n)\n"
                  "retract [v1.0.0-rc.2, v1.0.0-rc.10]\n",
                  {.module_path = "m",
                   .retract = {{"v1.0.0", "v1.0.0", ""},
                               {"v1.0.1", "v1.0.1", "first\nsecond\nthird"},
                               {"v1.0.2", "v1.0.2", "block"},
                               {"v1.0.3", "v1.0.3", "own"},
                               {"v1.0.0-rc.2", "v1.0.0-rc.10", ""}}}},
        ValidCase{"DeprecationParagraph",
                  "// Intro.\n//\n// Deprecated:   use b\n// or c.\n//\n// Trailer.\nmodule m\n",
                  {.module_path = "m", .deprecated = "use b\nor c."}},
        ValidCase{"DeprecationAfterSeveralEmptyCommentLines",
                  "// Intro.\n//\n//\n// Deprecated: x\nmodule m\n",
                  {.module_path = "m", .deprecated = "x"}},
        ValidCase{"DeprecatedMidParagraphIsNotADeprecation",
                  "// Intro.\n// Deprecated: no\nmodule m\n",
                  {.module_path = "m"}},
        ValidCase{"GoVersionsAndToolchains",
                  "module m\ngo 1.21.0rc2\ntoolchain go1.22.0-custom\n",
                  {.module_path = "m", .go_version = "1.21.0rc2", .toolchain = "go1.22.0-custom"}},
        ValidCase{"GodebugValueKeepsLaterEquals",
                  "module m\ngodebug k=a=b\n",
                  {.module_path = "m", .godebug = {{"k", "a=b"}}}},
        ValidCase{"CommentGluedToWord",
                  "module m//comment\nrequire a v1.0.0//indirect\n",
                  {.module_path = "m", .require = {{"a", "v1.0.0", true}}}}),
    [](const testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

// One row of the refused inputs. It has no name, so GoogleTest numbers these cases by position
// within their suite.
struct MalformedCase {
  const char* text;
  // A std::string rather than a pointer, because the replace rows build their text by joining a
  // prefix to kReplaceUsage.
  std::string error;
};

// Four suites below use this fixture, grouped by the kind of mistake: directives, versions,
// replace and syntax.
class ParseGoModMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(ParseGoModMalformedTest, ReportsError) {
  auto parsed = ParseGoModText(GetParam().text);
  // The streamed part is evaluated only when the assertion fails, that is when a value exists, so
  // the dereference is valid there. It prints through PrintTo above.
  ASSERT_FALSE(parsed.ok()) << "parsed: " << testing::PrintToString(*parsed);
  // Compares the complete text, including the line number. A second reported error would add
  // another line and fail the case.
  EXPECT_EQ(parsed.error().Text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, ParseGoModMalformedTest,
    testing::Values(
        MalformedCase{"module m\nfoo bar\n", "go.mod:2: unknown directive: foo"},
        MalformedCase{"module m\n\"require\" a v1.0.0\n",
                      "go.mod:2: unknown directive: \"require\""},
        MalformedCase{"module m\nfoo (\n)\n", "go.mod:2: unknown block type: foo"},
        MalformedCase{"module m\nrequire a (\n)\n", "go.mod:2: unknown block type: require a"},
        MalformedCase{"go 1.21\n", "no module declaration in go.mod"},
        MalformedCase{"", "no module declaration in go.mod"},
        MalformedCase{"module a\nmodule b\n", "go.mod:2: repeated module statement"},
        MalformedCase{"module (\n\ta\n\tb\n)\n", "go.mod:3: repeated module statement"},
        MalformedCase{"module a b\n", "go.mod:1: usage: module module/path"},
        MalformedCase{"module \"\"\n", "go.mod:1: usage: module module/path"},
        MalformedCase{"module m\ngo 1\n",
                      "go.mod:2: invalid go version '1': must match format 1.23.0"},
        MalformedCase{"module m\ngo \"1.21\\n\"\n",
                      "go.mod:2: invalid go version '1.21\\n': must match format 1.23.0"},
        MalformedCase{"module m\ngo 1.21\ngo 1.22\n", "go.mod:3: repeated go statement"},
        MalformedCase{"module m\ntoolchain 1.21\n",
                      "go.mod:2: invalid toolchain version '1.21': must match format go1.23.0 "
                      "or default"},
        MalformedCase{"module m\ntoolchain go1.21\ntoolchain go1.22\n",
                      "go.mod:3: repeated toolchain statement"},
        MalformedCase{"module m\ngodebug panicnil\n", "go.mod:2: usage: godebug key=value"},
        MalformedCase{"module m\ngodebug =1\n", "go.mod:2: usage: godebug key=value"},
        MalformedCase{"module m\ntool a b\n", "go.mod:2: usage: tool tool/package/path"},
        MalformedCase{"module m\nignore\n", "go.mod:2: usage: ignore ./directory/path"}));

// A version must be well formed and must also fit the major suffix of its path: ex.com/a/v2
// demands v2, while ex.com/a accepts only v0 or v1 unless +incompatible is added. That suffix is
// itself refused for v1 and for paths that already name a major version. A shortened version
// cannot carry a pre-release, so v1.2-pre fails although v1.2 is accepted. The bounds of a retract
// follow semantic version order: a release ranks above its own pre-releases, and a word such as
// beta ranks above a number such as 2.
INSTANTIATE_TEST_SUITE_P(
    Versions, ParseGoModMalformedTest,
    testing::Values(
        MalformedCase{"module m\nrequire a\n", "go.mod:2: usage: require module/path v1.2.3"},
        MalformedCase{"module m\nexclude a v1.0.0 b\n",
                      "go.mod:2: usage: exclude module/path v1.2.3"},
        MalformedCase{"module m\nrequire a 1.2.3\n",
                      "go.mod:2: require a: version \"1.2.3\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nrequire a v1.2.3.4\n",
                      "go.mod:2: require a: version \"v1.2.3.4\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nrequire a v01.2.3\n",
                      "go.mod:2: require a: version \"v01.2.3\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nrequire a v1.2-pre\n",
                      "go.mod:2: require a: version \"v1.2-pre\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nexclude a v1.0.0-01\n",
                      "go.mod:2: exclude a: version \"v1.0.0-01\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nrequire a v1.0.0-\n",
                      "go.mod:2: require a: version \"v1.0.0-\" invalid: must be of the form "
                      "v1.2.3"},
        MalformedCase{"module m\nrequire ex.com/a/v2 v1.0.0\n",
                      "go.mod:2: require ex.com/a/v2: version \"v1.0.0\" invalid: should be v2, "
                      "not v1"},
        MalformedCase{"module m\nrequire ex.com/a v2.0.0\n",
                      "go.mod:2: require ex.com/a: version \"v2.0.0\" invalid: should be v0 or "
                      "v1, not v2"},
        MalformedCase{"module m\nrequire ex.com/a v1.0.0+incompatible\n",
                      "go.mod:2: require ex.com/a: version \"v1.0.0+incompatible\" invalid: "
                      "+incompatible suffix not allowed: major version v1 is compatible"},
        MalformedCase{"module m\nrequire ex.com/a/v3 v3.0.0+incompatible\n",
                      "go.mod:2: require ex.com/a/v3: version \"v3.0.0+incompatible\" invalid: "
                      "+incompatible suffix not allowed: module path includes a major version "
                      "suffix"},
        MalformedCase{"module m\nrequire gopkg.in/yaml.v3 v2.0.0\n",
                      "go.mod:2: require gopkg.in/yaml.v3: version \"v2.0.0\" invalid: should be "
                      "v3, not v2"},
        MalformedCase{"module m\nretract 1.0\n",
                      "go.mod:2: retract: version \"1.0\" invalid: must be of the form v1.2.3"},
        MalformedCase{"module m\nretract [v1.0.0 v1.1.0]\n",
                      "go.mod:2: usage: retract version or retract [low, high]"},
        MalformedCase{"module m\nretract v1.0.0 v1.1.0\n",
                      "go.mod:2: usage: retract version or retract [low, high]"},
        MalformedCase{"module m\nretract [v1.2.0, v1.1.0]\n",
                      "go.mod:2: retract: low version v1.2.0 is above high version v1.1.0"},
        MalformedCase{"module m\nretract [v1.0.0, v1.0.0-rc.1]\n",
                      "go.mod:2: retract: low version v1.0.0 is above high version v1.0.0-rc.1"},
        MalformedCase{"module m\nretract [v1.0.0-beta, v1.0.0-2]\n",
                      "go.mod:2: retract: low version v1.0.0-beta is above high version "
                      "v1.0.0-2"}));

// Shared by the rows whose overall shape is wrong; only the position in front of it is added
// there.
const std::string kReplaceUsage =
    "usage: replace module/path [v1.2.3] => other/module v1.4 or replace module/path [v1.2.3] "
    "=> ../local/directory";

// Rows with the wrong shape get the usage text, including one with a quoted "=>", which counts as
// an ordinary string and not as the arrow. After that the right side decides: a directory path
// must have no version, and anything else needs one. Each side's version is checked under its own
// path, so a bad version after the arrow is reported for b, not for a.
INSTANTIATE_TEST_SUITE_P(
    Replace, ParseGoModMalformedTest,
    testing::Values(
        MalformedCase{"module m\nreplace a b v1.0.0\n", "go.mod:2: " + kReplaceUsage},
        MalformedCase{"module m\nreplace => b v1.0.0\n", "go.mod:2: " + kReplaceUsage},
        MalformedCase{"module m\nreplace a => b v1.0.0 c\n", "go.mod:2: " + kReplaceUsage},
        MalformedCase{"module m\nreplace a \"=>\" ./b\n", "go.mod:2: " + kReplaceUsage},
        MalformedCase{"module m\nreplace a => b\n",
                      "go.mod:2: replacement module without version must be directory path "
                      "(rooted or starting with ./ or ../)"},
        MalformedCase{"module m\nreplace a => b@v1.0.0\n",
                      "go.mod:2: replacement module must match format 'path version', not "
                      "'path@version'"},
        MalformedCase{"module m\nreplace a => ./b v1.0.0\n",
                      "go.mod:2: replacement module directory path \"./b\" cannot have version"},
        MalformedCase{"module m\nreplace a 1 => b v1.0.0\n",
                      "go.mod:2: replace a: version \"1\" invalid: must be of the form v1.2.3"},
        MalformedCase{"module m\nreplace a => b 1.0\n",
                      "go.mod:2: replace b: version \"1.0\" invalid: must be of the form v1.2.3"},
        MalformedCase{"module m\nreplace ex.com/a/v2 v1.0.0 => ./a\n",
                      "go.mod:2: replace ex.com/a/v2: version \"v1.0.0\" invalid: should be v2, "
                      "not v1"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseGoModMalformedTest,
    testing::Values(
        // Syntax errors stop the parse, so an earlier directive error is not reported.
        MalformedCase{"foo\nmodule m\nrequire (\n\ta v1.0.0\n",
                      "go.mod:3: unterminated block: missing ')'"},
        MalformedCase{"module \"m", "go.mod:1: unexpected EOF in string"},
        MalformedCase{"module \"m\ngo 1.21\n", "go.mod:1: unexpected newline in string"},
        MalformedCase{"module \"m\\\"\n", "go.mod:1: unexpected newline in string"},
        MalformedCase{"module `m\r\n", "go.mod:1: unexpected newline in string"},
        MalformedCase{"module m\n)\n", "go.mod:2: unexpected ')'"},
        MalformedCase{"module m\nrequire (\n\ta v1.0.0 )\n)\n", "go.mod:3: unexpected ')'"},
        MalformedCase{"module m\nrequire (\n(\n)\n", "go.mod:3: unexpected '('"},
        MalformedCase{"module m\nrequire (\n) x\n", "go.mod:3: unexpected text after ')'"},
        MalformedCase{"(\n", "go.mod:1: unexpected '('"},
        MalformedCase{"module ( m\n", "go.mod:1: unexpected '('"},
        MalformedCase{"module m {\n", "go.mod:1: unexpected input character '{'"},
        MalformedCase{"module m\x01\n", "go.mod:1: unexpected input character '\\x01'"},
        MalformedCase{"module \"a\\qb\"\n",
                      "go.mod:1: invalid quoted string \"a\\\\qb\": unknown escape sequence \\q"},
        MalformedCase{"module \"\\ud800\"\n",
                      "go.mod:1: invalid quoted string \"\\\\ud800\": invalid unicode escape"},
        MalformedCase{"module \"\\400\"\n",
                      "go.mod:1: invalid quoted string \"\\\\400\": octal escape value above 255"},
        MalformedCase{"module m\r\n\r\nfoo\r\n", "go.mod:3: unknown directive: foo"}));

// Unlike a syntax error, a bad directive does not stop the parse. The messages are joined with
// newlines, and an entry in a block is reported at its own line, here 5, not at the line that
// opens the block.
TEST(ParseGoModTextTest, ReportsEveryDirectiveErrorInLineOrder) {
  // The second argument is the name put in front of each position. Without it the other tests see
  // plain "go.mod".
  auto parsed = ParseGoModText("module m\nfoo\nrequire a\nrequire (\n\tb 1\n)\n", "dir/go.mod");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(),
            "dir/go.mod:2: unknown directive: foo\n"
            "dir/go.mod:3: usage: require module/path v1.2.3\n"
            "dir/go.mod:5: require b: version \"1\" invalid: must be of the form v1.2.3");
}

TEST(ParseGoModTextTest, LimitsRationaleCopiedIntoBlockEntries) {
  // The comment over a retract block is copied into every entry without one.
  std::string text = "module m\n// " + std::string(std::size_t{600} * 1024, 'x') +
                     "\nretract (\n\tv1.0.0\n\tv1.0.1\n)\n";
  auto parsed = ParseGoModText(text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(),
            "go.mod:5: retract: comments exceed the 1048576 byte limit on rationale text");
}

// Gives each test its own new directory, so tests running at the same time do not meet in one
// go.mod. The directory starts empty, and each test decides what go.mod is: absent, a file, or a
// directory.
class ParseGoModFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "go_mod_test_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    (void)std::remove((directory_ + "/go.mod").c_str());
    // UnreadableFile leaves a directory called go.mod, and rmdir covers that form. Whichever form
    // exists has to be gone before the last call, because rmdir removes only empty directories.
    // Results are ignored, since go.mod may not exist at all.
    rmdir((directory_ + "/go.mod").c_str());
    rmdir(directory_.c_str());
  }

  // Writes the bytes unchanged, so line ends in the text reach the parser as given. A failed
  // assertion in here leaves only this helper; the calling test goes on with the failure recorded.
  void Write(const std::string& text) {
    std::FILE* file = std::fopen((directory_ + "/go.mod").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    // Closing flushes the buffer, so a write error such as a full disk may not appear until this
    // point.
    ASSERT_EQ(std::fclose(file), 0);
  }

  // Holds no trailing slash, which the expected error texts and the two spellings in ValidFile
  // rely on.
  std::string directory_;
};

TEST_F(ParseGoModFileTest, MissingFile) {
  auto parsed = ParseGoMod(directory_);
  ASSERT_FALSE(parsed.ok());
  // The message has the form "open path: reason" and carries no line number, as there is no text
  // to point into.
  EXPECT_EQ(parsed.error().Text(), "open " + directory_ + "/go.mod: no such file or directory");
}

TEST_F(ParseGoModFileTest, UnreadableFile) {
  // A directory in place of the file cannot be read as one even by root, so the case does not
  // depend on which user runs the tests, as one based on permission bits would.
  ASSERT_EQ(mkdir((directory_ + "/go.mod").c_str(), 0700), 0);
  auto parsed = ParseGoMod(directory_);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(), "read " + directory_ + "/go.mod: is a directory");
}

TEST_F(ParseGoModFileTest, ValidFile) {
  Write(std::string(kFullGoMod));
  // Both spellings of the directory, with and without a final slash, must reach the same file.
  for (const std::string& dir : {directory_, directory_ + "/"}) {
    auto parsed = ParseGoMod(dir);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, FullGoModExpected());
  }
}

// Parse errors from a file on disk begin with its full path instead of the plain "go.mod" used for
// text in memory. The CRLF line ends neither shift the line number nor leak into the message.
TEST_F(ParseGoModFileTest, ParseErrorNamesThePath) {
  Write("module m\r\nrequire a\r\n");
  auto parsed = ParseGoMod(directory_);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(), directory_ + "/go.mod:2: usage: require module/path v1.2.3");
}

}  // namespace
}  // namespace vyra
