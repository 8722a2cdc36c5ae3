/*
 * Checks the quoting of paths, the slash conversion and the choice of module path. The path test
 * goes through the environment variable first, then empties it so that the search beside the test
 * binary runs.
 */
#include "drivers/pkcs11/module.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::drivers::pkcs11 {
namespace {

TEST(QuoteArg, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/usr/lib/libtolvane-pkcs11.so", "/usr/lib/libtolvane-pkcs11.so"},
           {"C:\\Program Files\\X\\tolvane-pkcs11.dll", "\"C:\\Program Files\\X\\tolvane-pkcs11.dll\""},
           {"/a\tb", "\"/a\tb\""},
           {"/it's", "\"/it's\""},
           {"/say \"hi\"", "\"/say \\\"hi\\\"\""},
       }) {
    EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ConfigFilePath("C:\\Program Files\\X\\tolvane-pkcs11.dll"), "C:/Program Files/X/tolvane-pkcs11.dll");
}

TEST(ModulePath, OverrideIsTakenUncheckedElseBesideTheExecutable) {
  testing::ScopedEnv env("TOLVANE_PKCS11_LIB", "/nowhere/lib.so");
  EXPECT_EQ(ModulePath(), "/nowhere/lib.so");
  // An empty value counts as unset, so this reaches the search.
  env.Set("TOLVANE_PKCS11_LIB", "");
  // No module beside a test binary: the first candidate, beside the executable.
  std::string p = ModulePath();
  EXPECT_TRUE(p.ends_with("/libtolvane-pkcs11.so")) << p;
  // Rules out both lib/ candidates.
  EXPECT_EQ(p.find("/lib/libtolvane-pkcs11.so"), std::string::npos) << p;
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
