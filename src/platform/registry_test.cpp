#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tolvane::platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TOLVANE_REGISTRY_HKCU", tmp.File("user/HKCU.json"));
    env.Set("TOLVANE_REGISTRY_HKLM", tmp.File("machine/HKLM.json"));
  }
  testing::TempDir tmp;
  testing::ScopedEnv env;
};

TEST_F(RegistryTest, HivesLiveInTheirFiles) {
  EXPECT_EQ(HivePath(Hive::CurrentUser), tmp.File("user/HKCU.json"));
  EXPECT_EQ(HivePath(Hive::LocalMachine), tmp.File("machine/HKLM.json"));
  env.Set("TOLVANE_REGISTRY_HKCU", std::nullopt);
  env.Set("XDG_CONFIG_HOME", tmp.File("cfg"));
  EXPECT_EQ(HivePath(Hive::CurrentUser), tmp.File("cfg/tolvane/registry/HKCU.json"));
}

TEST_F(RegistryTest, TypedValuesCaseInsensitiveNames) {
  const char* key = "Software\\Vendor\\App";
  EXPECT_TRUE(RegistryKey::Open(Hive::CurrentUser, key).error().Is(ErrRegistryNotFound));
  ASSERT_TRUE(RegistryKey::SetInteger(Hive::CurrentUser, key, "Enable", 1));
  ASSERT_TRUE(RegistryKey::SetString(Hive::CurrentUser, key, "Server", "p:1"));
  ASSERT_TRUE(RegistryKey::SetString(Hive::CurrentUser, key, "SERVER", "p:2"));  // same value

  auto k = RegistryKey::Open(Hive::CurrentUser, "software\\vendor\\APP\\");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k->GetInteger("enable"), 1u);
  EXPECT_EQ(*k->GetString("server"), "p:2");
  EXPECT_TRUE(k->GetString("Enable").error().Is(ErrRegistryType));
  EXPECT_TRUE(k->GetInteger("Server").error().Is(ErrRegistryType));
  EXPECT_TRUE(k->GetString("Missing").error().Is(ErrRegistryNotFound));
  // The other hive is separate.
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, key).has_value());

  struct stat st {};
  ASSERT_EQ(stat(tmp.File("user/HKCU.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(RegistryKey::DeleteValue(Hive::CurrentUser, key, "server"));
  EXPECT_TRUE(RegistryKey::Open(Hive::CurrentUser, key)->GetString("Server").error().Is(ErrRegistryNotFound));
  ASSERT_TRUE(RegistryKey::DeleteKey(Hive::CurrentUser, key));
  EXPECT_FALSE(RegistryKey::Open(Hive::CurrentUser, key).has_value());
  EXPECT_TRUE(RegistryKey::DeleteValue(Hive::CurrentUser, key, "none"));
}

TEST_F(RegistryTest, BadHiveFilesAreErrorsAndBadValuesAreAbsent) {
  testing::WriteText(tmp.File("HKLM.json"), "not json");
  env.Set("TOLVANE_REGISTRY_HKLM", tmp.File("HKLM.json"));
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, "A").has_value());
  testing::WriteText(tmp.File("HKLM.json"),
                     R"({"keys":{"A":{"Neg":{"type":"dword","data":-1},"Big":{"type":"dword","data":4294967296},)"
                     R"("Str":{"type":"dword","data":"1"},"Ok":{"type":"qword","data":4294967296}}}})");
  auto k = RegistryKey::Open(Hive::LocalMachine, "a");
  ASSERT_TRUE(k.has_value());
  for (const char* name : {"Neg", "Big", "Str"}) EXPECT_FALSE(k->GetInteger(name).has_value()) << name;
  EXPECT_EQ(*k->GetInteger("Ok"), 4294967296u);

  // An oversized hive is refused before it is read, by readers and writers alike.
  ASSERT_EQ(truncate(tmp.File("HKLM.json").c_str(), 17 << 20), 0);
  auto big = RegistryKey::Open(Hive::LocalMachine, "a");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "registry: " + tmp.File("HKLM.json") + ": hive file too large");
  auto set = RegistryKey::SetInteger(Hive::LocalMachine, "a", "v", 1);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "registry: " + tmp.File("HKLM.json") + ": hive file too large");
}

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
