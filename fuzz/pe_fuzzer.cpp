// The PE reader in memory: the headers parse or fail, and every query of a
// parsed image (the digest, the certificate table, the checksum, putting a
// signature in) answers or fails inside the image.
#include "crypto/x509.h"
#include "fuzz.h"
#include "integration/pe_fixtures.h"
#include "signing/pe/pe.h"
#include "support/testkeys.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  using tolvane::testing::MakePE;
  std::vector<base::Bytes> out = {MakePE({.length = 1001}), MakePE({.is64 = true}), MakePE({.dataDirs = 5})};
  // A certificate table holding DER where the signature goes.
  base::Bytes der(64, 0x30);
  if (crypto::PKeyPtr key = tolvane::testing::GenerateKey("P-256")) {
    der = crypto::CertDER(tolvane::testing::MakeCert(key.get()).get());
  }
  for (bool is64 : {false, true}) {
    base::Bytes img = MakePE({.is64 = is64});
    if (auto f = signing::pe::ParsePE(img)) {
      if (auto s = f->InjectSignature(der)) out.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  base::ByteSpan in(data, size);
  auto f = signing::pe::ParsePE(in);
  if (!f) return 0;
  fuzz::Check(f->PEHeaderOffset <= size, "the PE header lies past the image");
  (void)f->HasSignature();
  (void)f->DataAfterCertTable();
  (void)f->BytesAfterCertTable();
  (void)f->AuthenticodeHash();
  if (auto sig = f->SignatureBytes(); sig && *sig) {
    fuzz::Check((*sig)->size() <= size, "a signature larger than the image");
  }
  (void)f->InjectSignature(base::Bytes(40, 0x30));
  (void)signing::pe::ImageChecksum(in, f->ChecksumOffset);
  return 0;
}
