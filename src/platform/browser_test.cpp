/*
 * Runs OpenURL with a temporary PATH, so no real browser starts. The cases cover the argument that
 * reaches the handler, the error when none is found, and addresses refused before any start.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

namespace tolvane::platform {
namespace {

TEST(OpenURL, StartsTheHandlerWithTheAddressAsOneArgument) {
  testing::TempDir tmp;
  std::string out = tmp.File("args");
  // A stand-in handler that records its arguments, one a line.
  testing::WriteText(tmp.File("xdg-open"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + out + ".tmp\nmv " +
                                               out + ".tmp " + out + "\n",
                     0755);
  testing::ScopedEnv env("PATH", tmp.path() + ":/usr/bin:/bin");
  // A shell would split or run the space, semicolon and $( ); one unchanged line shows that none
  // took part.
  const std::string url = "https://auth.example.com/device?code=AB CD;$(id)";
  ASSERT_TRUE(OpenURL(url));
  // OpenURL does not wait, so the test polls for up to 30 seconds; the script's final mv makes the
  // file appear only once it is complete.
  for (int i = 0; i < 3000 && !base::PathExists(out); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::ReadText(out), url + "\n");
}

TEST(OpenURL, FailsWithoutAHandler) {
  testing::TempDir tmp;
  testing::ScopedEnv env("PATH", tmp.path());
  auto st = OpenURL("https://example.com/");
  ASSERT_FALSE(st);
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("open browser: start xdg-open: ")));
}

TEST(OpenURL, RefusesAddressesThatReadAsOptions) {
  EXPECT_FALSE(OpenURL("--help"));
  EXPECT_FALSE(OpenURL(""));
}

}  // namespace
}  // namespace tolvane::platform
