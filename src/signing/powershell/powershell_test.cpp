/*
 * Exercises script signing at two levels. The first tests call the free functions on byte strings
 * built in memory: encoding detection, digest input, indirect data, and writing and splitting the
 * signature block. The fixture tests then run the `Signer` on files in a temporary directory,
 * signing with a generated P-256 key, reading the file back and checking it with Verify, Inspect
 * and `splitSignature`. Both levels share the byte helpers below, and what `signatureBlock` writes
 * is the input from which the splitting tests build their scripts.
 */
#include "signing/powershell/powershell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/utf8.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/powershell/script.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::powershell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// At namespace scope it is constructed before the tests run and lives until the process ends, so
// all tests here share it.
const tolvane::testing::ScopedHome kHome;

// A literal passed here ends at its first NUL, because `string_view` measures it as a C string.
// Inputs with zero bytes are therefore written as byte lists.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
// Each call puts its own FF FE in front, so text meant to be appended to an existing script must
// drop the first two bytes.
base::Bytes utf16(std::string_view s) {
  base::Bytes out = {0xFF, 0xFE};
  base::Bytes b = base::Utf8ToUtf16LE(s);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The key is made once per call of `keyWith` and shared by the returned function, so calling that
// function again gives the same key. With no certificates the signature comes out under the
// "tolvane ephemeral" name that SignVerifyAndForce expects.
KeyFunc keyWith(std::vector<base::Bytes> certs = {}) {
  std::shared_ptr<crypto::DigestSigner> key(tolvane::testing::GenerateSigner("P-256").release());
  return [key, certs](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, certs}; };
}

TEST(DetectEncoding, AcceptedAndRefused) {
  struct Case {
    std::string name;
    base::Bytes in;
    std::string refusal;  // "" when accepted
    // Whether the refusal must carry `ErrUnsupportedInput`; not looked at for accepted input.
    bool unsupported = true;
    // The encoding expected of accepted input; not looked at when `refusal` is set.
    scriptEncoding enc = scriptEncoding::UTF8;
  };
  // The two FF FE 00 00 cases pin down an ambiguity: those bytes are a UTF-32LE mark, but also a
  // UTF-16LE mark followed by U+0000, and the UTF-32 reading wins. The odd-length case is the one
  // refusal that is not `ErrUnsupportedInput`, as its encoding is supported but its bytes are
  // incomplete.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, ""},
           {"ascii", bytes("Get-Date\n"), ""},
           {"utf-8 bom", bytes("\xEF\xBB\xBFW\xC3\xB6rld"), ""},
           {"utf-16le", utf16("Get-Date"), "", true, scriptEncoding::UTF16LE},
           {"utf-32le", {0xFF, 0xFE, 0x00, 0x00, 'a', 0, 0, 0},
            "input not supported: UTF-32 scripts cannot be signed; save the script as UTF-8 or UTF-16LE"},
           {"utf-16le starting with U+0000", {0xFF, 0xFE, 0x00, 0x00},
            "input not supported: UTF-32 scripts cannot be signed; save the script as UTF-8 or UTF-16LE"},
           {"utf-32be", {0x00, 0x00, 0xFE, 0xFF},
            "input not supported: UTF-32 scripts cannot be signed; save the script as UTF-8 or UTF-16LE"},
           {"utf-16be", {0xFE, 0xFF, 0, 'a'},
            "input not supported: UTF-16BE scripts cannot be signed; save the script as UTF-8 or UTF-16LE"},
           {"odd utf-16le", {0xFF, 0xFE, 'a'}, "UTF-16LE script has an odd number of bytes", false},
           {"utf-8 without bom", bytes("W\xC3\xB6rld"),
            "input not supported: Windows reads a UTF-8 script without a byte order mark in the machine's code page, "
            "so the signature would not verify there; save it as UTF-8 with a BOM, or as UTF-16LE"},
           {"not utf-8", bytes("\xEF\xBB\xBF\xC3("),
            "input not supported: the script is not valid UTF-8; save it as UTF-8 or UTF-16LE"},
       }) {
    auto r = detectEncoding(c.in);
    if (c.refusal.empty()) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(*r, c.enc) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.refusal) << c.name;
    EXPECT_EQ(r.error().Is(ErrUnsupportedInput), c.unsupported) << c.name;
  }
}

TEST(HashInput, UTF8BecomesUTF16LE) {
  // The mark EF BB BF is U+FEFF and becomes FF FE. U+1F600 lies above U+FFFF, so its four UTF-8
  // bytes become the surrogate pair D83D DE00, stored low byte first as 3D D8 00 DE.
  EXPECT_EQ(hashInput(scriptEncoding::UTF8, bytes("\xEF\xBB\xBF" "a\xF0\x9F\x98\x80")),
            (base::Bytes{0xFF, 0xFE, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
  base::Bytes u = utf16("x");
  EXPECT_EQ(hashInput(scriptEncoding::UTF16LE, u), u);
}

// Compares the whole encoding byte for byte, since the digest field is the one part that varies
// between scripts.
TEST(IndirectData, Is107BytesWithTheSipInfo) {
  auto d = marshalIndirectData(base::Bytes(32, 0xAB));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 107u);
  // The DER lengths add up: the type part is 2 + 0x34 = 54 bytes and the DigestInfo 2 + 0x31 = 51,
  // together 105 = 0x69. The outer header adds 2 to give 107.
  const std::string head =
      "3069"                      // SpcIndirectDataContent
      "3034060a2b06010401823702011e"  // SpcSipInfo type
      "3026020301000004101fcc3b60594b084eb724d2c6297ef351020100020100020100020100020100"
      "3031300d06096086480165030402010500" "0420";  // SHA-256 DigestInfo
  EXPECT_EQ(base::HexEncode(*d), head + base::HexEncode(base::Bytes(32, 0xAB)));
}

TEST(SignatureBlock, LayoutInBothEncodings) {
  base::Bytes der(100, 0x5A);
  // 100 bytes make 34 groups of three, the last one padded, so 34 * 4 = 136 characters. That fills
  // two lines of 64 and leaves 8 for a third, which covers the short last line.
  std::string b64 = base::Base64Encode(der);
  ASSERT_EQ(b64.size(), 136u);
  std::string want = "\r\n# SIG # Begin signature block\r\n# " + b64.substr(0, 64) + "\r\n# " + b64.substr(64, 64) +
                     "\r\n# " + b64.substr(128) + "\r\n# SIG # End signature block\r\n";
  EXPECT_EQ(signatureBlock(scriptEncoding::UTF8, der), bytes(want));
  base::Bytes wide = signatureBlock(scriptEncoding::UTF16LE, der);
  ASSERT_EQ(wide.size(), want.size() * 2);
  // The UTF-16LE block has to be the same text widened, each ASCII byte followed by a zero, and
  // without a byte order mark because it is appended to a script that already has one.
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(wide[2 * i], static_cast<uint8_t>(want[i])) << i;
    ASSERT_EQ(wide[2 * i + 1], 0) << i;
  }
}

TEST(SplitSignature, FindsBlocksAsWritten) {
  base::Bytes der = {1, 2, 3, 4, 5};
  // The block starts with its own CRLF, which splitting must take away again. Hence "a" + block
  // gives back "a", while "a\r\n" + block keeps the script's own line end.
  base::Bytes blockBytes = signatureBlock(scriptEncoding::UTF8, der);
  std::string block(blockBytes.begin(), blockBytes.end());
  struct Case {
    std::string name;
    std::string script;
    bool found;
    std::string content;
  };
  // Line ends after the end marker are tolerated, but a single space there means no signature.
  // Both markers must start a line, and each non-blank line between them must start with '#'. The
  // last case shows that bare LF line ends work and that a block without base64 still counts as
  // found.
  for (const Case& c : std::vector<Case>{
           {"after CRLF", "a\r\n" + block, true, "a\r\n"},
           {"no line end", "a" + block, true, "a"},
           {"extra line ends after", "a\r\n" + block + "\r\n\n\r", true, "a\r\n"},
           {"space after the end", "a\r\n" + block + " ", false, ""},
           {"foreign line", "a\r\n# SIG # Begin signature block\r\nnot a comment\r\n# SIG # End signature block\r\n",
            false, ""},
           {"no begin", "a\r\n# SIG # End signature block\r\n", false, ""},
           {"end not at line start", "a\r\n# SIG # Begin signature block\r\n# AQID x# SIG # End signature block", false,
            ""},
           {"empty block", "a\n# SIG # Begin signature block\n# SIG # End signature block", true, "a"},
       }) {
    base::Bytes in = bytes(c.script);
    Split s = splitSignature(scriptEncoding::UTF8, in);
    EXPECT_EQ(s.Found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(base::Bytes(s.Content.begin(), s.Content.end()), bytes(c.content)) << c.name;
    } else {
      // When no block is found, Content must span the whole input, because signing takes it as the
      // text to digest and write out.
      EXPECT_EQ(s.Content.size(), c.script.size()) << c.name;
    }
  }
  base::Bytes in = bytes("a\r\n" + block);
  Split s = splitSignature(scriptEncoding::UTF8, in);
  EXPECT_EQ(s.Signature, der);

  // UTF-16LE: a begin marker at an odd position is passed over.
  base::Bytes wide = utf16("x\r\n");
  base::Bytes wblock = signatureBlock(scriptEncoding::UTF16LE, der);
  wide.insert(wide.end(), wblock.begin(), wblock.end());
  Split ws = splitSignature(scriptEncoding::UTF16LE, wide);
  ASSERT_TRUE(ws.Found);
  EXPECT_EQ(ws.Signature, der);
  EXPECT_EQ(base::Bytes(ws.Content.begin(), ws.Content.end()), utf16("x\r\n"));
  // The mark, 'y' and one stray zero take five bytes, so the begin marker starts at byte 5. The
  // zero pushed after it makes the length even again and puts the end marker back on a unit
  // boundary, so the search gets as far as looking for the begin marker.
  base::Bytes odd = utf16("y");
  odd.push_back(0);  // shifts the marker that follows to odd positions
  base::Bytes marker;
  for (char ch : std::string("# SIG # Begin signature block")) marker.insert(marker.end(), {static_cast<uint8_t>(ch), 0});
  odd.insert(odd.end(), marker.begin(), marker.end());
  odd.push_back(0);
  base::Bytes tail = utf16("\n# SIG # End signature block\r\n");
  // Skips the byte order mark that `utf16` put in front of the tail.
  odd.insert(odd.end(), tail.begin() + 2, tail.end());
  EXPECT_FALSE(splitSignature(scriptEncoding::UTF16LE, odd).Found);
}

class PowerShellTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, base::ByteSpan data) {
    std::string p = dir.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  // No output path is given, so signing writes over `p`. The default `keyWith()` is evaluated on
  // each call, which means that two calls of `sign` use different keys.
  base::Result<SignResult> sign(const std::string& p, bool force = false, KeyFunc kf = keyWith()) {
    SignOpts o;
    o.Force = force;
    return signer.Sign(base::Context::Background(), {p}, kf, o);
  }
  tolvane::testing::TempDir dir;
  Signer signer;
};

TEST_F(PowerShellTest, SignVerifyAndForce) {
  const std::string script = "Get-Date\r\n";
  std::string p = write("s.ps1", bytes(script));
  ASSERT_TRUE(sign(p));
  base::Bytes once = *base::ReadFile(p);
  // The script, an empty line, then the block.
  EXPECT_THAT(std::string(once.begin(), once.end()), StartsWith(script + "\r\n# SIG # Begin signature block\r\n"));
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  auto v = signer.Verify(base::Context::Background(), p, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "tolvane ephemeral");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");
  // Ten years, to the day.
  auto nb = base::FromUnix(base::ToUnix(base::Now()));
  EXPECT_EQ(v->SignerNotAfter, crypto::FormatDate(nb + std::chrono::hours(24 * 3650)));

  // Without Force a found block stops signing before the key is asked for, and the file keeps its
  // first signature.
  auto again = sign(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "powershell: " + p + ": file is already signed");
  ASSERT_TRUE(sign(p, true));
  base::Bytes twice = *base::ReadFile(p);
  // Force replaces the block rather than adding a second one: both files must split into the same
  // script text. Content points into `once` and `twice`, so these have to outlive `a` and `b`.
  Split a = splitSignature(scriptEncoding::UTF8, once), b = splitSignature(scriptEncoding::UTF8, twice);
  EXPECT_EQ(base::Bytes(a.Content.begin(), a.Content.end()), bytes(script));
  EXPECT_EQ(base::Bytes(b.Content.begin(), b.Content.end()), bytes(script));
  EXPECT_TRUE(signer.Verify(base::Context::Background(), p, {})->Valid);

  auto refused = sign(write("w.ps1", bytes("W\xC3\xB6rld")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsupportedInput));
  EXPECT_THAT(refused.error().Message(), StartsWith("powershell: " + dir.File("w.ps1") + ": input not supported: "));
  // A signed script changed into BOM-less UTF-8: not checked, as sign refuses it
  // (exit 9), rather than a changed script.
  std::string edited = std::string(twice.begin(), twice.end());
  // Three bytes replace the three of "Get", so the block stays where it was. Detection now refuses
  // the script, and Verify finds the block by reading the bytes as UTF-8.
  edited.replace(0, 3, "G\xC3\xB6");
  auto bomless = signer.Verify(base::Context::Background(), write("e.ps1", bytes(edited)), {});
  ASSERT_TRUE(bomless);
  EXPECT_FALSE(bomless->Valid);
  ASSERT_TRUE(bomless->Cause.has_value()) << bomless->Error;
  EXPECT_TRUE(bomless->Cause->Is(ErrUnsupportedInput));
  // 30 00 is an empty SEQUENCE, which does not parse as a certificate. This error comes from
  // preparing the key, not from the script, so its message has no path.
  auto badCert = sign(write("c.ps1", bytes("x")), false, keyWith({base::Bytes{0x30, 0x00}}));
  ASSERT_FALSE(badCert);
  EXPECT_THAT(badCert.error().Message(), StartsWith("powershell: parse cert 0: "));
}

TEST_F(PowerShellTest, UndecodableBlockIsADamagedSignature) {
  const std::string body = "Get-Date\r\n";
  std::string damaged = body + "\r\n# SIG # Begin signature block\r\n# !!not base64!!\r\n# SIG # End signature block\r\n";
  std::string p = write("d.ps1", bytes(damaged));
  auto i = signer.Inspect(base::Context::Background(), p, {});
  ASSERT_TRUE(i);
  // The markers and '#' lines are intact, so the script counts as signed although its base64
  // cannot be decoded.
  EXPECT_TRUE(i->Signed);
  EXPECT_THAT(i->Details["error"].get<std::string>(), StartsWith("powershell: the signature block does not decode: "));
  auto v = signer.Verify(base::Context::Background(), p, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Signer, "PowerShell signature present");
  EXPECT_THAT(v->Error, StartsWith("powershell: the signature block does not decode: "));
  // A damaged block is treated like a good one here: it is replaced only with Force, so that a
  // signature is not dropped unnoticed.
  auto s = sign(p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrAlreadySigned));
  ASSERT_TRUE(sign(p, true));
  base::Bytes fixed = *base::ReadFile(p);
  Split sp = splitSignature(scriptEncoding::UTF8, fixed);
  // The split point depends on the markers alone, so the script text is recovered even from a
  // damaged block and the new signature covers just that text.
  EXPECT_EQ(base::Bytes(sp.Content.begin(), sp.Content.end()), bytes(body));
  EXPECT_TRUE(signer.Verify(base::Context::Background(), p, {})->Valid);
}

TEST_F(PowerShellTest, DetectInspectAndUnsigned) {
  for (auto [name, want] : std::initializer_list<std::pair<std::string, bool>>{
           {"a.PS1", true}, {"m.psm1", true}, {"d.psd1", true}, {"a.ps1.txt", false}, {"ps1", false}}) {
    // The "MZ" header shows that content plays no part: the path's ending decides, in either
    // letter case, and the dot is required.
    EXPECT_EQ(signer.DetectFormat(bytes("MZ"), name).has_value(), want) << name;
  }
  std::string p = write("u.ps1", bytes("Get-Date\n"));
  auto i = signer.Inspect(base::Context::Background(), p, {});
  EXPECT_FALSE(i->Signed);
  EXPECT_EQ(i->Details["size"], 9);
  // A missing signature is a result with Valid false, not a failed call.
  auto v = signer.Verify(base::Context::Background(), p, {});
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "not signed");
}

TEST_F(PowerShellTest, MutationsNeverCrashAndSignedBytesNeverVerify) {
  for (bool wide : {false, true}) {
    std::string p = write("seed.ps1", wide ? utf16("Get-Date\r\n'mutate'\r\n") : bytes("Get-Date\r\n'mutate'\r\n"));
    ASSERT_TRUE(sign(p));
    base::Bytes seed = *base::ReadFile(p);
    // Everything before this offset is digested. The block and the line end in front of it are
    // not.
    size_t contentEnd = splitSignature(wide ? scriptEncoding::UTF16LE : scriptEncoding::UTF8, seed).Content.size();
    tolvane::testing::Mutator m(seed, wide ? 2115 : 2114, false, false);
    std::string mp = dir.File("mut.ps1");
    for (int i = 0; i < tolvane::testing::RobustnessIterations(500); ++i) {
      tolvane::testing::Mutation mu = m.Next();
      ASSERT_TRUE(base::WriteFile(mp, mu.data));
      auto v = signer.Verify(base::Context::Background(), mp, {});
      // Verify fails as a call only when the file cannot be read, so every mutation, however
      // broken, must still yield a result.
      ASSERT_TRUE(v) << mu.what;
      (void)signer.Inspect(base::Context::Background(), mp, {});
      // An in-place change may leave the signature valid only if it starts in the undigested part.
      // Turning the file's last LF into a CR is one such change, since splitting skips both after
      // the end marker.
      if (v->Valid && mu.inPlace && mu.data != seed) {
        EXPECT_GE(mu.first, contentEnd) << mu.what;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::signing::powershell
