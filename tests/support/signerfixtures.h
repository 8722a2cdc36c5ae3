// What the tests of the ZIP-based signers share: small archives built in
// memory, their entry names, and key callbacks that count their calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/zip/zip.h"
#include "crypto/memsigner.h"
#include "signing/signing.h"
#include "support/mutate.h"
#include "support/pki.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::testing {

struct ZipItem {
  std::string name;
  std::string data;
  uint16_t method = base::zip::kDeflate;
};

// An archive of `items` in order, every entry dated alike.
inline base::Bytes MakeZip(const std::vector<ZipItem>& items, std::string_view comment = "") {
  base::Bytes out;
  base::zip::BufferSink sink(out);
  base::zip::Writer w(sink);
  EXPECT_TRUE(w.SetComment(base::AsBytes(comment)));
  for (const ZipItem& it : items) {
    base::zip::FileHeader h;
    h.Name = it.name;
    h.Method = it.method;
    h.ModifiedDate = 0x5A21;
    EXPECT_TRUE(w.Add(h, base::AsBytes(it.data)));
  }
  EXPECT_TRUE(w.Close());
  return out;
}

inline std::vector<std::string> ZipNames(const base::zip::Reader& r) {
  std::vector<std::string> out;
  for (const base::zip::Entry& e : r.Entries()) out.push_back(e.Header.Name);
  return out;
}

// A fresh key of `kind` and no certificate; each call counts in `*calls`.
inline signing::KeyFunc BareKey(int* calls, std::string_view kind = "P-256") {
  std::shared_ptr<crypto::DigestSigner> key(GenerateSigner(kind));
  return [calls, key](const base::Context&) -> base::Result<signing::KeyResult> {
    ++*calls;
    return signing::KeyResult{key, {}};
  };
}

// The key of `kc` with `certs`; each call counts in `*calls`.
inline signing::KeyFunc KeyWithCerts(int* calls, const KeyCert& kc, std::vector<base::Bytes> certs) {
  EVP_PKEY_up_ref(kc.key.get());
  std::shared_ptr<crypto::DigestSigner> key(crypto::NewMemorySigner(crypto::PKeyPtr(kc.key.get())));
  return [calls, key, certs](const base::Context&) -> base::Result<signing::KeyResult> {
    ++*calls;
    return signing::KeyResult{key, certs};
  };
}

// What a signer's tests share: the signer, a home and a temporary folder,
// key callbacks that count their calls, and files written into the folder.
template <typename SignerT>
class SignerTest : public ::testing::Test {
 protected:
  signing::KeyFunc bareKey(std::string_view kind = "P-256") { return BareKey(&keyCalls, kind); }
  signing::KeyFunc withCerts(const KeyCert& kc, std::vector<base::Bytes> certs) {
    return KeyWithCerts(&keyCalls, kc, std::move(certs));
  }

  std::string write(const std::string& name, const base::Bytes& data) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, data));
    return p;
  }

  ScopedHome home;
  TempDir tmp;
  SignerT signer;
  base::Context ctx = base::Context::Background();
  int keyCalls = 0;
};

// `unsignedFile` signed by `signer` with `key` under a name ending in `ext`:
// the signed bytes.
inline base::Bytes SignedSeed(const signing::Signer& signer, const base::Bytes& unsignedFile, const std::string& ext,
                              const signing::KeyFunc& key, TempDir& tmp) {
  std::string path = tmp.File("seed" + ext);
  EXPECT_TRUE(base::WriteFile(path, unsignedFile));
  EXPECT_TRUE(signer.Sign(base::Context::Background(), {path}, key, {}).has_value());
  auto b = base::ReadFile(path);
  EXPECT_TRUE(b.has_value());
  return b ? *b : base::Bytes{};
}

// What a mutation run over a signed file checks.
struct SignedMutations {
  uint64_t rngSeed = 0;
  int iterations = 300;
  std::string ext;                 // the file name's ending, which picks the format
  std::vector<ByteRange> covered;  // a change here must never verify
  size_t step = 3;
  bool der = false;
};

// Damaged copies of `seed`: Verify, Inspect and (every tenth case, as signing
// is slower) Sign return a value or an error; a change to a covered byte never
// verifies, and whatever Sign makes of a damaged file verifies.
inline void CheckSignedMutations(const signing::Signer& signer, const base::Bytes& seed, const signing::KeyFunc& key,
                                 const SignedMutations& run, TempDir& tmp) {
  base::Context ctx = base::Context::Background();
  const std::string path = tmp.File("m" + run.ext);
  int i = 0;
  ForEachMutation(
      seed, run.rngSeed, RobustnessIterations(run.iterations),
      [&](const Mutation& m) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(base::WriteFile(path, m.data));
        auto v = signer.Verify(ctx, path, {});
        if (v && ChangedAny(m, seed, run.covered)) {
          EXPECT_FALSE(v->Valid) << "a changed file verified";
        }
        (void)signer.Inspect(ctx, path, {});
        if (i++ % 10 == 0) {
          signing::SignOpts o;
          o.Force = true;
          const std::string out = tmp.File("out" + run.ext);
          if (signer.Sign(ctx, {path, out}, key, o)) {
            auto again = signer.Verify(ctx, out, {});
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->Valid) << again->Error;
          }
        }
      },
      run.der, /*words=*/true, run.step);
}

}  // namespace tolvane::testing
