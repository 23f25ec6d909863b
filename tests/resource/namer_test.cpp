/*
 * Pins the exact strings that dotted resource names turn into: directories, package names,
 * resource names, console links and a repository address. Most tests hand a path to one of the
 * constructors, assert that the result is ok, and only then use its getters, with one constant
 * workspace shared between them. The workspace tests at the end read the root directory's name
 * from settings kept under a temporary home, and check for paths on disk.
 */
#include "resource/namer.h"

#include <gtest/gtest.h>

#include "resource/workspace.h"
#include "settings/config.h"
#include "support/temp_dir.h"

namespace vyra::resource {
namespace {

// The first value is the root of the directories expected in the Namers tests, the second the base
// of their console links.
const Workspace kWorkspace{"/home/b/vyra.build", "https://console.example"};

// The two kinds lay out the tree differently: build puts the kind between organisation and
// product, while define names the organisation a second time below the kind. The dashed last part
// becomes one directory per piece, so resources-users-v1 ends as resources/users/v1.
TEST(Namers, DirectoriesOfAMicroservice) {
  auto neuron = NewNeuronArg(kWorkspace, "acme.pr.resources-users-v1");
  ASSERT_TRUE(neuron.ok());
  EXPECT_EQ(neuron->GetDir("build"), "/home/b/vyra.build/acme/build/pr/resources/users/v1");
  EXPECT_EQ(neuron->GetDir("define"), "/home/b/vyra.build/acme/define/acme/pr/resources/users/v1");
  EXPECT_EQ(neuron->GetDir("define", {"extra", "file.proto"}),
            "/home/b/vyra.build/acme/define/acme/pr/resources/users/v1/extra/file.proto");
  EXPECT_EQ(neuron->GetName(), "organisations/acme/products/pr/neurons/resources-users-v1");
  // The argument is the separator put between the pieces of the last part; organisation and
  // product are left out.
  EXPECT_EQ(neuron->GetId("."), "resources.users.v1");
  EXPECT_EQ(neuron->GetId("/"), "resources/users/v1");
  EXPECT_EQ(neuron->GetId("-"), "resources-users-v1");
  EXPECT_EQ(neuron->GetOrg().GetName(), "organisations/acme");
  EXPECT_EQ(neuron->GetProduct().GetName(), "organisations/acme/products/pr");
}

// A proto made from a neuron's path turns the dashes into dots for its package, yet shares the
// neuron's build directory.
TEST(Namers, PackageNames) {
  auto proto = NewProtoArg(kWorkspace, "acme.pr.resources-users-v1");
  ASSERT_TRUE(proto.ok());
  EXPECT_EQ(proto->GetPackage(), "acme.pr.resources.users.v1");
  EXPECT_EQ(proto->GetName(), "protocolBuffers/acme.pr.resources.users.v1");
  EXPECT_EQ(proto->GetDir("build"), "/home/b/vyra.build/acme/build/pr/resources/users/v1");

  // Upper case is folded for packages and directories, kept for resource names.
  auto mixed = NewNeuronArg(kWorkspace, "acme.pr.Resources-Users-V1");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->GetProto().GetPackage(), "acme.pr.resources.users.v1");
  EXPECT_EQ(mixed->GetDir("build"), "/home/b/vyra.build/acme/build/pr/resources/users/v1");
  EXPECT_EQ(mixed->GetName(), "organisations/acme/products/pr/neurons/Resources-Users-V1");
}

TEST(Namers, ProductAndOrganisationDirectories) {
  auto product = NewProductArg(kWorkspace, "acme.pr");
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(product->GetDir("build"), "/home/b/vyra.build/acme/build/pr");
  // A product drops extra elements for build but appends them for define and docs, so callers
  // cannot count on them in every kind.
  EXPECT_EQ(product->GetDir("build", {"ignored"}), "/home/b/vyra.build/acme/build/pr");
  EXPECT_EQ(product->GetDir("define", {"x"}), "/home/b/vyra.build/acme/define/acme/pr/x");
  EXPECT_EQ(product->GetDir("docs", {"x"}), "/home/b/vyra.build/acme/docs/pr/x");
  EXPECT_EQ(product->GetId(), "pr");
  EXPECT_EQ(product->GetOrg().GetId(), "acme");

  auto organisation = NewOrgArg(kWorkspace, "acme");
  ASSERT_TRUE(organisation.ok());
  // An empty kind adds neither a component nor a trailing slash, which leaves the organisation's
  // own root.
  EXPECT_EQ(organisation->GetDir(""), "/home/b/vyra.build/acme");
  EXPECT_EQ(organisation->GetDir("define"), "/home/b/vyra.build/acme/define");
  EXPECT_EQ(organisation->GetName(), "organisations/acme");
}

// The kind is not always the first segment of the link: build-artifacts leads to the artifacts
// page under define. A kind without a page gives an empty string, not an error, so callers have to
// check for it.
TEST(Namers, ConsoleLinks) {
  auto neuron = NewNeuronArg(kWorkspace, "acme.pr.resources-users-v1");
  ASSERT_TRUE(neuron.ok());
  struct Case {
    const char* kind;
    const char* link;
  };
  const Case cases[] = {
      {"build", "https://console.example/build/acme/pr/resources-users-v1/overview"},
      {"define", "https://console.example/define/acme/pr/resources-users-v1/overview"},
      {"deploy", "https://console.example/deploy/acme/pr/resources-users-v1/overview"},
      {"build-artifacts", "https://console.example/define/acme/pr/resources-users-v1/artifacts"},
      {"overview", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(neuron->GetConsoleUri(c.kind), c.link) << c.kind;
  // A proto reached through its neuron links to the neuron's page.
  EXPECT_EQ(neuron->GetProto().GetConsoleUri("build"), neuron->GetConsoleUri("build"));
}

// The accepted rows have no dot for an organisation, one for a product and two for a neuron or a
// proto. With three dots acme.pr.users.v1 is refused as a proto, and with an error text of its
// own.
TEST(Namers, ConstructorsCountDots) {
  struct Case {
    const char* constructor;
    const char* path;
    const char* error;  // empty when accepted
  };
  const Case cases[] = {
      {"org", "acme", ""},
      {"org", "acme.pr", "invalid argument"},
      {"product", "acme.pr", ""},
      {"product", "acme", "invalid argument"},
      {"product", "acme.pr.x", "invalid argument"},
      {"neuron", "acme.pr.resources-users-v1", ""},
      {"neuron", "acme.pr", "invalid argument"},
      {"proto", "acme.pr.users", ""},
      {"proto", "acme.pr.users.v1", "invalid proto package argument"},
  };
  for (const auto& c : cases) {
    // A successful constructor's error reads as empty text, which is what lets accepted and
    // refused rows share one comparison. A new constructor name needs its own branch below,
    // because an unmatched one calls nothing.
    Error error;
    std::string which = c.constructor;
    if (which == "org") error = NewOrgArg(kWorkspace, c.path).error();
    if (which == "product") error = NewProductArg(kWorkspace, c.path).error();
    if (which == "neuron") error = NewNeuronArg(kWorkspace, c.path).error();
    if (which == "proto") error = NewProtoArg(kWorkspace, c.path).error();
    EXPECT_EQ(error.Text(), c.error) << which << " " << c.path;
  }
}

TEST(Namers, SourceRepositoryAddress) {
  // The user goes in unescaped, at sign included, so the address holds two of them. The port and
  // the p and r segments come from the function, not from its arguments.
  EXPECT_EQ(NewSourceRepoSshUrl("source.example", "acme-project", "product.pr", "b@acme.com"),
            "ssh://b@acme.com@source.example:2022/p/acme-project/r/product.pr");
}

TEST(Workspace, RootNameComesFromTheSettings) {
  testing::TempDir home;
  auto env = FixedEnvironment({{"HOME", home.path()}});
  auto config = settings::NewConfig("4.0.266", env);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(GetRootWD(**config), "vyra.build");
  // The default is stored for later runs.
  auto reopened = settings::NewConfig("4.0.266", env);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->BuildDir(), "vyra.build");

  // The setter's result is false when nothing went wrong. The new name is then visible through the
  // same config object, without opening it again.
  ASSERT_FALSE((*reopened)->SetBuildDir("work"));
  EXPECT_EQ(GetRootWD(**reopened), "work");
  EXPECT_EQ(GetRootDir(home.path(), "work"), home.path() + "/work");
}

// Only existence counts here, despite the name: a regular file passes as well as a folder.
TEST(Workspace, DirExistsForFilesAndFolders) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("file"), "x");
  EXPECT_TRUE(DirExists(dir.path()));
  EXPECT_TRUE(DirExists(dir.Join("file")));
  EXPECT_FALSE(DirExists(dir.Join("missing")));
}

}  // namespace
}  // namespace vyra::resource
