/*
 * Runs the JAR signer over small archives built in memory and checks the results by reading the
 * written files back. The tests cover format detection, the layout after signing, digests computed
 * by several workers, the messages of Verify, failures of Sign and the recognition of APKs. Most
 * go through the public Sign, Verify and Inspect calls, while the worker and APK tests call the
 * inner functions directly. The fixture supplies the signer, the context, a temporary folder and a
 * count of key requests, which shows whether a refusal came before the key step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/jar/internal.h"
#include "signing/jar/jar.h"
#include "support/signerfixtures.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"
#include "trace/trace.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::jar {
namespace {

namespace zip = base::zip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class JarSignerTest : public testing::SignerTest<Signer> {
 protected:
  // The default P-256 key makes Sign write a SIGNER.EC block; pass "RSA" for a SIGNER.RSA block.
  KeyFunc keyFunc(std::string_view kind = "P-256") { return bareKey(kind); }
};

TEST_F(JarSignerTest, DetectsJarAndXpiNamesWithTheZipSignature) {
  // One byte longer than the signature, as DetectFormat gets the start of a file and must look at
  // the first four bytes only.
  const uint8_t zipMagic[] = {0x50, 0x4B, 0x03, 0x04, 0x14};
  EXPECT_EQ(signer.DetectFormat(zipMagic, "app.JAR"), "jar");
  EXPECT_EQ(signer.DetectFormat(zipMagic, "dir/addon.xpi"), "jar");
  EXPECT_FALSE(signer.DetectFormat(zipMagic, "app.zip"));
  // Three bytes are too few for the signature, so the .jar name alone does not decide.
  EXPECT_FALSE(signer.DetectFormat(base::ByteSpan(zipMagic, 3), "app.jar"));
  EXPECT_FALSE(signer.DetectFormat(base::AsBytes("MZ\x90\x00"), "app.jar"));
  EXPECT_THAT(signer.Formats(), ElementsAre("jar"));
}

TEST_F(JarSignerTest, SignedLayoutKeepsCopiedEntriesAndTheComment) {
  // Each entry has a part: z.txt stands first to show that META-INF content moves ahead of it,
  // OTHER.SF and OTHER.EC are an earlier signature that must go, and NESTED.RSA lies in a
  // subfolder and so must stay as content.
  base::Bytes in = testing::MakeZip({{"z.txt", "last letter"},
                            {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nCreated-By: other\r\n\r\n"},
                            {"a/", ""},
                            {"a/b.class", std::string(5000, 'b')},
                            {"META-INF/services/s", "svc", zip::kStore},
                            {"META-INF/OTHER.SF", "sf"},
                            {"META-INF/OTHER.EC", "block"},
                            {"META-INF/sub/NESTED.RSA", "nested"}},
                           "kept comment");
  std::string path = write("app.jar", in);
  auto before = zip::Reader::OpenBytes(in);
  ASSERT_TRUE(before.has_value());

  // Without Force the old signature is enough for a refusal, and the key count of 0 shows that it
  // comes before the key is requested.
  auto refused = signer.Sign(ctx, {path}, keyFunc(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));
  EXPECT_EQ(keyCalls, 0);

  SignOpts force;
  force.Force = true;
  auto res = signer.Sign(ctx, {path}, keyFunc(), force);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->Format, "jar");
  EXPECT_EQ(res->File, path);
  EXPECT_TRUE(res->Signed);
  EXPECT_FALSE(res->Timestamp);

  base::Bytes outBytes = *base::ReadFile(path);
  auto out = zip::Reader::OpenBytes(outBytes);
  ASSERT_THAT(out, IsOk());
  // The expected order is the three new entries, then the rest of META-INF, then the other
  // entries, each group in its old order.
  EXPECT_THAT(testing::ZipNames(*out), ElementsAre("META-INF/MANIFEST.MF", "META-INF/SIGNER.SF", "META-INF/SIGNER.EC",
                                       "META-INF/services/s", "META-INF/sub/NESTED.RSA", "z.txt", "a/", "a/b.class"));
  EXPECT_EQ(base::ToString(out->Comment()), "kept comment");
  // The first three entries are the written ones. The data descriptor flag shows that sizes and
  // checksum follow the data, and the zero date and time keep the moment of signing out of the
  // archive.
  for (size_t i = 0; i < 3; ++i) {
    const zip::FileHeader& h = out->Entries()[i].Header;
    EXPECT_EQ(h.Method, zip::kDeflate);
    EXPECT_EQ(h.Flags & zip::kFlagDataDescriptor, zip::kFlagDataDescriptor);
    EXPECT_EQ(h.ModifiedDate, 0);
    EXPECT_EQ(h.ModifiedTime, 0);
  }
  // Copied entries: the same header and the same stored bytes.
  for (size_t i = 3; i < out->Entries().size(); ++i) {
    const zip::Entry& y = out->Entries()[i];
    const zip::Entry* x = nullptr;
    for (const zip::Entry& e : before->Entries()) {
      if (e.Header.Name == y.Header.Name) x = &e;
    }
    ASSERT_TRUE(x) << y.Header.Name;
    if (y.Header.IsDir()) {
      EXPECT_EQ(y.Header.Method, zip::kStore) << "folders are written stored";
      continue;
    }
    EXPECT_EQ(y.Header.Method, x->Header.Method);
    EXPECT_EQ(y.Header.CRC32, x->Header.CRC32);
    EXPECT_EQ(y.Header.ModifiedDate, 0x5A21);
    // The data sits at different offsets in the two archives, so each side uses its own
    // DataOffset. Equal compressed bytes show that the entry was copied and not packed again,
    // which could give other bytes for the same content.
    base::ByteSpan xs(in.data() + x->DataOffset, x->Header.CompressedSize);
    base::ByteSpan ys(outBytes.data() + y.DataOffset, y.Header.CompressedSize);
    EXPECT_TRUE(std::equal(xs.begin(), xs.end(), ys.begin(), ys.end())) << y.Header.Name;
  }
  // The new manifest is the first entry. It keeps the main attributes of the old one, here
  // Created-By, and lists the nested block like any other file.
  auto mf = out->ReadAll(out->Entries()[0]);
  ASSERT_TRUE(mf.has_value());
  EXPECT_THAT(base::ToString(*mf), HasSubstr("Created-By: other\r\n"));
  EXPECT_THAT(base::ToString(*mf), HasSubstr("Name: META-INF/sub/NESTED.RSA\r\n")) << "nested blocks are content";

  auto v = signer.Verify(ctx, path, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Valid) << v->Error;
  EXPECT_EQ(v->Signer, "ephemeral-jar-signer");
  EXPECT_EQ(v->SignerKeyType, "ECDSA P-256");
  EXPECT_EQ(v->SignerSerial, "1");
  auto insp = signer.Inspect(ctx, path, {});
  ASSERT_TRUE(insp.has_value());
  EXPECT_TRUE(insp->Signed);
  EXPECT_EQ(insp->Details.at("entries"), 3) << "z.txt, a/ and a/b.class";
}

TEST_F(JarSignerTest, ParallelDigestsMatchASequentialRun) {
  std::vector<testing::ZipItem> items;
  for (int i = 0; i < 400; ++i) {
    // Sizes jump about so that workers finish out of order: entry 0 is empty, entry 1 has 7919
    // bytes and entry 3 has 23757 % 20000 = 3757. Every third entry is stored, which takes both
    // read paths.
    std::string data(static_cast<size_t>((i * 7919) % 20000), static_cast<char>('a' + i % 26));
    items.push_back({"e/" + std::to_string(i), data, i % 3 == 0 ? zip::kStore : zip::kDeflate});
  }
  base::Bytes in = testing::MakeZip(items);
  auto r = zip::Reader::OpenBytes(in);
  ASSERT_TRUE(r.has_value());
  // The run with one worker is the reference; every other worker count must give the same manifest
  // byte for byte.
  auto one = buildManifest(*r, 1);
  ASSERT_TRUE(one.has_value());
  for (unsigned w : {2u, 8u, 0u}) {
    auto many = buildManifest(*r, w);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(*many, *one) << w << " workers";
  }
  // The same error as one pass in order: the first damaged entry in the archive.
  base::Bytes bad = in;
  // Entry 100 is deflated and entry 300 stored, and neither is empty (11900 and 15700 bytes), so
  // the flipped byte is data in both. With 8 workers entry 300 may fail earlier in time, yet e/100
  // must be the one reported.
  for (size_t k : {100u, 300u}) {
    const zip::Entry& e = r->Entries()[k];
    bad[e.DataOffset] ^= 0xFF;
  }
  auto rb = zip::Reader::OpenBytes(bad);
  ASSERT_TRUE(rb.has_value());
  for (unsigned w : {1u, 8u}) {
    auto m = buildManifest(*rb, w);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error().Message(), HasSubstr("jar: read e/100: ")) << w;
  }
}

TEST_F(JarSignerTest, VerifyTellsWhatIsWrong) {
  std::string path = write("v.jar", testing::MakeZip({{"a.txt", "alpha", zip::kStore}, {"b.txt", "beta"}}));
  auto unsignedResult = signer.Verify(ctx, path, {});
  ASSERT_TRUE(unsignedResult.has_value());
  EXPECT_FALSE(unsignedResult->Valid);
  EXPECT_EQ(unsignedResult->Error, "not signed");

  ASSERT_TRUE(signer.Sign(ctx, {path}, keyFunc("RSA"), {}).has_value());
  base::Bytes good = *base::ReadFile(path);
  auto r = zip::Reader::OpenBytes(good);
  ASSERT_TRUE(r.has_value());
  // Falls back to the first entry for an unknown name, so that a reference can be returned; the
  // names asked for below are written by Sign.
  auto entry = [&](std::string_view n) -> const zip::Entry& {
    for (const zip::Entry& e : r->Entries()) {
      if (e.Header.Name == n) return e;
    }
    return r->Entries().front();
  };

  // Rebuilt archives with one part replaced.
  auto rebuilt = [&](std::string_view name, std::string content) {
    base::Bytes out;
    zip::BufferSink sink(out);
    zip::Writer w(sink);
    for (const zip::Entry& e : r->Entries()) {
      zip::FileHeader h;
      h.Name = e.Header.Name;
      h.Method = zip::kDeflate;
      base::Bytes data = e.Header.Name == name ? base::ToBytes(content) : *r->ReadAll(e);
      EXPECT_TRUE(w.Add(h, data));
    }
    EXPECT_TRUE(w.Close());
    return out;
  };
  std::string sf = base::ToString(*r->ReadAll(entry("META-INF/SIGNER.SF")));
  std::string mf = base::ToString(*r->ReadAll(entry("META-INF/MANIFEST.MF")));
  std::string blockName;
  for (const zip::Entry& e : r->Entries()) {
    if (isSignatureBlock(e.Header.Name)) blockName = e.Header.Name;
  }
  std::string mainPart = base::ToString(mainSection(base::AsBytes(mf)));
  std::string withMainClass = mf;
  // The main section ends with an empty line of two bytes, and the new attribute must go before it
  // to belong to that section. For "Manifest-Version: 1.0" with its line end and the empty line,
  // 25 bytes in all, it goes in at 23.
  withMainClass.insert(mainPart.size() - 2, "Main-Class: Evil\r\n");
  struct Case {
    std::string what;
    base::Bytes data;
    std::string want;
  };
  // The cases stop at different steps of Verify. With the sections dropped, the whole-manifest
  // digest fails but the main attributes still match and no section is left to compare, so the
  // error comes only when a.txt finds no digest. A changed signature file already fails at the CMS
  // block.
  for (const Case& c : std::vector<Case>{
           {"changed entry", rebuilt("b.txt", "BETA"), "jar: the entry \"b.txt\" does not match its SHA-256 digest"},
           {"changed signature file", rebuilt("META-INF/SIGNER.SF", sf + "X-Extra: 1\r\n\r\n"), "cms verify: "},
           {"changed manifest", rebuilt("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"),
            "jar: the manifest's main attributes do not match their SHA-256 digest in META-INF/SIGNER.SF"},
           {"Main-Class added", rebuilt("META-INF/MANIFEST.MF", withMainClass),
            "jar: the manifest's main attributes do not match their SHA-256 digest in META-INF/SIGNER.SF"},
           {"sections dropped", rebuilt("META-INF/MANIFEST.MF", mainPart),
            "jar: the entry \"a.txt\" has no SHA-256 digest in the manifest"},
           {"unreadable block", rebuilt(blockName, "not DER"), "cms verify: parse contentInfo"},
       }) {
    std::string p = write("case.jar", c.data);
    auto v = signer.Verify(ctx, p, {});
    ASSERT_TRUE(v.has_value()) << c.what;
    EXPECT_FALSE(v->Valid) << c.what;
    EXPECT_THAT(v->Error, HasSubstr(c.want)) << c.what;
    // The signer is named once the block has verified, even if the content is wrong. A block that
    // cannot be parsed leaves the placeholder text; the changed signature file is left out of this
    // check.
    if (c.what == "unreadable block") {
      EXPECT_EQ(v->Signer, "JAR signature present");
    } else if (c.what != "changed signature file") {
      EXPECT_EQ(v->Signer, "ephemeral-jar-signer") << c.what;
    }
  }
  // The start looks like a ZIP file but no archive can be opened, so Verify returns an error and
  // not a result with Valid false.
  auto notZip = signer.Verify(ctx, write("x.jar", base::ToBytes("PK\x03\x04 not really")), {});
  ASSERT_FALSE(notZip.has_value());
  EXPECT_THAT(notZip.error().Message(), HasSubstr("jar: " + tmp.File("x.jar") + ": zip: "));
}

TEST_F(JarSignerTest, FailuresWriteNothing) {
  base::Bytes in = testing::MakeZip({{"a", "1"}});
  std::string path = write("f.jar", in);
  SignOpts opts;
  opts.TimestampURL = "http://127.0.0.1:1/tsa";
  // A separate output path, so that a file left behind by the failed signing would show up.
  const std::string out = tmp.File("out.jar");
  auto res = signer.Sign(ctx, {path, out}, keyFunc(), opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("jar: build CMS: cms: timestamp: "));
  EXPECT_FALSE(base::PathExists(out));

  KeyFunc failing = [](const base::Context&) -> base::Result<KeyResult> { return base::Fail("no such key"); };
  auto res2 = signer.Sign(ctx, {path}, failing, {});
  ASSERT_FALSE(res2.has_value());
  // The key function's own message is kept, with the step in front. The input is also the target
  // here, so its unchanged bytes show that nothing was written in place.
  EXPECT_EQ(res2.error().Message(), "jar: get signing key: no such key");
  EXPECT_EQ(*base::ReadFile(path), in);

  auto missing = signer.Sign(ctx, {tmp.File("missing.jar")}, keyFunc(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().As<FormatError>(), nullptr);

  // Two entries of one name: every reader refuses the archive, so nothing is signed.
  base::Bytes twice = testing::MakeZip({{"a.txt", "1"}, {"b.txt", "2"}, {"a.txt", "3"}});
  std::string dup = write("dup.jar", twice);
  auto dupRes = signer.Sign(ctx, {dup}, keyFunc(), {});
  ASSERT_FALSE(dupRes.has_value());
  EXPECT_THAT(dupRes.error().Message(), HasSubstr("two entries named \"a.txt\""));
  EXPECT_EQ(*base::ReadFile(dup), twice);
  // Only the time stamp case called the counted key function. The failing function is a separate
  // one, and the missing and the repeated-name archives were refused earlier.
  EXPECT_EQ(keyCalls, 1) << "only the signing that reached the key step";
  // Each Sign left one "jar:sign" event, the failures with ok false.
  auto entries = trace::Read(0, {"sign"});
  ASSERT_TRUE(entries.has_value());
  int jarEvents = 0;
  for (const trace::Entry& e : *entries) {
    if (e.Op != "jar:sign") continue;
    ++jarEvents;
    EXPECT_EQ(e.Result["ok"], false);
  }
  // One event for each of the four Sign calls above: time stamp, key, missing file and repeated
  // name.
  EXPECT_EQ(jarEvents, 4);
}

TEST_F(JarSignerTest, APKsAreRecognisedByTheirSigningBlockOrTheirEntries) {
  EXPECT_TRUE(isAPK(*zip::Reader::OpenBytes(testing::MakeZip({{"AndroidManifest.xml", "m"}, {"resources.arsc", "r"}}))));
  // lib/classes.dex is not at the top level, so the entry names do not make this an APK. The same
  // archive is used below, where only the inserted magic can change the answer.
  base::Bytes plain = testing::MakeZip({{"AndroidManifest.xml", "m"}, {"lib/classes.dex", "d"}});
  EXPECT_FALSE(isAPK(*zip::Reader::OpenBytes(plain)));
  // The 16-byte magic just before the central directory: a gap the reader allows.
  auto r = zip::Reader::OpenBytes(plain);
  ASSERT_TRUE(r.has_value());
  uint64_t cd = r->End().CentralOffset;
  // Everything up to the central directory. The entries keep their places, so the offsets to them
  // in the directory stay right after the insertion.
  base::Bytes apk(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(cd));
  std::string magic = "APK Sig Block 42";
  apk.insert(apk.end(), magic.begin(), magic.end());
  base::Bytes rest(plain.begin() + static_cast<ptrdiff_t>(cd), plain.end());
  // Move the directory's offset by the 16 inserted bytes.
  size_t eocd = rest.size() - 22;
  uint32_t off = static_cast<uint32_t>(cd + 16);
  for (int i = 0; i < 4; ++i) rest[eocd + 16 + static_cast<size_t>(i)] = static_cast<uint8_t>(off >> (8 * i));
  apk.insert(apk.end(), rest.begin(), rest.end());
  auto ra = zip::Reader::OpenBytes(apk);
  ASSERT_THAT(ra, IsOk());
  EXPECT_TRUE(isAPK(*ra));
}

}  // namespace
}  // namespace tolvane::signing::jar
