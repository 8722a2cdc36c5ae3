/*
 * Checks the signature over a file's Authenticode indirect data and returns that data with its
 * hash and signer. It sees no file bytes, so comparing the digest with the file is left to the
 * caller.
 */
#include "base/format.h"
#include "signing/cms/cms.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::spc {

base::Result<VerifiedIndirectData> VerifyIndirectData(std::string_view format, base::ByteSpan cmsDER) {
  auto content = cms::EContent(cmsDER);
  if (!content) return base::Fail(content.error());
  if (!(content->ContentType == OIDIndirectDataContent)) {
    return base::Errorf("%s: the signed content is %v, not Authenticode indirect data", format, content->ContentType);
  }
  auto indirect = ParseIndirectDataContent(content->Content);
  if (!indirect) return base::Fail(indirect.error());
  auto hash = AuthenticodeDigestHash(indirect->DigestAlgorithm);
  if (!hash) return base::Errorf("%s: %s", format, hash.error().Message());
  // Uses the same bytes that were parsed above, so the parsed values are returned only once their
  // signature holds.
  auto cert = cms::VerifyDetachedAny(cmsDER, content->Content);
  if (!cert) return base::Fail(cert.error());
  VerifiedIndirectData v;
  v.Indirect = std::move(*indirect);
  v.Hash = *hash;
  v.Signer = std::move(*cert);
  return v;
}

}  // namespace tolvane::signing::spc
