/*
 * Builds small ar archives as strings, runs the archive reader, the writer and the Signer over
 * them, and compares the resulting bytes, member names and error texts. `member` makes a 60-byte
 * header with its content, and `package` puts the archive magic in front of a list of them. Most
 * signing tests go through Fixture, which writes a package to a temporary directory, signs the
 * file in place and counts how often the key was asked for. The last one sets up its own fixed key
 * and clock, because it compares digests of the whole output.
 */
#include "signing/deb/deb.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/timeutil.h"
#include "crypto/hash.h"
#include "crypto/memsigner.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::deb {
namespace {

// The first octet of an OpenPGP signature packet (tag 2), new or old form.
bool isSignaturePacket(uint8_t b) { return (b & 0x80) && ((b & 0x40) ? (b & 0x3F) == 2 : ((b >> 2) & 0xF) == 2); }

// At namespace scope, so it is set up before the first test runs and is shared by all of them.
const tolvane::testing::ScopedHome kHome;

// The field widths 16+12+6+6+8+10 and the two closing bytes make 60; hdr has one more for the
// terminator. The widths are minimums, so a name over 15 characters, plus its slash, would push
// every later field out of place.
std::string member(std::string name, std::string data, char pad = '\n', bool withPad = true) {
  char hdr[61];
  std::snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "1700000000", "0", "0",
                "100644", data.size());
  std::string out = std::string(hdr, 60) + data;
  // Content of odd length takes one byte more so that the next header starts at an even offset.
  // The size field does not count it: "ctl" is recorded as 3 but takes up 4 bytes.
  if (data.size() % 2 == 1 && withPad) out += pad;
  return out;
}

std::string package(const std::vector<std::string>& members) {
  std::string out = "!<arch>\n";
  for (const auto& m : members) out += m;
  return out;
}

// keyFunc captures `this`, so a Fixture must stay where it was built; a copy would still count
// calls in, and take the key from, the first object.
struct Fixture {
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key{tolvane::testing::GenerateSigner("ED25519")};
  int calls = 0;
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> {
    ++calls;
    return KeyResult{key, {}};
  };
  std::string write(const std::string& data, const std::string& name = "p.deb") {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }
  // Only the input path is given, and the tests then find the signed package at that same path.
  base::Result<SignResult> sign(const std::string& path, bool force = false) {
    SignOpts o;
    o.Force = force;
    return Signer().Sign(base::Context::Background(), {path}, keyFunc, o);
  }
};

// The members point into the file's bytes, so `data` belongs to the caller and must live as long
// as `out` is used. A second call replaces both together.
std::vector<std::string> names(const std::string& path, std::vector<ArMember>& out, base::Bytes& data) {
  data = *base::ReadFile(path);
  out = *ParseAr(data);
  std::vector<std::string> n;
  for (const auto& m : out) n.push_back(m.Name);
  return n;
}

TEST(DebSign, AppendsTheSignatureLastAndCopiesEveryMember) {
  Fixture fx;
  // An odd member whose padding byte is not a line feed is copied as it was.
  std::string in = package({member("debian-binary", "2.0\n"), member("control.tar.xz", "ctl", 'X'),
                            member("data.tar.xz", "payload!")});
  std::string path = fx.write(in);
  ASSERT_TRUE(fx.sign(path));
  std::string out = tolvane::testing::ReadText(path);
  ASSERT_GT(out.size(), in.size());
  // The input has an even length, so nothing has to be inserted before the new header and the
  // whole input, with its 'X' padding, is a prefix of the output.
  EXPECT_EQ(out.substr(0, in.size()), in);
  std::vector<ArMember> ms;
  base::Bytes data;
  EXPECT_EQ(names(path, ms, data), (std::vector<std::string>{"debian-binary", "control.tar.xz", "data.tar.xz", "_gpgorigin"}));
  char want[61];
  // Time and owner fields of the new member are 0, so its header depends on nothing but the
  // signature's length.
  std::snprintf(want, sizeof want, "_gpgorigin/     0           0     0     100644  %-10zu`\n", ms[3].Data.size());
  EXPECT_EQ(out.substr(in.size(), 60), std::string(want, 60));
  EXPECT_TRUE(isSignaturePacket(ms[3].Data[0]));
  // The 'X' after "ctl" is missing here: padding is carried over in the file but is not part of
  // the signed content.
  EXPECT_EQ(*signableContent(ms), base::ToBytes("2.0\nctlpayload!"));

  auto again = fx.sign(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadySigned));
  // Force drops every old signature member, wherever it stands.
  std::string two = package({member("debian-binary", "2.0\n"), member("_gpgorigin", "old"),
                             member("control.tar.gz", "c"), member("data.tar", "d"), member("_gpgorigin", "x")});
  std::string p2 = fx.write(two, "two.deb");
  ASSERT_TRUE(fx.sign(p2, true));
  EXPECT_EQ(names(p2, ms, data), (std::vector<std::string>{"debian-binary", "control.tar.gz", "data.tar", "_gpgorigin"}));
}

TEST(DebSign, StructureRefusalsComeBeforeTheKey) {
  Fixture fx;
  struct Case {
    std::string in;
    std::string want;
  };
  // The first package also lacks a data archive, yet the error is about the first member, so the
  // order is checked before the missing member is reported.
  for (const Case& c : std::initializer_list<Case>{
           {package({member("control.tar.gz", "c"), member("debian-binary", "2.0\n")}),
            "input not supported: first ar member must be debian-binary, as dpkg requires"},
           {package({member("debian-binary", "2.0\n"), member("control.tar.gz", "c")}),
            "input not supported: no data.tar.* member"},
       }) {
    std::string path = fx.write(c.in);
    auto r = fx.sign(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnsupportedInput));
    EXPECT_EQ(r.error().Message(), "deb: " + path + ": " + c.want);
    // The counter runs on over both cases, so 0 means neither refusal got as far as asking for a
    // key.
    EXPECT_EQ(fx.calls, 0);
    EXPECT_EQ(tolvane::testing::ReadText(path), c.in);
  }
}

TEST(DebRead, BoundsAndStrayBytes) {
  std::string odd = package({member("debian-binary", "2.0\n"), member("x", "abc", '\n', false)});
  auto ms = ParseAr(base::AsBytes(odd));
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->back().Data.size(), 3u);
  std::string written;
  ASSERT_TRUE(WriteAr([&](base::ByteSpan b) {
    written += base::AsText(b);
    return base::Status{};
  }, *ms));
  // The last member's raw bytes end after "abc" with no padding, so the writer supplies the line
  // feed; everything else comes back unchanged.
  EXPECT_EQ(written, odd + "\n");

  // 59 bytes are one short of a header, so they are passed over as stray bytes and not refused.
  // Only the count is checked, since the members point into a string that is gone after this
  // statement.
  auto stray = ParseAr(base::AsBytes(package({member("debian-binary", "2.0\n")}) + std::string(59, 'z')));
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->size(), 1u);

  // The first 48 header bytes are the fields before the size. Ten nines fill the size field and
  // exceed 32 bits, while no content follows, so the bounds check has to work on the full value.
  std::string bigSize = "!<arch>\n" + member("data.tar", "").substr(0, 48) + "9999999999`\n";
  struct Case {
    std::string in;
    std::string want;
  };
  std::string neg = member("a", "");
  // The size field is at offset 48 and 10 characters wide; the replacement has the same width, so
  // the closing bytes stay in place and the size is what gets refused.
  neg.replace(48, 10, "-5        ");
  std::string letters = member("a", "");
  letters.replace(48, 10, "12ab      ");
  std::string magic = member("a", "");
  // Byte 59 is the last of the header, the line feed after the backquote.
  magic[59] = 'X';
  for (const Case& c : std::initializer_list<Case>{
           {"!<arch", "deb: not an ar archive"},
           {bigSize, "deb: read ar member data.tar: unexpected end of data"},
           {"!<arch>\n" + neg, "deb: parse ar member size: negative size -5"},
           {"!<arch>\n" + letters, "deb: parse ar member size: invalid size \"12ab\""},
           {"!<arch>\n" + magic, "deb: invalid ar entry magic"},
       }) {
    auto r = ParseAr(base::AsBytes(c.in));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DebReport, VerifyWithoutKeyIsNotValidAndInspectLists) {
  Fixture fx;
  std::string path = fx.write(package({member("debian-binary", "2.0\n"), member("control.tar.xz", "c"),
                                       member("data.tar.xz", "d")}));
  // An unsigned package is an answer, not a failure: the call succeeds and the result carries
  // Valid and Error.
  auto v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Error, "not signed");
  auto in = Signer().Inspect(base::Context::Background(), path, InspectOpts{});
  ASSERT_TRUE(in);
  // The full text is compared, so the order of the JSON keys is fixed here too.
  EXPECT_EQ(in->ToJSON().dump(), R"({"format":"deb","file":")" + path +
                                     R"(","signed":false,"details":{"memberCount":3,"members":["debian-binary","control.tar.xz","data.tar.xz"]}})");
  ASSERT_TRUE(fx.sign(path));
  // A signature that is merely present must not count as valid when no key was given to check it.
  v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Valid);
  EXPECT_EQ(v->Signer, "DEB signature present (_gpgorigin)");
  EXPECT_EQ(v->Error, kNoSignerKey);
  in = Signer().Inspect(base::Context::Background(), path, InspectOpts{});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Signed);
  EXPECT_TRUE(in->Details.count("signatureSize"));
}

TEST(DebSign, FailureOfAMissingFileIsTraced) {
  Fixture fx;
  std::string path = fx.tmp.File("missing.deb");
  ASSERT_FALSE(fx.sign(path));
  // Earlier tests may have left signing entries of their own, so the newest one is examined.
  auto entries = trace::Read(0, {"sign"});
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  const trace::Entry& e = entries->back();
  EXPECT_EQ(e.Op, "deb:sign");
  EXPECT_EQ(e.Args["file"], path);
  EXPECT_EQ(e.Result["ok"], false);
  EXPECT_NE(e.Error.find("No such file"), std::string::npos);
}

TEST(DebVerify, WithTheSignersKeyTheSignatureIsChecked) {
  Fixture fx;
  std::string in = package({member("debian-binary", "2.0\n"), member("control.tar.xz", "ctl"),
                            member("data.tar.xz", "payload!"), member("trailing", "x")});
  std::string path = fx.write(in);
  ASSERT_TRUE(fx.sign(path));
  VerifyOpts withKey;
  withKey.SignerKey = fx.key->Public();
  auto v = Signer().Verify(base::Context::Background(), path, withKey);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Valid) << v->Error;

  std::string changed = tolvane::testing::ReadText(path);
  // One letter changes and the length does not, so the archive still parses and only the signature
  // check can fail. The copy goes to another file, which leaves `path` intact for the checks
  // below.
  changed[changed.find("payload!")] = 'P';
  auto bad = Signer().Verify(base::Context::Background(), fx.write(changed, "bad.deb"), withKey);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Valid);
  EXPECT_FALSE(bad->Error.empty());

  VerifyOpts otherKey;
  otherKey.SignerKey = tolvane::testing::GenerateSigner("ED25519")->Public();
  auto wrong = Signer().Verify(base::Context::Background(), path, otherKey);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->Valid);

  // Keys to try: the one that verifies is named, whatever its place.
  VerifyOpts tryEach;
  // The wrong key stands first, so the search has to go on after a failed attempt.
  tryEach.SignerKeys = {otherKey.SignerKey, fx.key->Public()};
  auto found = Signer().Verify(base::Context::Background(), path, tryEach);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Valid) << found->Error;
  EXPECT_TRUE(found->SignerPublicKey.Equal(fx.key->Public()));
  tryEach.SignerKeys = {otherKey.SignerKey, tolvane::testing::GenerateSigner("ED25519")->Public()};
  auto none = Signer().Verify(base::Context::Background(), path, tryEach);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Valid);
  // Only the start is compared, because the key ID that follows differs with each generated key.
  EXPECT_TRUE(none->Error.starts_with("no key of the 2 tried made it (issuer key ID ")) << none->Error;
}

// Signing streams the members from the file: the bytes written must stay what
// the whole-archive rewrite gave, for members of several read chunks, an old
// signature replaced, an odd last member without its
// padding byte. A fixed Ed25519 key and clock make the output one value.
TEST(DebSign, OutputBytesStayTheSameForAFixedKeyAndTime) {
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(i * 5 + 3);
  crypto::PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  ASSERT_TRUE(pk);
  std::shared_ptr<crypto::DigestSigner> key = crypto::NewMemorySigner(std::move(pk));
  KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  // Must stay in scope through the loop below, as the signing time goes into the signature and so
  // into the digest.
  base::ScopedClock clock([] { return base::FromUnix(1767225600); });

  std::string data(3 * 1024 * 1024 + 7, '\0');
  uint32_t x = 777;
  // Unsigned arithmetic wraps, so the sequence is the same everywhere. The top byte is used
  // because the low bits of such a generator repeat quickly; from 777 the first byte is 162.
  for (auto& c : data) c = char((x = x * 1103515245 + 12345) >> 24);
  const std::string bin = member("debian-binary", "2.0\n"), control = member("control.tar.gz", std::string(1001, 'c'));
  struct Case {
    const char* name;
    std::string pkg;
    const char* sha256;
  };
  // All three share one digest: the old signature is dropped, and the missing padding after
  // 3145735 bytes, an odd length, is filled with the same line feed that `member` writes.
  const Case cases[] = {
      {"usual order", package({bin, control, member("data.tar.xz", data)}),
       "87939e9de08421d8995bfaa17c216f0066263963ac86c51aad4b9a7274e9d281"},
      {"old signature before control", package({bin, member("_gpgorigin", "old signature"), control, member("data.tar.xz", data)}),
       "87939e9de08421d8995bfaa17c216f0066263963ac86c51aad4b9a7274e9d281"},
      {"odd last member without padding", package({bin, control, member("data.tar.xz", data, '\n', false)}),
       "87939e9de08421d8995bfaa17c216f0066263963ac86c51aad4b9a7274e9d281"},
  };
  tolvane::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = tmp.File("in.deb"), out = tmp.File("out.deb");
    ASSERT_TRUE(base::WriteFile(in, c.pkg));
    SignOpts opts;
    // Needed by the case that holds an old signature; the other two have none to replace.
    opts.Force = true;
    auto res = Signer().Sign(base::Context::Background(), {in, out}, keyFunc, opts);
    ASSERT_THAT(res, IsOk());
    auto got = base::ReadFile(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(base::HexEncode(*crypto::Digest(crypto::Hash::SHA256, *got)), c.sha256);
  }
}

}  // namespace
}  // namespace tolvane::signing::deb
