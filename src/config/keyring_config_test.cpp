#include <gtest/gtest.h>

#include "base/env.h"
#include "config/config.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::config {
namespace {

using tolvane::testing::ScopedEnv;

TEST(SanitizeKeyringName, ReplacesSeparatorsAndTrimsHyphens) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"My Keyring", "My-Keyring"},
           {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
           {"prod.signing.v2", "prod-signing-v2"},
           {"..//  ", ""},
           {"-.lead and trail.-", "lead-and-trail"},
           {"été", "été"},
           {"under_score+plus", "under_score+plus"},
       }) {
    EXPECT_EQ(SanitizeKeyringName(c.in), c.want) << c.in;
  }
}

TEST(DefaultNameFromPath, LastElementWithoutExtensionSanitized) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/keys/My Key.p12", "My-Key"},
           {"dir/archive.tar.gz", "archive-tar"},
           {"noext", "noext"},
           {"/a/b/.hidden", ""},
       }) {
    EXPECT_EQ(DefaultNameFromPath(c.in), c.want) << c.in;
  }
}

TEST(ExpandPath, OnlyLoneTildeOrTildeSlash) {
  ScopedEnv env("HOME", "/home/u");
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"~", "/home/u"},
           {"~/keys", "/home/u/keys"},
           {"~/", "/home/u"},
           {"~bob/keys", "~bob/keys"},
           {"~\\keys", "~\\keys"},
           {"/abs/~/x", "/abs/~/x"},
       }) {
    EXPECT_EQ(ExpandPath(c.in), c.want) << c.in;
  }
}

TEST(KeyringConfigFile, FieldOrderOmitEmptyIndentEscapes) {
  KeyringConfig kr;
  kr.Name = "a<b>&c";
  kr.Type = "pkcs11";
  kr.Host = "https://h";
  kr.Password = "pw";
  kr.LibraryPath = "/usr/lib/m.so";
  kr.SlotID = 7;
  kr.TokenLabel = "tok";
  EXPECT_EQ(MarshalKeyringConfig(kr),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"type\": \"pkcs11\",\n"
            "  \"host\": \"https://h\",\n"
            "  \"password\": \"pw\",\n"
            "  \"libraryPath\": \"/usr/lib/m.so\",\n"
            "  \"slotId\": 7,\n"
            "  \"tokenLabel\": \"tok\"\n"
            "}");
  // Name and type stay even when empty; everything else goes.
  EXPECT_EQ(MarshalKeyringConfig(KeyringConfig{}), "{\n  \"name\": \"\",\n  \"type\": \"\"\n}");
}

TEST(KeyringConfigFile, EveryFieldInOrder) {
  KeyringConfig kr{"n", "zolhsm", "h", "p", "pw", "t", "rt", "za", "ts", "cid", "kf", "px", "am", "pk", "lib",
                   1, "tl", {"password"}, {}, {}, "ts", "pr"};
  auto j = KeyringConfigJSON(kr);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "host", "path", "password", "token", "refreshToken",
                                            "zolauth", "timestamp", "clientId", "keyFile", "proxy", "authMethod",
                                            "privateKey", "libraryPath", "slotId", "tokenLabel", "tokenSerial",
                                            "pinRefused", "secretsSet"}));
}

TEST(KeyringConfigFile, ReadsKeysWithoutCaseAndRefusesWrongKinds) {
  auto kr = UnmarshalKeyringConfig(R"({"NAME":"b","Type":"file","PATH":"/k","SLOTID":3,"unknown":{"x":1}})");
  ASSERT_THAT(kr, IsOk());
  EXPECT_EQ(kr->Name, "b");
  EXPECT_EQ(kr->Type, "file");
  EXPECT_EQ(kr->Path, "/k");
  EXPECT_EQ(kr->SlotID, 3u);

  for (std::string_view bad : {R"({"slotId":-1})", R"({"slotId":1.5})", R"({"name":5})", R"({"slotId":"3"})",
                               R"({"secretsSet":"password"})", "[1]", "name: yaml"}) {
    EXPECT_FALSE(UnmarshalKeyringConfig(bad)) << bad;
  }
  auto neg = UnmarshalKeyringConfig(R"({"slotId":-1})");
  EXPECT_THAT(neg, StatusIs(::testing::_, ::testing::HasSubstr("slotId")));
}

TEST(KeyringConfig, RedactedNamesAndEmptiesSecrets) {
  KeyringConfig kr;
  kr.Name = "r";
  kr.Token = "t";
  kr.PrivateKey = "k";
  kr.SecretsSet = {"stale"};
  auto red = kr.Redacted();
  EXPECT_EQ(red.SecretsSet, (std::vector<std::string>{"token", "privateKey"}));
  EXPECT_TRUE(red.Token.empty());
  EXPECT_TRUE(red.PrivateKey.empty());
  EXPECT_EQ(kr.Token, "t");
  EXPECT_EQ(RedactedAll({kr, KeyringConfig{}}).size(), 2u);
}

TEST(EnvSecrets, VariableNames) {
  struct Case {
    std::string_view name, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"prod-signing.v2", "TOLVANE_PASSWORD_PROD_SIGNING_V2"},
           {"build-2", "TOLVANE_PASSWORD_BUILD_2"},
           {"build.2", "TOLVANE_PASSWORD_BUILD_2"},
           {"été", "TOLVANE_PASSWORD__T_"},  // one "_" per character
           {"日本", "TOLVANE_PASSWORD___"},
           {"Abc9", "TOLVANE_PASSWORD_ABC9"},
       }) {
    EXPECT_EQ(envSecretName("TOLVANE_PASSWORD", c.name), c.want) << c.name;
  }
}

TEST(EnvSecrets, OwnVariableThenGeneralEmptyCountsAsUnset) {
  ScopedEnv env;
  env.Set("TOLVANE_PASSWORD", "general");
  env.Set("TOLVANE_PASSWORD_BUILD", "");
  env.Set("TOLVANE_PASSWORD_OTHER", "own");
  env.Set("TOLVANE_PASSWORD_", "never");
  EXPECT_EQ(lookupEnvSecret("TOLVANE_PASSWORD", "build"), "general");
  EXPECT_EQ(lookupEnvSecret("TOLVANE_PASSWORD", "other"), "own");
  EXPECT_EQ(lookupEnvSecret("TOLVANE_PASSWORD", ""), "general");  // empty name: only the general one
  env.Set("TOLVANE_PASSWORD", "");
  EXPECT_EQ(lookupEnvSecret("TOLVANE_PASSWORD", "build"), std::nullopt);
  EXPECT_EQ(lookupEnvSecret("TOLVANE_PASSWORD", ""), std::nullopt);
}

TEST(EnvSecrets, PlaintextSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  Yes ", true}, {"1", true}, {"true", true}, {"on", true},
           {"0", false}, {"No", false}, {"OFF", false}, {"false", false}, {"   ", false}, {std::nullopt, false},
       }) {
    ScopedEnv env("TOLVANE_ALLOW_PLAINTEXT_SECRETS", c.value);
    EXPECT_EQ(plaintextSecretsAllowed(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvSecrets, SupplyHint) {
  EXPECT_EQ(envSupplyHint({"refreshToken", "privateKey"}), "");
  EXPECT_EQ(envSupplyHint({"password", "token"}), "supply the secret for this run via TOLVANE_PASSWORD / TOLVANE_TOKEN, ");
  EXPECT_EQ(envSupplyHint({"token", "password"}), "supply the secret for this run via TOLVANE_TOKEN / TOLVANE_PASSWORD, ");
  EXPECT_EQ(envSupplyHint({"password"}), "supply the secret for this run via TOLVANE_PASSWORD, ");
}

TEST(Paths, CleanAndCanonical) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("../x/.."), "..");
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(cleanPath(""), ".");
}

}  // namespace
}  // namespace tolvane::config
