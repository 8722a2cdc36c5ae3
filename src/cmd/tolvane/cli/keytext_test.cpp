/*
 * Checks how one typed text picks a key from a list: by label, then by ID, then by fingerprint,
 * with a null result when nothing matches and a usage error when two keys share the label.
 */
#include "cmd/tolvane/cli/keytext.h"

#include <gtest/gtest.h>

#include "cli/core/cli.h"

namespace tolvane::cli {
namespace {

using keyring::CryptokiObject;

TEST(ResolveKeyText, LabelThenIDThenFingerprintAndAmbiguousLabelsRefused) {
  std::vector<CryptokiObject> objs(3);
  objs[0].ID = "file-1", objs[0].Label = "dup", objs[0].Fingerprint = "f1";
  objs[1].ID = "file-2", objs[1].Label = "dup", objs[1].Fingerprint = "f2";
  // The third key's label equals the first key's ID, so "file-1" matches two keys by different
  // fields and the lookup has to show which field wins.
  objs[2].ID = "file-3", objs[2].Label = "file-1", objs[2].Fingerprint = "f3";
  auto r = resolveKeyText(objs, "file-1", "ring");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ID, "file-3") << "a label wins over an ID";
  EXPECT_EQ((*resolveKeyText(objs, "file-2", "ring"))->ID, "file-2");
  EXPECT_EQ((*resolveKeyText(objs, "f1", "ring"))->ID, "file-1");
  EXPECT_EQ(*resolveKeyText(objs, "none", "ring"), nullptr);
  auto amb = resolveKeyText(objs, "dup", "ring");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(), "2 keys in keyring \"ring\" have the label \"dup\"; name one by ID: file-1, file-2");
  EXPECT_EQ(classify(amb.error()), kCodeUsage);
}

}  // namespace
}  // namespace tolvane::cli
