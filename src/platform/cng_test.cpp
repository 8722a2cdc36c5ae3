/*
 * Takes one provider through its life: registered, listed, enumerated, unlisted and unregistered,
 * with the enumeration checked along the way. The order matters, as each check relies on the calls
 * before it.
 */
#include "platform/cng.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/registry.h"
#include "support/support.h"

namespace tolvane::platform::cng {
namespace {

// Each test works with machine folders below its own temporary folder. They are set through a free
// function and not held by the fixture, so TearDown has to set them again before that folder goes.
class CngTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMachineDirsForTest(tmp.File("etc"), tmp.File("lib")); }
  void TearDown() override { SetMachineDirsForTest("", ""); }
  testing::TempDir tmp;
};

TEST_F(CngTest, ARegisteredAndListedProviderIsEnumeratedUntilRemoved) {
  EXPECT_TRUE(EnumStorageProviders()->empty());
  ProviderReg reg;
  reg.Image = "libp.so";
  InterfaceReg i;
  i.Interface = kKeyStorageInterface;
  i.Flags = kCryptLocal;
  i.Functions = {"KEY_STORAGE"};
  reg.Interfaces = {i};
  ASSERT_TRUE(RegisterProvider("P", kCryptOverwrite, reg));
  // Flags of 0 leave out kCryptOverwrite, and the Image written just before makes this second
  // registration fail.
  EXPECT_FALSE(RegisterProvider("P", 0, reg).has_value());
  // Registered but not listed for the function: not enumerated.
  EXPECT_TRUE(EnumStorageProviders()->empty());
  ASSERT_TRUE(AddContextFunction(kCryptLocal, "", kKeyStorageInterface, "KEY_STORAGE", kPriorityBottom));
  ASSERT_TRUE(AddContextFunctionProvider(kCryptLocal, "", kKeyStorageInterface, "KEY_STORAGE", "P", kPriorityBottom));
  // Adding the same name twice succeeds and must still leave one entry; otherwise the enumeration
  // below would return P twice.
  ASSERT_TRUE(AddContextFunctionProvider(kCryptLocal, "", kKeyStorageInterface, "KEY_STORAGE", "P", kPriorityBottom));
  EXPECT_EQ(*EnumStorageProviders(), std::vector<std::string>{"P"});
  auto um = RegistryKey::Open(Hive::LocalMachine, ProviderKey("P") + "\\UM\\00010001");
  ASSERT_TRUE(um.has_value());
  EXPECT_EQ(*um->GetInteger("Flags"), 1u);
  EXPECT_EQ(*um->GetMultiString("Functions"), std::vector<std::string>{"KEY_STORAGE"});
  EXPECT_EQ(ContextFunctionKey(kKeyStorageInterface, "KEY_STORAGE"),
            "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\00010001\\KEY_STORAGE");

  ASSERT_TRUE(RemoveContextFunctionProvider(kCryptLocal, "", kKeyStorageInterface, "KEY_STORAGE", "P"));
  ASSERT_TRUE(UnregisterProvider("P"));
  // Unregistering again finds no keys left and must still succeed.
  ASSERT_TRUE(UnregisterProvider("P"));
  EXPECT_TRUE(EnumStorageProviders()->empty());
  EXPECT_FALSE(RegistryKey::Open(Hive::LocalMachine, ProviderKey("P") + "\\UM").has_value());
}

}  // namespace
}  // namespace tolvane::platform::cng
