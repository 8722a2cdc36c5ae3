/*
 * Checks that secret values are masked while the rest of a command line comes back unchanged, both
 * for whole lines and for argument lists.
 */
#include "internal/procinfo/mask.h"

#include <gtest/gtest.h>

namespace tolvane::internal::procinfo {
namespace {

TEST(MaskCommandLine, HidesSecretOptionValues) {
  struct Case {
    std::string_view in, want;
  };
  // The rows reach the mask by different routes: after -passin the next argument is hidden
  // whatever it holds, whereas a lone pass:x is hidden for its prefix. A final --token has no
  // value to hide and stays.
  for (const Case& c : std::initializer_list<Case>{
           {"jarsigner -storepass secret -keypass k2 a.jar alias", "jarsigner -storepass *** -keypass *** a.jar alias"},
           {"tool --pin=1234 --so-pin 9999 --label x", "tool --pin=*** --so-pin *** --label x"},
           {"openssl pkcs12 -passin pass:hunter2 -passout env:PW", "openssl pkcs12 -passin *** -passout ***"},
           {"openssl pkcs12 -in a.p12 pass:x", "openssl pkcs12 -in a.p12 ***"},
           {"tolvane --password=pw --token t --passphrase pp --pass p -p q", "tolvane --password=*** --token *** --passphrase *** --pass *** -p ***"},
           {"git commit -S -m msg", "git commit -S -m msg"},
           // Only whole option names count; blanks and tabs stay as they were.
           {"x --pinned a\tb  --token", "x --pinned a\tb  --token"},
           {"", ""},
       }) {
    EXPECT_EQ(MaskCommandLine(c.in), c.want) << c.in;
  }
}

TEST(MaskSecretArgs, KeepsArgumentCount) {
  // An argument with blanks in it is still one element, so it becomes a single "***".
  auto got = MaskSecretArgs({"prog", "-storepass", "s e c r e t", "file"});
  EXPECT_EQ(got, (std::vector<std::string>{"prog", "-storepass", "***", "file"}));
}

}  // namespace
}  // namespace tolvane::internal::procinfo
