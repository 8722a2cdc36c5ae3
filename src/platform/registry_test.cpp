/*
 * Runs the registry's static setters and its snapshot getters against real hive files in a
 * temporary folder. The fixture points both hives there before a test body runs. Values written
 * through the API are read back through a new Open, because an opened key is a snapshot and does
 * not follow later writes. Other cases put raw JSON in the hive file to show the reader shapes
 * such as a negative number or a mixed list. The last two tests let eight threads change one hive
 * at once and then look for every value.
 */
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "platform/machine.h"
#include "support/support.h"

namespace tolvane::platform {
namespace {

// Members are destroyed in reverse order, so env goes before tmp, whose paths its variables name.
class RegistryTest : public ::testing::Test {
 protected:
  // Only paths are set here and neither folder is created, so the first write through the API has
  // to make the folders above its hive file.
  void SetUp() override {
    env.Set("TOLVANE_REGISTRY_HKCU", tmp.File("user/HKCU.json"));
    SetMachineDirsForTest(tmp.File("machine"), tmp.File("lib"));
  }
  // The machine folders are state outside the fixture that no member's destructor puts back, so
  // they are replaced here.
  void TearDown() override { SetMachineDirsForTest("", ""); }
  testing::TempDir tmp;
  testing::ScopedEnv env;
};

TEST_F(RegistryTest, HivesLiveInTheirFiles) {
  EXPECT_EQ(HivePath(Hive::CurrentUser), tmp.File("user/HKCU.json"));
  EXPECT_EQ(HivePath(Hive::LocalMachine), tmp.File("machine/registry/HKLM.json"));
  // Without the override the user hive falls back to the config folder. XDG_CONFIG_HOME is pointed
  // into tmp as well, so the expected path does not depend on the account running the test.
  env.Set("TOLVANE_REGISTRY_HKCU", std::nullopt);
  env.Set("XDG_CONFIG_HOME", tmp.File("cfg"));
  EXPECT_EQ(HivePath(Hive::CurrentUser), tmp.File("cfg/tolvane/registry/HKCU.json"));
}

TEST_F(RegistryTest, TypedValuesCaseInsensitiveNames) {
  const char* key = "Software\\Vendor\\App";
  // Nothing has been written yet, so this is the case of a missing hive file, reported just like a
  // missing key.
  EXPECT_TRUE(RegistryKey::Open(Hive::CurrentUser, key).error().Is(ErrRegistryNotFound));
  ASSERT_TRUE(RegistryKey::SetInteger(Hive::CurrentUser, key, "Enable", 1));
  ASSERT_TRUE(RegistryKey::SetString(Hive::CurrentUser, key, "Server", "p:1"));
  ASSERT_TRUE(RegistryKey::SetString(Hive::CurrentUser, key, "SERVER", "p:2"));  // same value

  // Opened after the three writes so that the snapshot holds them. The path differs from the
  // written one in case and by a trailing backslash, and must still lead to the same key.
  auto k = RegistryKey::Open(Hive::CurrentUser, "software\\vendor\\APP\\");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k->GetInteger("enable"), 1u);
  EXPECT_EQ(*k->GetString("server"), "p:2");
  // A value that exists with another type and a value that does not exist give different errors,
  // so a caller can tell them apart.
  EXPECT_TRUE(k->GetString("Enable").error().Is(ErrRegistryType));
  EXPECT_TRUE(k->GetInteger("Server").error().Is(ErrRegistryType));
  EXPECT_TRUE(k->GetString("Missing").error().Is(ErrRegistryNotFound));
  // The other hive is separate.
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, key).has_value());

  struct stat st {};
  ASSERT_EQ(stat(tmp.File("user/HKCU.json").c_str(), &st), 0);
  // The user hive is for its owner alone, while the machine hive below is expected to be 0644. The
  // mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(RegistryKey::DeleteValue(Hive::CurrentUser, key, "server"));
  // The old snapshot k would still hold the value, hence the new Open. The key itself must outlive
  // its deleted value, as "Enable" is still in it.
  EXPECT_TRUE(RegistryKey::Open(Hive::CurrentUser, key)->GetString("Server").error().Is(ErrRegistryNotFound));
  ASSERT_TRUE(RegistryKey::DeleteKey(Hive::CurrentUser, key));
  EXPECT_FALSE(RegistryKey::Open(Hive::CurrentUser, key).has_value());
  // The key is gone by now, so this covers a missing value inside a missing key.
  EXPECT_TRUE(RegistryKey::DeleteValue(Hive::CurrentUser, key, "none"));
}

TEST_F(RegistryTest, BadHiveFilesAreErrorsAndBadValuesAreAbsent) {
  const std::string hklm = tmp.File("machine/registry/HKLM.json");
  // No setter has run in this test, so the folder for the handwritten hive is made here.
  ASSERT_TRUE(base::MkdirAll(tmp.File("machine/registry")));
  testing::WriteText(hklm, "not json");
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, "A").has_value());
  // Each bad value breaks one rule: -1 is below zero, 4294967296 is 2^32 and so one more than a
  // 32-bit dword can hold, and "1" is a text. The same 4294967296 is valid as a qword.
  testing::WriteText(hklm,
                     R"({"keys":{"A":{"Neg":{"type":"dword","data":-1},"Big":{"type":"dword","data":4294967296},)"
                     R"("Str":{"type":"dword","data":"1"},"Ok":{"type":"qword","data":4294967296}}}})");
  auto k = RegistryKey::Open(Hive::LocalMachine, "a");
  // Bad values do not stop the key from opening; they fail one by one when read.
  ASSERT_TRUE(k.has_value());
  for (const char* name : {"Neg", "Big", "Str"}) EXPECT_FALSE(k->GetInteger(name).has_value()) << name;
  EXPECT_EQ(*k->GetInteger("Ok"), 4294967296u);

  // An oversized hive is refused before it is read, by readers and writers alike.
  ASSERT_EQ(truncate(hklm.c_str(), 17 << 20), 0);
  auto big = RegistryKey::Open(Hive::LocalMachine, "a");
  ASSERT_FALSE(big.has_value());
  // truncate has grown the file to 17 MiB (17825792 bytes), filled up with zero bytes. Those would
  // also fail to parse as JSON, so the exact message is compared to show that the size check came
  // first.
  EXPECT_EQ(big.error().Message(), "registry: " + hklm + ": hive file too large");
  auto set = RegistryKey::SetInteger(Hive::LocalMachine, "a", "v", 1);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "registry: " + hklm + ": hive file too large");
}

TEST_F(RegistryTest, MachineHiveIsReadableByEveryoneAndIgnoresTheEnvironment) {
  // A variable named like the one for the user hive must not move the machine hive.
  env.Set("TOLVANE_REGISTRY_HKLM", tmp.File("elsewhere.json"));
  EXPECT_EQ(HivePath(Hive::LocalMachine), tmp.File("machine/registry/HKLM.json"));
  ASSERT_TRUE(RegistryKey::SetString(Hive::LocalMachine, "K", "v", "x"));
  struct stat st {};
  ASSERT_EQ(stat(tmp.File("machine/registry/HKLM.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(tmp.File("machine/registry").c_str(), &st), 0);
  // Other accounts need search permission on the folder too; without it the file's 0644 would not
  // let them read the hive.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Deleting from a hive that does not exist creates none.
  ASSERT_TRUE(RegistryKey::DeleteKey(Hive::CurrentUser, "K"));
  ASSERT_TRUE(RegistryKey::DeleteValue(Hive::CurrentUser, "K", "v"));
  EXPECT_FALSE(base::PathExists(tmp.File("user/HKCU.json")));
}

TEST_F(RegistryTest, TextListsAppendOnceAndKeepWhatTheyDoNotUnderstand) {
  const char* key = "Index";
  // Absent: a list of the one entry; again: unchanged.
  EXPECT_TRUE(*RegistryKey::AppendToMultiString(Hive::LocalMachine, key, "Providers", "Ours"));
  EXPECT_FALSE(*RegistryKey::AppendToMultiString(Hive::LocalMachine, key, "Providers", "Ours"));
  // Another case is another name.
  EXPECT_TRUE(*RegistryKey::AppendToMultiString(Hive::LocalMachine, key, "providers", "OURS"));
  // Value names ignore case but entries do not: appending through "providers" extended the list
  // stored as "Providers", and "OURS" was added beside "Ours".
  EXPECT_EQ(*RegistryKey::Open(Hive::LocalMachine, key)->GetMultiString("Providers"),
            (std::vector<std::string>{"Ours", "OURS"}));
  EXPECT_EQ(*RegistryKey::RemoveFromMultiString(Hive::LocalMachine, key, "Providers", "OURS"), 1u);
  EXPECT_EQ(*RegistryKey::RemoveFromMultiString(Hive::LocalMachine, key, "Missing", "OURS"), 0u);

  // A list with entries that are not texts keeps them; a value of another type is refused, unchanged.
  const std::string hklm = tmp.File("machine/registry/HKLM.json");
  // The 7 makes this list mixed. "Single" and "Odd" are not lists at all, and "Single" holds the
  // very text that is removed below.
  testing::WriteText(hklm, R"({"keys":{"Index":{"Providers":{"type":"multi_sz","data":["A",7,"B"]},)"
                           R"("Single":{"type":"sz","data":"A"},"Odd":{"type":"blob","data":"AAEC"}}}})");
  // The typed getter refuses the whole list instead of returning "A" and "B" without the 7, yet an
  // append to the same list succeeds.
  EXPECT_TRUE(RegistryKey::Open(Hive::LocalMachine, key)->GetMultiString("Providers").error().Is(ErrRegistryType));
  EXPECT_TRUE(*RegistryKey::AppendToMultiString(Hive::LocalMachine, key, "Providers", "Ours"));
  for (const char* name : {"Single", "Odd"}) {
    auto r = RegistryKey::AppendToMultiString(Hive::LocalMachine, key, name, "Ours");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrRegistryType)) << name;
    // Removal counts a value of another type as holding no entries and returns 0, where append
    // fails with ErrRegistryType.
    EXPECT_EQ(*RegistryKey::RemoveFromMultiString(Hive::LocalMachine, key, name, "A"), 0u) << name;
  }
  // The file is parsed directly because GetMultiString refuses a list that contains a number.
  auto j = base::ParseJSON(testing::ReadText(hklm));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["keys"]["Index"]["Providers"]["data"], base::Json::parse(R"(["A",7,"B","Ours"])"));
  EXPECT_EQ((*j)["keys"]["Index"]["Single"]["data"], "A");
  EXPECT_EQ((*j)["keys"]["Index"]["Odd"]["data"], "AAEC");
  EXPECT_EQ(*RegistryKey::RemoveFromMultiString(Hive::LocalMachine, key, "Providers", "A"), 1u);
  j = base::ParseJSON(testing::ReadText(hklm));
  EXPECT_EQ((*j)["keys"]["Index"]["Providers"]["data"], base::Json::parse(R"([7,"B","Ours"])"));
}

// Eight threads append five distinct entries each, 40 in all. If the read and the write were not
// under one lock, two threads could start from the same list and the later write would drop the
// other's entry. The results are ignored in the threads because a failed append also shows up as a
// shorter list.
TEST_F(RegistryTest, ConcurrentAppendsToOneListLoseNothing) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([i] {
      for (int j = 0; j < 5; j++) {
        (void)RegistryKey::AppendToMultiString(Hive::LocalMachine, "Index", "Providers",
                                               "p" + std::to_string(i) + "_" + std::to_string(j));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto list = RegistryKey::Open(Hive::LocalMachine, "Index")->GetMultiString("Providers");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 40u);
}

// The same race for separate values of one key in the user hive: 8 times 10 names. Each name is
// looked up because RegistryKey has no way to count its values.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([i] {
      for (int j = 0; j < 10; j++) {
        (void)RegistryKey::SetInteger(Hive::CurrentUser, "K", "v" + std::to_string(i) + "_" + std::to_string(j), 1);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto k = RegistryKey::Open(Hive::CurrentUser, "K");
  ASSERT_TRUE(k.has_value());
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 10; j++) {
      EXPECT_TRUE(k->GetInteger("v" + std::to_string(i) + "_" + std::to_string(j)).has_value());
    }
  }
}

}  // namespace
}  // namespace tolvane::platform
