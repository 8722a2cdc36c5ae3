/*
 * Runs the library check, the registration and the removal against stub libraries that the build
 * makes, with the machine's folders moved into a temporary directory. The fixture sets those
 * folders before each test, so registry records and the installed copy land there and can be read
 * back. Tests register through registerProviderFor, which takes the daemon program as an argument,
 * and then look at the outcome through the same query functions that RegistrationCurrent is built
 * on. The refusal cases also check that nothing was written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "drivers/ksp/ksp.h"
#include "platform/cng.h"
#include "platform/machine.h"
#include "platform/proc.h"
#include "platform/registry.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::drivers::ksp {
namespace {

using platform::Hive;
using platform::RegistryKey;

// The default name is the stub that passes the check; the tests ask for the other variants by name
// to get a refusal.
std::string stubLibrary(const std::string& name = "libtlksp.so") {
  return testing::BuiltProgram("tests/tlksp-stub/" + name);
}

// Serves as a real ELF file that is not the provider: the test program itself. The result is
// dereferenced unchecked, so a failed lookup is not reported as a test failure.
std::string selfExe() { return *platform::ProcessImagePath(::getpid()); }

// The program recorded as the daemon: one that only root can change, wherever
// the build tree is.
constexpr const char* kExe = "/usr/bin/true";

// The machine folders are process-wide state, so they are set for each test and unset in TearDown,
// while tmp still exists.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMachineDirsForTest(tmp.File("etc"), tmp.File("lib")); }
  void TearDown() override { platform::SetMachineDirsForTest("", ""); }
  // Tells three states apart: no key gives an empty list, a readable value gives its names, and a
  // key whose value cannot be read as a list gives a marker that no expected list contains.
  std::vector<std::string> index() {
    auto k = RegistryKey::Open(Hive::LocalMachine, kProviderIndexKey);
    if (!k) return {};
    auto v = k->GetMultiString("Providers");
    return v ? *v : std::vector<std::string>{"<unreadable>"};
  }
  testing::TempDir tmp;
};

TEST(ProviderLibrary, TheStubPassesAndOthersAreRefusedWithTheReason) {
  EXPECT_THAT(CheckProviderLibrary(stubLibrary()), IsOk());
  struct Case {
    std::string path;
    std::string want;
  };
  // Each row fails at a different point: a missing export, a foreign version, an ELF file without
  // the first entry point, a file that is not ELF, and a path that cannot be read.
  for (const Case& c : std::vector<Case>{
           {stubLibrary("libtlksp-nosign.so"), "does not export the key storage entry point tlSignHash"},
           {stubLibrary("libtlksp-other.so"), "carries version \"0.0.1-other\"; this program is \"" + DaemonVersion + "\""},
           {selfExe(), "does not export the key storage entry point GetKeyStorageInterface"},
           {"/etc/hostname", "not an ELF shared library for this machine"},
           {"/nonexistent/libtlksp.so", "ksp: read provider library: "},
       }) {
    auto st = CheckProviderLibrary(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr(c.want))) << c.path;
  }
  // The same bytes that passed above are now held against another expected version, so the version
  // comparison alone decides.
  auto img = base::ReadFile(stubLibrary());
  ASSERT_TRUE(img.has_value());
  auto other = checkProviderImage(*img, "9.9.9");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "carries version \"" + DaemonVersion + "\"; this program is \"9.9.9\"");
}

// The verdicts are ignored, since a mutated image may still be acceptable. What counts is that the
// parser returns at all for damaged headers and tables.
TEST(ProviderLibrary, MutatedLibrariesAreJudgedWithoutReadingPastThem) {
  auto img = base::ReadFile(stubLibrary());
  ASSERT_TRUE(img.has_value());
  // Headers and tables are at both ends of the file; the mutations land there too.
  testing::ForEachMutation(
      *img, 0x6b7370, testing::RobustnessIterations(1500),
      [&](const testing::Mutation& m) { (void)checkProviderImage(m.data, DaemonVersion); }, /*der=*/false,
      /*words=*/true);
}

TEST_F(RegisterTest, RegistrationWritesEveryRecordOnceAndRemovalLeavesNoTrace) {
  // Another provider's name is there first, so the later index checks show that it survives both
  // registration and removal.
  ASSERT_TRUE(RegistryKey::SetMultiString(Hive::LocalMachine, kProviderIndexKey, "Providers", {"Other KSP"}));
  EXPECT_FALSE(ProviderInstalled());
  EXPECT_FALSE(RegistrationCurrent(stubLibrary(), kExe));
  // Registered twice on purpose: the index below must still hold the name once.
  ASSERT_THAT(registerProviderFor(stubLibrary(), kExe), IsOk());
  ASSERT_TRUE(registerProviderFor(stubLibrary(), kExe));

  EXPECT_EQ(installedDLLPath(), tmp.File("lib/libtlksp.so"));
  struct stat st {};
  ASSERT_EQ(stat(installedDLLPath().c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so an
  // unexpected special bit would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(index(), (std::vector<std::string>{"Other KSP", "Tolvane Key Storage Provider"}));
  EXPECT_EQ(RegisteredImage().Image, "libtlksp.so");
  EXPECT_TRUE(ProviderVisibleToCNG());
  EXPECT_TRUE(CSPRegistered());
  EXPECT_EQ(daemonExePath(), kExe);
  auto csp = RegistryKey::Open(Hive::LocalMachine, kCSPRegistryKey);
  EXPECT_EQ(*csp->GetString("Image Path"), installedDLLPath());
  EXPECT_EQ(*csp->GetInteger("Type"), 24u);
  EXPECT_EQ(*csp->GetInteger("SigInFile"), 0u);
  EXPECT_TRUE(RegistrationCurrent(stubLibrary(), kExe));
  // Paths are normalised before they are compared: "/usr//bin/./true" becomes "/usr/bin/true", the
  // recorded program.
  EXPECT_TRUE(RegistrationCurrent(stubLibrary(), "/usr//bin/./true"));

  auto deferred = UnregisterProvider();
  ASSERT_TRUE(deferred.has_value());
  EXPECT_FALSE(*deferred);
  // The list still has an entry, so pruning leaves the value in place.
  EXPECT_EQ(index(), std::vector<std::string>{"Other KSP"});
  EXPECT_FALSE(ProviderInstalled());
  EXPECT_FALSE(base::PathExists(installedDLLPath()));
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, kProviderRegistryKey).has_value());
  // Nothing registered: still fine.
  EXPECT_FALSE(*UnregisterProvider());
}

// Starts from a complete registration and spoils one part at a time: library bytes, program,
// CryptoAPI record, then index entry.
TEST_F(RegisterTest, AnInstallationIsNotCurrentWhenAnyPartDiffers) {
  ASSERT_TRUE(registerProviderFor(stubLibrary(), kExe));
  std::string changed = tmp.File("changed.so");
  auto bytes = *base::ReadFile(stubLibrary());
  // One flipped bit keeps the file's size, so only a comparison of the contents can notice it.
  bytes.back() ^= 1;
  ASSERT_TRUE(base::WriteFile(changed, bytes));
  EXPECT_FALSE(RegistrationCurrent(changed, kExe));
  EXPECT_FALSE(RegistrationCurrent(stubLibrary(), "/usr/bin/false"));
  EXPECT_FALSE(RegistrationCurrent(stubLibrary(), ""));
  ASSERT_TRUE(RegistryKey::DeleteKey(Hive::LocalMachine, kCSPRegistryKey));
  EXPECT_FALSE(RegistrationCurrent(stubLibrary(), kExe));
  // Puts the deleted CryptoAPI record back, so that the next refusal comes from the index alone.
  ASSERT_TRUE(registerProviderFor(stubLibrary(), kExe));
  ASSERT_TRUE(RegistryKey::RemoveFromMultiString(Hive::LocalMachine, kProviderIndexKey, "Providers", kProviderName));
  EXPECT_FALSE(ProviderVisibleToCNG());
  EXPECT_FALSE(RegistrationCurrent(stubLibrary(), kExe));
}

// Both routes need the index: the framework's call fails on it, the direct registry route is tried
// next and fails on it too, and the error carries both reasons.
TEST_F(RegisterTest, AnIndexThatIsNotAListIsKeptAndTheRegistrationFails) {
  ASSERT_TRUE(RegistryKey::SetString(Hive::LocalMachine, kProviderIndexKey, "Providers", "Other KSP"));
  auto st = registerProviderFor(stubLibrary(), kExe);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("BCryptAddContextFunctionProvider: ")));
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("csp: update provider index: ")));
  EXPECT_EQ(*RegistryKey::Open(Hive::LocalMachine, kProviderIndexKey)->GetString("Providers"), "Other KSP");
}

// The program is checked before the library is copied or a key is created, so a refusal leaves not
// even the registry file behind.
TEST_F(RegisterTest, AProgramAnotherAccountCouldChangeIsNeverRecorded) {
  std::string exe = tmp.File("tolvane");
  testing::WriteText(exe, "#!/bin/sh\n", 0755);
  auto st = registerProviderFor(stubLibrary(), exe);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st, StatusIs(::testing::_,
      ::testing::HasSubstr("csp: refusing to record " + exe + " as the signing daemon: ")));
  EXPECT_FALSE(ProviderInstalled());
  EXPECT_FALSE(base::PathExists(tmp.File("etc/registry/HKLM.json")));
}

// The program passes here, so the refusal comes from the second check, which also runs before the
// first write.
TEST_F(RegisterTest, NothingChangesForALibraryThatIsNotTheProvider) {
  auto st = registerProviderFor(stubLibrary("libtlksp-nosign.so"), kExe);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(ProviderInstalled());
  EXPECT_FALSE(base::PathExists(tmp.File("etc/registry/HKLM.json")));
}

}  // namespace
}  // namespace tolvane::drivers::ksp
