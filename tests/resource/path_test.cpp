/*
 * Pins how an argument is sorted by its shape into organisation, product, neuron or proto, and
 * which error comes back when no shape fits. ParsePath does the sorting and rewrites some neuron
 * paths on the way, while a PathRdr built directly can pair any type with any text until Validate
 * is called. The last test covers argument lists, with and without a default.
 */
#include "resource/path.h"

#include <gtest/gtest.h>

namespace vyra::resource {
namespace {

// This is a fmt template: the first {} takes the argument, and doubled braces come out single, so
// {{2,9}} prints as {2,9}. A pattern added here needs its braces doubled too.
const char* const kFormatError =
    "argument ({}) is not in the right format. Should contain one of the following:\n"
    "Organisation: ^[a-z][a-z0-9]{{2,9}}$\n"
    "Product: ^[a-z][a-z0-9]{{2,9}}\\.[a-z]{{2}}$\n"
    "Service: "
    "^[a-z][a-z0-9]{{2,9}}\\.[a-z]{{2}}\\.(resources|services)(-|\\.)[a-z]+(-|\\.)v[0-9]+$\n"
    "Protocol Buffer Package: ^[a-zA-Z0-9\\.]*[a-zA-Z0-9]$";

// The package pattern also fits acme and acme.pr, so the narrower kinds have to win and proto
// takes what they leave.
TEST(ParsePath, RecognisesEachKind) {
  struct Case {
    const char* argument;
    const char* type;
    const char* path;
  };
  // Dots become dashes only when all three service pieces are joined by dots; resources.users-v1
  // keeps its mixed separators. A version such as v1x is not digits to the end, so that path falls
  // through to proto and stays unchanged.
  const Case cases[] = {
      {"acme", "organisation", "acme"},
      {"a1234567890", "proto", "a1234567890"},  // eleven characters: too long for an organisation
      {"acme.pr", "product", "acme.pr"},
      {"acme.pr.resources.users.v1", "neuron", "acme.pr.resources-users-v1"},
      {"acme.pr.resources-users-v1", "neuron", "acme.pr.resources-users-v1"},
      {"acme.pr.services.orders.v12", "neuron", "acme.pr.services-orders-v12"},
      {"acme.pr.resources.users-v1", "neuron", "acme.pr.resources.users-v1"},
      {"acme.pr.resources.users.v1x", "proto", "acme.pr.resources.users.v1x"},
      {"acme.pr.users", "proto", "acme.pr.users"},
      {"Acme", "proto", "Acme"},
      {"ab", "proto", "ab"},
      {"acme.prx", "proto", "acme.prx"},
  };
  for (const auto& c : cases) {
    auto parsed = ParsePath(c.argument);
    ASSERT_TRUE(parsed.ok()) << c.argument << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->TypeName(), c.type) << c.argument;
    EXPECT_EQ(parsed->Path(), c.path) << c.argument;
    // Checks the path after any rewriting, which must still fit the pattern of its kind.
    EXPECT_FALSE(parsed->Validate()) << c.argument;
  }
}

// A digit in user2 rules out a service, and its dashes rule out a package. The empty string fails
// because even the package pattern needs one final letter or digit.
TEST(ParsePath, RefusesWhatMatchesNothing) {
  for (const char* argument :
       {"acme.pr.", "acme.pr.resources-user2-v1", "", "acme pr", ".", "acme..pr-", "acme/pr"}) {
    auto parsed = ParsePath(argument);
    ASSERT_FALSE(parsed.ok()) << argument;
    EXPECT_EQ(parsed.error().Text(), fmt::format(fmt::runtime(kFormatError), argument));
    // Unlike the error from Validate below, this one carries no status.
    EXPECT_FALSE(parsed.error().IsStatus());
  }
}

TEST(PathRdr, ValidateNamesThePattern) {
  // Building the object directly skips the parser, which would have called this path a proto: the
  // product pattern wants exactly two letters after the dot.
  PathRdr product{ResourceType::kProduct, "acme.toolong"};
  Error error = product.Validate();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(error.Message(),
            "argument (acme.toolong) is not of the right format: ^[a-z][a-z0-9]{2,9}\\.[a-z]{2}$");
}

TEST(ParseArgs, TakesTheFirstOrTheDefault) {
  auto first = ParseArgs({"acme.pr", "ignored"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Type(), ResourceType::kProduct);

  // The default comes back as it is, without any check.
  PathRdr fallback{ResourceType::kNeuron, "not valid at all"};
  auto defaulted = ParseArgsWithDefaults({}, fallback);
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted->Path(), "not valid at all");

  auto given = ParseArgsWithDefaults({"acme"}, fallback);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->Type(), ResourceType::kOrganisation);
}

}  // namespace
}  // namespace vyra::resource
