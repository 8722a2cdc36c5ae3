/*
 * Tests the safety walk in two ways. The first tests feed it hand-built owners and access lists
 * through a SecuritySource made of lambdas and render the fixes as icacls lines, so the rules are
 * tried without touching a file. The later ones create real files and folders, change their modes,
 * owners or links, and compare the exact chmod and chown commands the Linux checks return. Whole
 * vectors are compared, so the order of the fixes is part of what is tested. Table loops stream
 * the case name or the octal mode, which shows the failing row.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "config/safety.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::config {
namespace {

using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

// The walk over a Windows-style model, its fixes written as the icacls lines of
// that platform so each case reads like the access list it describes.
constexpr const char* kMe = "S-1-5-21-7-7-7-1001";
// Not among the accounts modelSource trusts, so its write access or ownership has to be reported.
constexpr const char* kOther = "S-1-5-21-7-7-7-1002";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kEveryone = "S-1-1-0";
constexpr uint32_t kFull = 0x1f01ff;
// Must share no bit with kWriteRights, or the read and execute case below would not come out safe.
constexpr uint32_t kReadExec = 0x1200a9;

// Writers already carry the "*" that icacls expects before a SID, so they are joined as they are.
// Paths and names are quoted without escaping, which is enough for the fixed values used here.
std::string icacls(const Fix& f) {
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  switch (f.kind) {
    case Fix::Kind::SetOwner: return "icacls " + q(f.Path) + " /setowner " + q(f.Account);
    case Fix::Kind::Reset: return "icacls " + q(f.Path) + " /reset";
    case Fix::Kind::DisableInheritance: return "icacls " + q(f.Path) + " /inheritance:d";
    case Fix::Kind::RemoveWriters: return "icacls " + q(f.Path) + " /remove:g " + base::JoinStrings(f.Writers, " ");
  }
  return "";
}

// Gives the same facts for every path. The info is copied into the lambda, so the source stays
// valid after the argument is gone, and a test can replace one member to make just that step fail.
SecuritySource modelSource(SecurityInfo info) {
  return SecuritySource{
      [info](const std::string&) -> base::Result<SecurityInfo> { return info; },
      []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{kMe, kAdmins, kSystem}; },
      []() -> base::Result<std::string> { return std::string(kOwnerRightsSID); },
      [] { return std::string("HOST\\me"); },
  };
}

AccessEntry allow(const char* acct, uint32_t mask, uint8_t flags = 0) {
  // The order differs from the parameters: AccessEntry takes the flags before the mask.
  return AccessEntry{kAccessAllowedType, flags, mask, acct};
}

// Leaves the DACL state and its error at their defaults, so the walk goes on to the entries; tests
// that need another state set it afterwards. Each entry is stored as a Result, which lets a test
// append one that failed to read.
SecurityInfo dacl(const char* owner, std::vector<AccessEntry> entries) {
  SecurityInfo i;
  i.Owner = std::string(owner);
  for (auto& e : entries) i.Entries.push_back(std::move(e));
  return i;
}

TEST(FolderSafety, WalkOverAccessEntries) {
  struct Case {
    std::string name;
    SecurityInfo info;
    std::vector<std::string> want;  // empty: safe
  };
  SecurityInfo nullDacl = dacl(kMe, {});
  nullDacl.Dacl = DaclState::Null;
  SecurityInfo nullDaclOther = dacl(kOther, {});
  nullDaclOther.Dacl = DaclState::Null;
  // The masks 0x2, 0x4, 0x10000, 0x80000 and 0x40000000 must each overlap the write rights, while
  // 0x100 and 0x10 must not, so the rows pin down which bits count. In the row with one account in
  // two entries, kOther is met first, then Everyone, then kOther again, and the command names
  // kOther once, in front. Rows with a trusted owner and no entries are safe, because an empty
  // list grants nobody anything, unlike a null one.
  const std::vector<Case> cases = {
      {"own folder, SYSTEM and Administrators full control",
       dacl(kMe, {allow(kMe, kFull), allow(kSystem, kFull), allow(kAdmins, kFull)}),
       {}},
      {"Everyone may write", dacl(kMe, {allow(kMe, kFull), allow(kEveryone, 0x2)}),
       {R"(icacls "C:\h" /remove:g *S-1-1-0)"}},
      {"Everyone may write, inherited", dacl(kMe, {allow(kEveryone, 0x40000000, kInheritedFlag)}),
       {R"(icacls "C:\h" /inheritance:d)", R"(icacls "C:\h" /remove:g *S-1-1-0)"}},
      {"one account in two entries is named once, writers in order met",
       dacl(kMe, {allow(kOther, 0x4), allow(kEveryone, 0x10000), allow(kOther, 0x80000)}),
       {R"(icacls "C:\h" /remove:g *S-1-5-21-7-7-7-1002 *S-1-1-0)"}},
      {"read and execute for another account", dacl(kMe, {allow(kOther, kReadExec)}), {}},
      {"write attributes and extended attributes do not count", dacl(kMe, {allow(kOther, 0x100 | 0x10)}), {}},
      {"inherit-only write", dacl(kMe, {allow(kEveryone, kFull, kInheritOnlyFlag)}), {}},
      {"deny entry", dacl(kMe, {AccessEntry{1, 0, kFull, kEveryone}}), {}},
      {"OWNER RIGHTS may write", dacl(kMe, {allow("S-1-3-4", kFull)}), {}},
      {"owned by another user, clean list", dacl(kOther, {allow(kMe, kFull), allow(kSystem, kFull)}),
       {R"(icacls "C:\h" /setowner "HOST\me")"}},
      {"owned by Administrators", dacl(kAdmins, {}), {}},
      {"OWNER RIGHTS is not accepted as owner", dacl("S-1-3-4", {}), {R"(icacls "C:\h" /setowner "HOST\me")"}},
      {"null DACL", nullDacl, {R"(icacls "C:\h" /reset)"}},
      {"null DACL and a wrong owner", nullDaclOther,
       {R"(icacls "C:\h" /setowner "HOST\me")", R"(icacls "C:\h" /reset)"}},
      {"wrong owner and a writer", dacl(kOther, {allow(kEveryone, 0x2, kInheritedFlag)}),
       {R"(icacls "C:\h" /setowner "HOST\me")", R"(icacls "C:\h" /inheritance:d)",
        R"(icacls "C:\h" /remove:g *S-1-1-0)"}},
  };
  for (const auto& c : cases) {
    auto e = unsafeDirErrorWith("C:\\h", modelSource(c.info), icacls);
    // Safe means no error object at all; one with an empty command list would stand for a failed
    // reading instead.
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    // Tells a finding about the path from a failure to read it, which would set Err and leave the
    // commands empty.
    EXPECT_FALSE(e->Err) << c.name;
    EXPECT_EQ(e->FixCommands(), c.want) << c.name;
    EXPECT_EQ(e->Message(), "C:\\h has an unsafe owner or permissions");
  }
}

TEST(FolderSafety, FailedCheckIsUnsafeWithoutFixes) {
  struct Case {
    std::string name;
    SecuritySource src;
    std::string wantErr;
  };
  auto withInfo = [](SecurityInfo i) { return modelSource(std::move(i)); };
  SecurityInfo noOwner = dacl("", {});
  SecurityInfo ownerFails = dacl(kMe, {});
  ownerFails.Owner = base::Fail("access denied");
  SecurityInfo noDacl = dacl(kOther, {});  // the owner's fix is dropped too
  noDacl.Dacl = DaclState::Absent;
  // The wrong owner and the writer are both found before the failing entry is reached, and both
  // fixes must be dropped.
  SecurityInfo badEntry = dacl(kOther, {allow(kEveryone, 0x2)});
  badEntry.Entries.push_back(base::Fail("bad ACE"));
  SecurityInfo daclFails = dacl(kMe, {});
  daclFails.DaclErr = base::Error("invalid ACL");

  // An empty model is enough here, because Read is replaced on the next line and the walk stops
  // there.
  SecuritySource readFails = modelSource({});
  readFails.Read = [](const std::string&) -> base::Result<SecurityInfo> { return base::Fail("access is denied"); };
  // Owner and list are both good, so the only possible failure is the replaced function.
  SecuritySource trustFails = modelSource(dacl(kMe, {}));
  trustFails.TrustedAccounts = []() -> base::Result<std::vector<std::string>> { return base::Fail("no token"); };
  SecuritySource ownerRightsFails = modelSource(dacl(kMe, {}));
  ownerRightsFails.OwnerRights = []() -> base::Result<std::string> { return base::Fail("no sid"); };

  // Failures of the source's own functions come through word for word, while those about the owner
  // or the list gain a "read owner: " or "read DACL: " prefix.
  const std::vector<Case> cases = {
      {"security information unreadable", readFails, "access is denied"},
      {"trusted accounts unavailable", trustFails, "no token"},
      {"no owner", withInfo(noOwner), "read owner: no owner"},
      {"owner unreadable", withInfo(ownerFails), "read owner: access denied"},
      {"OWNER RIGHTS unavailable", ownerRightsFails, "no sid"},
      {"no DACL", withInfo(noDacl), "read DACL: element not found"},
      {"DACL unreadable", withInfo(daclFails), "read DACL: invalid ACL"},
      {"entry unreadable", withInfo(badEntry), "read DACL: bad ACE"},
  };
  for (const auto& c : cases) {
    auto e = unsafeDirErrorWith("C:\\h", c.src, icacls);
    ASSERT_TRUE(e) << c.name;
    // Fatal for this test, because Err is dereferenced right after.
    ASSERT_TRUE(e->Err) << c.name;
    EXPECT_EQ(e->Err->Message(), c.wantErr) << c.name;
    EXPECT_TRUE(e->FixCommands().empty()) << c.name;
    EXPECT_EQ(e->Message(),
              "C:\\h: could not read its owner and permissions, so it is treated as unsafe: " + c.wantErr)
        << c.name;
  }
}

// The Linux facts: real folders and their mode bits and owners.
TEST(FolderSafety, LinuxModeBitsAndOwner) {
  TempDir tmp;
  // The space and the apostrophe make every expected command a test of the quoting as well.
  std::string dir = tmp.File("it's home");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // An apostrophe cannot stand inside single quotes, so the quote is closed, an escaped apostrophe
  // follows and the quote is opened again: 'it'\''s home'.
  std::string q = "'" + tmp.path() + "/it'\\''s home'";
  struct Case {
    mode_t mode;
    std::vector<std::string> want;
  };
  // Mode 0755 passes because others may only read and enter. The rest name just the classes that
  // can write: 0770 the group, 0702 the others, 0777 both.
  for (const Case& c : std::initializer_list<Case>{
           {0700, {}},
           {0755, {}},
           {0777, {"chmod go-w " + q}},
           {0770, {"chmod g-w " + q}},
           {0702, {"chmod o-w " + q}},
       }) {
    // Set with chmod because the umask, which can clear bits when a folder is created, does not
    // apply to it.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto st = checkPrivate(dir);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk()) << std::oct << c.mode;
      continue;
    }
    ASSERT_FALSE(st) << std::oct << c.mode;
    const auto* u = st.error().As<UnsafeDirError>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Path, dir);
    EXPECT_EQ(u->FixCommands(), c.want) << std::oct << c.mode;
    EXPECT_EQ(st.error().Message(), dir + " has an unsafe owner or permissions");
  }
}

TEST(FolderSafety, SecretFilesMayNotBeReadByOthers) {
  TempDir tmp;
  std::string f = tmp.File("k.json");
  WriteText(f, "{}", 0600);
  struct Case {
    mode_t mode;
    std::string want;  // "" = safe
  };
  // Mode 0604 asks for "o-rw" although others cannot write, since the command removes both of the
  // rights being checked. Mode 0611 is safe because execute alone does not count.
  for (const Case& c : std::initializer_list<Case>{
           {0600, ""}, {0400, ""}, {0640, "chmod g-rw '" + f + "'"}, {0604, "chmod o-rw '" + f + "'"},
           {0666, "chmod go-rw '" + f + "'"}, {0611, ""},
       }) {
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    auto st = checkPrivateSecretIfExists(f);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << std::oct << c.mode;
    } else {
      ASSERT_FALSE(st) << std::oct << c.mode;
      EXPECT_EQ(st.error().As<UnsafeDirError>()->FixCommands(), std::vector<std::string>{c.want}) << std::oct << c.mode;
    }
    // The same file under the check for writes only: 022 are the write bits of group and others.
    // Mode 0640 passes here (0640 & 022 is 0) though it failed above, while 0666 fails both.
    EXPECT_EQ(bool(checkPrivate(f)), (c.mode & 022) == 0) << std::oct << c.mode << ": other checks count writes only";
  }
  EXPECT_TRUE(checkPrivateSecretIfExists(tmp.File("missing")));
}

TEST(FolderSafety, LinuxOtherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
  TempDir tmp;
  std::string dir = tmp.File("h");
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  // As root, the current user and uid 0 are the same account, so 4242 matches no trusted one.
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  auto st = checkPrivate(dir);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<UnsafeDirError>(), nullptr);
  EXPECT_EQ(st.error().As<UnsafeDirError>()->FixCommands(),
            (std::vector<std::string>{"chown 'root' '" + dir + "'"}));
  // Adds a second finding: the owner fix must stay in front of the mode fix.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  st = checkPrivate(dir);
  EXPECT_EQ(st.error().As<UnsafeDirError>()->FixCommands(),
            (std::vector<std::string>{"chown 'root' '" + dir + "'", "chmod go-w '" + dir + "'"}));
}

TEST(FolderSafety, LoadableFilesAndEveryFolderAboveThem) {
  // The temporary folder may itself sit below a sticky /tmp, which passes.
  TempDir tmp;
  const std::string dir = tmp.File("mods"), f = dir + "/m.so";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  WriteText(f, "x", 0755);
  const std::string qd = "'" + dir + "'", qf = "'" + f + "'";
  struct Case {
    mode_t dirMode, fileMode;
    std::vector<std::string> want;  // empty = loadable
  };
  // The two 0777 rows show the order: the file's fix comes before the folder's, because the walk
  // climbs from the file. Mode 01777 has the same write bits as 0777 and differs only in the
  // sticky bit, which alone makes it pass.
  for (const Case& c : std::initializer_list<Case>{
           {0755, 0755, {}},
           {0755, 0775, {"chmod g-w " + qf}},
           {0777, 0755, {"chmod go-w " + qd}},
           {01777, 0755, {}},  // sticky: others cannot swap what is ours
           {0777, 0777, {"chmod go-w " + qf, "chmod go-w " + qd}},
       }) {
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.fileMode), 0);
    auto st = checkLoadable(f);
    if (c.want.empty()) {
      ASSERT_THAT(st, IsOk()) << std::oct << c.dirMode << " " << c.fileMode;
      // The result is the resolved path, so this equality also needs a temporary folder whose own
      // path contains no links.
      EXPECT_EQ(*st, f);
      continue;
    }
    ASSERT_FALSE(st) << std::oct << c.dirMode << " " << c.fileMode;
    const auto* u = st.error().As<UnsafeDirError>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->FixCommands(), c.want) << std::oct << c.dirMode << " " << c.fileMode;
  }
  // A link is judged, and loaded, by what it points at.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Both modes are put back because the last row left them at 0777, which would fail the check
  // whatever the link does.
  ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(f.c_str(), tmp.File("link.so").c_str()), 0);
  auto viaLink = checkLoadable(tmp.File("link.so"));
  ASSERT_THAT(viaLink, IsOk());
  EXPECT_EQ(*viaLink, f);
  // Resolving the path fails before any folder is walked, so the plain not-exist error comes back.
  EXPECT_TRUE(checkLoadable(tmp.File("nope")).error().Is(base::ErrNotExist));
}

TEST(FolderSafety, MissingPath) {
  TempDir tmp;
  std::string missing = tmp.File("nope");
  auto st = checkPrivate(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrNotExist));
  // A missing path must not look unsafe: checkPrivateIfExists can let it pass only because the
  // not-exist error arrives unchanged.
  EXPECT_EQ(st.error().As<UnsafeDirError>(), nullptr);
  EXPECT_TRUE(checkPrivateIfExists(missing));
}

TEST(FolderSafety, ShellQuoting) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  // Inside single quotes the shell expands neither $( ) nor backquotes, so the text stays literal.
  EXPECT_EQ(shellQuote("$(rm -rf ~)`x`"), "'$(rm -rf ~)`x`'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // A relative path that looks like an option is made explicit.
  EXPECT_EQ(posixFixCommand(Fix{Fix::Kind::RemoveWriters, "-R", {}, {"*S-1-1-0"}}), "chmod o-w './-R'");
  // Without the "./" chown would read -h as an option instead of a path.
  EXPECT_EQ(posixFixCommand(Fix{Fix::Kind::SetOwner, "-h", "me", {}}), "chown 'me' './-h'");
}

}  // namespace
}  // namespace tolvane::config
