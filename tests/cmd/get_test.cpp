/*
 * Tests which domains may be passed on as private modules to the Go toolchain, and that a refused
 * one gives an error and a warning.
 */
#include "cmd/get/get.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/scripted_console.h"

namespace vyra::get {
namespace {

TEST(ModuleDomain, OnlyPlainDomainsReachTheGoToolchain) {
  for (const char* domain : {"acme.example", "a-b.c0.example", "x"}) {
    EXPECT_TRUE(IsModuleDomain(domain)) << domain;
  }
  // GOPRIVATE is a comma-separated list, so a domain with a comma would add a second entry.
  for (const char* domain : {"", "Acme.example", "acme.example,evil.example", "a b", "a;rm -rf ~",
                             "$(id)", "a/b", "a\nb"}) {
    EXPECT_FALSE(IsModuleDomain(domain)) << domain;
  }
}

TEST(ModuleDomain, ARefusedDomainWarnsAndRunsNothing) {
  vyra::testing::ScriptedConsole console("");
  Error error = appendGoPrivateEnv(Context(), console.console, "x;touch /tmp/owned\x1b[2J");
  EXPECT_TRUE(error);
  EXPECT_NE(console.Output().find("was not given to the Go toolchain"), std::string::npos)
      << console.Output();
  // The warning must not carry the domain's escape byte to the terminal.
  EXPECT_EQ(console.Output().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vyra::get
