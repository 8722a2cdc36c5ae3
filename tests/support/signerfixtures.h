// support/signerfixtures.h
//
// What the tests of the ZIP-based signers share: small archives built in
// memory, their entry names, and key callbacks that count their calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/zip/zip.h"
#include "crypto/memsigner.h"
#include "signing/signing.h"
#include "support/pki.h"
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

}  // namespace tolvane::testing
