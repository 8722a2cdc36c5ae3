// The credential store against the real Secret Service: a private session bus
// with gnome-keyring's secrets component, and secret-tool as the independent
// reader of what we stored. The checks run in a child of this program started
// inside that session; the outer tests only set the session up.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <future>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "credstore/credstore.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane {
namespace {

using testing::RunOptions;
using testing::TempDir;

// Runs the credential store inside private sessions by giving every test two roles. The outer role
// starts this same program again, with a filter for that one test and an environment of its own;
// the inner role makes the checks. The variable named here carries the session's name and so picks
// the role, and an inner run meant for another test skips. The outer role wants exit code 0 and
// also the summary line for one passed test, because a run that skips or selects nothing exits
// with 0 too.
constexpr const char* kInner = "TOLVANE_CREDSTORE_INNER";

// Matches the session's name exactly. The null check has to come first, since an unset variable
// yields a null pointer, which cannot be compared as a string.
bool inner(std::string_view which) {
  const char* v = std::getenv(kInner);
  return v && which == v;
}

TEST(SecretService, RealStoreInAPrivateSession) {
  if (inner("real")) {
    // The probe: usable, run once for concurrent callers, and it leaves nothing behind.
    auto a = std::async(std::launch::async, [] { return credstore::Default(); });
    auto b = std::async(std::launch::async, [] { return credstore::Default(); });
    auto sa = a.get(), sb = b.get();
    ASSERT_THAT(sa, IsOk());
    ASSERT_TRUE(sb);
    // Equal pointers show that both threads got one shared store, not one each.
    EXPECT_EQ(sa->get(), sb->get());
    credstore::Store& s = **sa;
    EXPECT_EQ(s.Name(), "Secret Service");
    // Entries are found by a target made of "tolvane:" and the account name, so an empty search
    // means the probe's own entry is gone.
    EXPECT_EQ(testing::SecretTool({"search", "--all", "target", "tolvane:tolvane-availability-probe"}), "");

    auto missing = s.Get("acct");
    ASSERT_THAT(missing, IsOk());
    EXPECT_FALSE(missing->Found);
    EXPECT_TRUE(s.Delete("acct")) << "deleting a missing entry succeeds";

    ASSERT_TRUE(s.Set("acct", "first"));
    ASSERT_TRUE(s.Set("acct", "second"));  // replaces, never adds
    EXPECT_EQ(s.Get("acct")->Secret, "second");
    EXPECT_EQ(testing::SecretTool({"lookup", "target", "tolvane:acct"}), "second");
    std::string items = testing::SecretTool({"search", "--all", "target", "tolvane:acct"});
    // Each item's listing starts with its path in brackets, so the first and last "[/" coincide
    // when there is one item. They also coincide when there is none, as both searches then give
    // npos; the lookup above and the attribute check below exclude that case.
    EXPECT_EQ(items.find("[/"), items.rfind("[/")) << "one item:\n" << items;
    EXPECT_NE(items.find("attribute.account = acct"), std::string::npos) << items;

    // The limit is inclusive: 2560 bytes are stored and come back whole, while 2561 are refused
    // and leave no entry behind.
    EXPECT_TRUE(s.Set("max", std::string(2560, 'm')));
    EXPECT_EQ(s.Get("max")->Secret.size(), 2560u);
    EXPECT_EQ(s.Set("over", std::string(2561, 'o')).error().Message(), "data passed to Set was too big");
    EXPECT_FALSE(s.Get("over")->Found);

    ASSERT_TRUE(s.Delete("acct"));
    EXPECT_FALSE(s.Get("acct")->Found);
    EXPECT_EQ(testing::SecretTool({"lookup", "target", "tolvane:acct"}), "");

    // A keyring saved into the default home keeps its password in the store only.
    config::Store home = config::DefaultStore();
    config::KeyringConfig kr;
    kr.Name = "build";
    kr.Type = "file";
    kr.Password = "pw-in-store";
    ASSERT_TRUE(home.SaveKeyring(kr));
    std::string file = testing::ReadText(home.KeyringsDir() + "/build.json");
    EXPECT_EQ(file.find("pw-in-store"), std::string::npos) << file;
    // The account joins the home's canonical folder with the keyring's name, so keyrings called
    // "build" in two different homes do not share an entry.
    std::string account = config::canonicalDir(home.BaseDir) + "|build:password";
    EXPECT_EQ(testing::SecretTool({"lookup", "target", "tolvane:" + account}), "pw-in-store");
    // The JSON file lacks the password, so loading must fetch it from the store; removing the
    // keyring then has to delete the store's entry as well.
    EXPECT_EQ(home.LoadKeyring("build")->Password, "pw-in-store");
    ASSERT_TRUE(home.RemoveKeyring("build"));
    EXPECT_EQ(testing::SecretTool({"lookup", "target", "tolvane:" + account}), "");

    // Traces name accounts, never secrets.
    std::string trace = testing::ReadText(home.BaseDir + "/trace.jsonl");
    EXPECT_NE(trace.find("credstore:probe"), std::string::npos);
    EXPECT_EQ(trace.find("pw-in-store"), std::string::npos);
    EXPECT_EQ(trace.find("second"), std::string::npos);
    // The search finds the earliest delete of "acct", which is the one made before anything was
    // set. The later delete, of an existing entry, would not test the missing case.
    auto firstDelete = trace.find(R"("op":"credstore:delete","args":{"account":"acct"})");
    ASSERT_NE(firstDelete, std::string::npos) << trace;
    // Cut at the end of the line, so that an error in a later event is not taken for this one's.
    std::string line = trace.substr(firstDelete, trace.find('\n', firstDelete) - firstDelete);
    EXPECT_EQ(line.find("\"err\""), std::string::npos) << "a missing entry is no failure: " << line;
    // The inner role must end here, or it would go on to start a session within the session.
    return;
  }
  if (std::getenv(kInner)) GTEST_SKIP() << "another session's test";
  testing::RequireProgram("dbus-run-session", "dbus");
  testing::RequireProgram("gnome-keyring-daemon", "gnome-keyring");
  testing::RequireProgram("secret-tool", "libsecret-tools");
  TempDir tmp;
  // The shell receives the program's path as $0, so the path needs no quoting inside the script.
  // The && stops the run if the daemon cannot be unlocked, and exec hands the test's own exit code
  // back.
  auto r = testing::Run({"dbus-run-session", "--", "sh", "-c",
                         "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
                         "--gtest_filter=SecretService.RealStoreInAPrivateSession",
                         testing::SelfExe()},
                        testing::PrivateSessionEnv(tmp, kInner, "real", std::chrono::seconds(60)));
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << r.Stdout;
}

TEST(SecretService, UnusableWithoutASessionBus) {
  if (inner("nobus")) {
    auto s = credstore::Default();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(credstore::ErrUnavailable));
    const std::string prefix =
        "credstore: no secure credential store available: Secret Service is present but unusable in this session: ";
    EXPECT_THAT(s, StatusIs(::testing::_, ::testing::StartsWith(prefix)));
    EXPECT_GT(s.error().Message().size(), prefix.size()) << "the reason is given";

    // The default home then refuses a secret unless plaintext is allowed.
    config::KeyringConfig kr;
    kr.Name = "build";
    kr.Type = "file";
    kr.Password = "pw";
    auto st = config::DefaultStore().SaveKeyring(kr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(config::ErrSecretsNotPersisted));
    // The save's error contains the store's whole message, so the reason for the refusal reaches
    // whoever tried to save.
    EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr(s.error().Message())));
    return;
  }
  if (std::getenv(kInner)) GTEST_SKIP() << "another session's test";
  TempDir tmp;
  auto opts = testing::PrivateSessionEnv(tmp, kInner, "nobus", std::chrono::seconds(60));
  // The program is started directly, not under dbus-run-session, so no bus is set up for it.
  auto r = testing::Run({testing::SelfExe(), "--gtest_filter=SecretService.UnusableWithoutASessionBus"}, opts);
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << r.Stdout;
}

// A bus whose keyring daemon has no unlocked collection: reading works (nothing
// is found), storing fails, and the save names the store's failure as reason.
TEST(SecretService, LockedKeyringRefusesTheSave) {
  if (inner("locked")) {
    auto s = credstore::Default();
    ASSERT_THAT(s, IsOk());
    config::KeyringConfig kr;
    kr.Name = "build";
    kr.Type = "file";
    kr.Password = "pw";
    config::Store home = config::DefaultStore();
    auto st = home.SaveKeyring(kr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(config::ErrSecretsNotPersisted));
    EXPECT_NE(st.error().Message().find("plaintext fallback not allowed: "), std::string::npos);
    // A refused save leaves no configuration file at all, not even one without the password.
    EXPECT_FALSE(base::PathExists(home.KeyringsDir() + "/build.json"));
    return;
  }
  if (std::getenv(kInner)) GTEST_SKIP() << "another session's test";
  testing::RequireProgram("dbus-run-session", "dbus");
  testing::RequireProgram("gnome-keyring-daemon", "gnome-keyring");
  TempDir tmp;
  // Nothing pipes a password to the daemon here, unlike in the first test, so no collection gets
  // unlocked.
  auto r = testing::Run({"dbus-run-session", "--", testing::SelfExe(), "--gtest_filter=SecretService.LockedKeyringRefusesTheSave"},
                        testing::PrivateSessionEnv(tmp, kInner, "locked", std::chrono::seconds(60)));
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << r.Stdout;
}

}  // namespace
}  // namespace tolvane
