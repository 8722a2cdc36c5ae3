/*
 * Checks the assembled registry from outside: the order and names of its signers, the format
 * detected for small files written to a temporary folder, and the refusal of APKs through Sign,
 * Verify and Inspect. Detection cases pair a file name with its leading bytes, since some formats
 * go by one, some by the other and some need both.
 */
#include "signing/allformats/allformats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::allformats {
namespace {

using ::testing::HasSubstr;

// A second copy of the reason, whose original is private to allformats.cpp. A change of wording
// has to be made in both.
constexpr std::string_view kAPKText =
    "APK signing is not supported: tolvane would write only a v1 (JAR) signature, dropping the v2/v3 signing block "
    "and the alignment Android needs; sign APKs with apksigner";

TEST(Registry, RowsInDetectionOrder) {
  EXPECT_EQ(RowFormats(), (std::vector<Format>{"apple", "gpg", "authenticode", "rpm", "deb", "cab", "jar", "msi",
                                               "pdf", "nuget", "odf", "powershell", "apk"}));
  Registry r = NewRegistry();
  ASSERT_EQ(r.Signers().size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    // Ties the handwritten names to the signers: the signer at position i must report exactly the
    // name at position i.
    EXPECT_EQ(r.Signers()[i]->Formats(), std::vector<Format>{RowFormats()[i]}) << i;
    auto s = r.FindSigner(RowFormats()[i]);
    ASSERT_TRUE(s) << RowFormats()[i];
    // The pointers are compared, so the lookup must return the registered object itself and not an
    // equal one.
    EXPECT_EQ(s->get(), r.Signers()[i].get());
  }
  // Names are compared exactly.
  for (std::string_view n : {"PDF", "pe", "zip", ""}) {
    // "pe" is the namespace of the signer whose format is called "authenticode", so it is not a
    // known name.
    auto s = r.FindSigner(n);
    ASSERT_FALSE(s) << n;
    EXPECT_TRUE(s.error().Is(ErrFormatUnknown));
  }
}

TEST(Registry, DetectionFromHeaderAndName) {
  testing::TempDir dir;
  const std::string zip = "PK\x03\x04rest";
  const std::string macho = "\xCF\xFA\xED\xFE....";
  struct Case {
    std::string name, content, want;  // want "" is no known format
  };
  // Several cases pin the order of the rows: Mach-O bytes beat ".ps1" and ".sig", and ".sig" beats
  // "MZ". Others sit one byte short of a match, such as "!<arch>" without its newline and "%PD".
  // ZIP-based formats need both parts, so "app.zip" with ZIP bytes and "a.jar" without them are
  // unknown. An empty "a.pdf" is unknown too, while an empty "a.ps1" is recognised by its name.
  for (const Case& c : std::vector<Case>{
           {"a.bin", "\xFE\xED\xFA\xCE", "apple"},
           {"a.bin", "\xCA\xFE\xBA\xBE", "apple"},
           {"x.ps1", macho, "apple"},
           {"x.sig", macho, "apple"},
           {"report.sig", "MZ\x90", "gpg"},
           {"a.GPG", "", "gpg"},
           {"a.asc", "%PDF-1.7", "gpg"},
           {"tool.ps1", "MZ\x90", "authenticode"},
           {"a.exe", "MZ", "authenticode"},
           {"a", "\xED\xAB\xEE\xDB", "rpm"},
           {"a", "!<arch>\nx", "deb"},
           {"a", "!<arch>", ""},
           {"a", "MSCF", "cab"},
           {"a.jar", zip, "jar"},
           {"A.XPI", zip, "jar"},
           {"a", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "msi"},
           {"a.txt", "%PDF-1.4", "pdf"},
           {"a", "%PDF", "pdf"},
           {"a.pdf", "%PD", ""},
           {"a.pdf", "", ""},
           {"a.nupkg", zip, "nuget"},
           {"a.odt", zip, "odf"},
           {"a.ODG", zip, "odf"},
           {"a.ps1", "", "powershell"},
           {"a.psd1", "x", "powershell"},
           {"App.APK", zip, "apk"},
           {"app.zip", zip, ""},
           {"a.jar", "no zip", ""},
       }) {
    std::string p = dir.File(c.name);
    ASSERT_TRUE(base::WriteFile(p, base::AsBytes(c.content)));
    auto got = NewRegistry().DetectFormat(p);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name << " = " << *got;
      EXPECT_TRUE(got.error().Is(ErrFormatUnknown)) << c.name;
    } else {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // Names such as "a" and "a.bin" recur, so each case starts without the file of the one before.
    ASSERT_TRUE(base::RemoveIfExists(p));
  }
}

TEST(Registry, APKIsRefusedWithoutTouchingAnything) {
  Registry r = NewRegistry();
  // The folder does not exist, so an attempt to open the file would end in a different error from
  // the refusal expected below.
  const std::string path = "/no/such/folder/App.APK";
  bool called = false;
  // Records whether a key was asked for; the refusal has to come first.
  KeyFunc key = [&](const base::Context&) -> base::Result<KeyResult> {
    called = true;
    return KeyResult{};
  };
  SignOpts so;
  // The format is named because detecting it would mean reading the file's header.
  so.Format = "apk";
  auto s = r.Sign(base::Context::Background(), {path}, key, so);
  ASSERT_FALSE(s);
  EXPECT_FALSE(called);
  EXPECT_EQ(s.error().Message(), "apk: " + path + ": " + std::string(kAPKText) + ": input not supported");
  // Both layers of the error must stay reachable: the general cause through Is, and the format and
  // file through As.
  EXPECT_TRUE(s.error().Is(ErrUnsupportedInput));
  const FormatError* fe = s.error().As<FormatError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Format, "apk");
  EXPECT_EQ(fe->File, path);

  VerifyOpts vo;
  vo.Format = "apk";
  auto v = r.Verify(base::Context::Background(), path, vo);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrUnsupportedInput));
  InspectOpts io;
  io.Format = "apk";
  auto i = r.Inspect(base::Context::Background(), path, io);
  ASSERT_FALSE(i);
  // Inspect gives the same text as Sign because both errors come from refuse with the same path.
  EXPECT_EQ(i.error().Message(), s.error().Message());
}

}  // namespace
}  // namespace tolvane::signing::allformats
