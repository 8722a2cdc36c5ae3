// The PE readers over damaged images, in memory and from files: each call
// returns a value or an error, and changed image bytes never verify.
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/selfsigned.h"
#include "integration/pe_fixtures.h"
#include "signing/pe/pe.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::pe {
namespace {

using tolvane::testing::ChangedSome;
using tolvane::testing::ForEachMutation;
using tolvane::testing::MakePE;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

// Exercises the in-memory readers on one buffer. Most results are dropped because returning at all
// is the test, and a refusal by ParsePE is as good an outcome as a parsed file. Both tests call it
// before they put the same bytes on disk.
void readInMemory(base::ByteSpan data) {
  auto f = ParsePE(data);
  if (!f) return;
  EXPECT_LE(f->PEHeaderOffset, data.size());
  (void)f->HasSignature();
  (void)f->DataAfterCertTable();
  (void)f->BytesAfterCertTable();
  (void)f->AuthenticodeHash();
  // Holds an error, no signature, or the bytes. Only the last has a size to check, which a damaged
  // length field must not push past the image.
  auto sig = f->SignatureBytes();
  if (sig && *sig) {
    EXPECT_LE((*sig)->size(), data.size());
  }
  (void)f->InjectSignature(base::Bytes(40, 0x30));
  (void)ImageChecksum(data, f->ChecksumOffset);
}

// A folder, a P-256 key with its throw-away certificate, and the signer.
struct Fixture {
  tolvane::testing::TempDir tmp;
  // Must stay ahead of cert, which is initialized from it in declaration order. A null key becomes
  // an error in cert instead of a dereference.
  std::shared_ptr<crypto::DigestSigner> key{tolvane::testing::GenerateSigner("P-256")};
  base::Result<base::Bytes> cert = key ? crypto::SelfSignedCert(*key, "PE Robustness") : base::Fail("no key");
  // Captures this and reads key and cert when called, so a Fixture must not be copied or moved
  // while its keyFunc is in use.
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> {
    if (!cert) return base::Fail(cert.error());
    return KeyResult{key, {*cert}};
  };
  Signer signer;
  base::Context ctx = base::Context::Background();
};

TEST(PERobustness, MutatedImagesAreReadOrRefused) {
  Fixture fx;
  ASSERT_TRUE(fx.key);
  ASSERT_TRUE(fx.cert.has_value());
  tolvane::testing::TempDir& tmp = fx.tmp;
  const KeyFunc& keyFunc = fx.keyFunc;
  const Signer& signer = fx.signer;
  const base::Context& ctx = fx.ctx;

  // isSigned is the verdict expected before any damage, and is64 picks the place of the directory
  // entry.
  struct Seed {
    std::string name;
    base::Bytes data;
    bool isSigned;
    bool is64;
  };
  std::vector<Seed> seeds = {{"unsigned PE32", MakePE({.length = 1001}), false, false}};
  for (bool is64 : {false, true}) {
    std::string p = tmp.File("seed.exe");
    // Sign works in place here, so the second pass has to write a fresh unsigned image over the
    // first one, or it would be refused as already signed.
    ASSERT_TRUE(base::WriteFile(p, MakePE({.is64 = is64})));
    auto res = signer.Sign(ctx, {p}, keyFunc, {});
    ASSERT_THAT(res, IsOk());
    seeds.push_back({is64 ? "signed PE32+" : "signed PE32", *base::ReadFile(p), true, is64});
  }

  int n = RobustnessIterations(400);
  uint64_t rng = 0x9E00;
  const std::string path = tmp.File("m.exe");
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(base::WriteFile(path, s.data));
    // The undamaged image must give the expected verdict first, or a later refusal would prove
    // nothing. An unsigned image yields a result that is not Valid, not an error.
    auto good = signer.Verify(ctx, path, {});
    ASSERT_TRUE(good.has_value());
    ASSERT_EQ(good->Valid, s.isSigned) << good->Error;
    // What the image digest covers: everything before the table but the
    // checksum and the table's directory entry.
    const size_t pe = 0x80, table = s.isSigned ? 0x400 : 0;
    // The optional header starts 24 bytes after the PE signature, its directories 96 (PE32) or 112
    // (PE32+) bytes further, and the certificate entry is the fifth of 8 bytes: 24 + 96 + 32 =
    // 152, 24 + 112 + 32 = 168.
    const size_t dir = pe + (s.is64 ? 168 : 152);
    ForEachMutation(
        s.data, ++rng, n,
        [&](const Mutation& m) {
          SCOPED_TRACE(m.what);
          readInMemory(m.data);
          ASSERT_TRUE(base::WriteFile(path, m.data));
          (void)OpenPE(path);
          (void)signer.Inspect(ctx, path, {});
          auto v = signer.Verify(ctx, path, {});
          // The gaps between the ranges are the 4 checksum bytes at pe + 88 and the 8 bytes of the
          // entry at dir. Damage only there or in the table may leave the digest intact, so no
          // verdict is demanded for it.
          bool hashedChanged = ChangedSome(m, s.data, 0, pe + 88) || ChangedSome(m, s.data, pe + 92, dir) ||
                               ChangedSome(m, s.data, dir + 8, table);
          if (v && hashedChanged) {
            EXPECT_FALSE(v->Valid) << "a changed image verified";
          }
        },
        /*der=*/false, /*words=*/true);
  }
}

// Every size and offset field the readers follow, set to the values that
// break naive arithmetic.
TEST(PERobustness, HugeDeclaredSizesAndOffsets) {
  Fixture fx;
  ASSERT_TRUE(fx.key);
  ASSERT_TRUE(fx.cert.has_value());
  tolvane::testing::TempDir& tmp = fx.tmp;
  const KeyFunc& keyFunc = fx.keyFunc;
  const Signer& signer = fx.signer;
  const base::Context& ctx = fx.ctx;
  const std::string path = tmp.File("m.exe");
  for (bool is64 : {false, true}) {
    ASSERT_TRUE(base::WriteFile(path, MakePE({.is64 = is64})));
    ASSERT_TRUE(signer.Sign(ctx, {path}, keyFunc, {}).has_value());
    // Read back after signing, so the copy includes the certificate table whose fields are damaged
    // below.
    const base::Bytes good = *base::ReadFile(path);
    const uint32_t size = static_cast<uint32_t>(good.size());
    const size_t pe = 0x80, coff = pe + 4, opt = coff + 20, dir = pe + (is64 ? 168 : 152);
    struct Field {
      size_t at;
      int width;
    };
    // In order: the PE header offset, section count, optional header size, directory count, the
    // certificate entry's offset and size, then the length, revision and type that open the table
    // at 0x400.
    for (const Field& f : std::initializer_list<Field>{{60, 4},
                                                       {coff + 2, 2},
                                                       {coff + 16, 2},
                                                       {opt + (is64 ? 108u : 92u), 4},
                                                       {dir, 4},
                                                       {dir + 4, 4},
                                                       {0x400, 4},
                                                       {0x404, 2},
                                                       {0x406, 2}}) {
      // dwLength 8 (an empty signature) was read into an empty buffer through
      // memcpy from a null pointer.
      for (uint32_t v : {0u, 1u, 7u, 8u, 0x400u, size - 1, size, size + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF8u,
                         0xFFFFFFFFu}) {
        SCOPED_TRACE(std::to_string(f.at) + " = " + std::to_string(v));
        // A fresh copy each time, so one field alone is wrong.
        base::Bytes img = good;
        // Little-endian, cut to the field's width: 0xFFFFFFF8 in a 2-byte field is stored as F8
        // FF, and 0x80000000 as zero.
        for (int i = 0; i < f.width; ++i) img[f.at + i] = static_cast<uint8_t>(v >> (8 * i));
        readInMemory(img);
        ASSERT_TRUE(base::WriteFile(path, img));
        (void)OpenPE(path);
        (void)signer.Inspect(ctx, path, {});
        auto v2 = signer.Verify(ctx, path, {});
        // The header offset lies in the hashed bytes, so changing it must not verify. For the
        // other fields the calls only have to return.
        if (v2 && f.at == 60 && img != good) {
          EXPECT_FALSE(v2->Valid);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::signing::pe
