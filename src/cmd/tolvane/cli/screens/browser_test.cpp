/*
 * Checks three of the browser's helpers without opening a screen: resetting flags, naming a key
 * among others, and building the menu of one key. Each test sets up its own command or objects in
 * memory, so the order they run in does not matter.
 */
#include "cmd/tolvane/cli/screens/browser.h"

#include <gtest/gtest.h>

namespace tolvane::cli {
namespace {

// Every value is moved off its default first, and one default is true and another -1, so a reset
// that merely zeroed them would fail.
TEST(ResetFlags, EveryLocalFlagBackToItsDefault) {
  Command c("x", "");
  std::string s;
  bool b = false, on = true;
  int64_t n = 0;
  c.Flags().String("keyring", 0, &s, "dflt", "");
  c.Flags().Bool("force", 0, &b, false, "");
  c.Flags().Bool("signing", 0, &on, true, "");
  c.Flags().Int("index", 0, &n, -1, "");
  s = "typed";
  b = true;
  on = false;
  n = 3;
  for (const auto& f : c.Flags().All()) f->Changed = true;
  resetFlags(c);
  EXPECT_EQ(s, "dflt");
  EXPECT_FALSE(b);
  EXPECT_TRUE(on);
  EXPECT_EQ(n, -1);
  for (const auto& f : c.Flags().All()) EXPECT_FALSE(f->Changed) << f->Name;
}

TEST(KeyTextAmong, LabelUnlessSharedOrEmpty) {
  keyring::CryptokiObject a, b, c;
  a.ID = "id-a";
  a.Label = "twin";
  b.ID = "id-b";
  b.Label = "twin";
  c.ID = "id-c";
  std::vector<keyring::CryptokiObject> all = {a, b, c};
  EXPECT_EQ(keyTextAmong(a, all), "id-a");
  EXPECT_EQ(keyTextAmong(b, all), "id-b");
  EXPECT_EQ(keyTextAmong(c, all), "id-c");
  // With b left out of the list the label is no longer shared, so it is enough again.
  EXPECT_EQ(keyTextAmong(a, {a, c}), "twin");
}

TEST(KeyActionMenu, FollowsWhatTheObjectCanDo) {
  keyring::CryptokiObject o;
  auto values = [](const std::vector<selOption>& m) {
    std::vector<std::string> v;
    for (const selOption& e : m) v.push_back(e.Value);
    return v;
  };
  EXPECT_EQ(values(keyActionMenu(o, false, false)), (std::vector<std::string>{"rm"}));
  o.Usage.Signing = true;
  EXPECT_EQ(values(keyActionMenu(o, true, true)),
            (std::vector<std::string>{"sign", "verify", "export-cert", "export-gpg", "rm"}));
}

}  // namespace
}  // namespace tolvane::cli
