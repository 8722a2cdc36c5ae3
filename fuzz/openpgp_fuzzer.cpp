// The OpenPGP packet readers: a key ring (binary or armoured) reads or fails
// with an "openpgp: " error, and what reads is written out again into packets
// that read back as the same key; a signature packet reads or fails.
#include "fuzz.h"
#include "signing/openpgp/openpgp.h"
#include "support/testkeys.h"

namespace tolvane::fuzz {

namespace openpgp = signing::openpgp;

// Builds up to three seeds per key kind: the binary key, a detached signature and, once, an
// armoured key. A kind whose signer or key cannot be made is skipped, so the list may be shorter.
std::vector<base::Bytes> Seeds() {
  std::vector<base::Bytes> out;
  const uint8_t flags[] = {0x03};
  for (const char* kind : {"P-256", "ED25519", "RSA"}) {
    auto signer = tolvane::testing::GenerateSigner(kind);
    if (!signer) continue;
    auto key = openpgp::BuildTransferablePublicKey(*signer, std::string("Fuzz Seed <") + kind + "@example.com>",
                                                   base::FromUnix(1700000000), flags);
    if (!key) continue;
    out.push_back(key->Data);
    // The size is 1 only right after the first key goes in; this push makes it 2, so later keys
    // get no armoured copy.
    if (out.size() == 1) out.push_back(base::ToBytes(openpgp::Armor("PGP PUBLIC KEY BLOCK", key->Data)));
    base::Bytes sig;
    // The signature arrives through the callback, which appends each piece to sig; it becomes a
    // seed only if the whole call succeeds.
    auto st = openpgp::CreateDetachedSignature(
        [&](base::ByteSpan b) {
          sig.insert(sig.end(), b.begin(), b.end());
          return base::Status{};
        },
        base::AsBytes("signed text"), *signer, key->KeyID);
    if (st) out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  namespace openpgp = fuzz::openpgp;
  base::ByteSpan in(data, size);
  (void)openpgp::ReadSignaturePacket(in);
  (void)openpgp::Dearmor(in, "PGP SIGNATURE");
  for (bool armoured : {false, true}) {
    auto r = armoured ? openpgp::ReadArmoredKeyRing(in) : openpgp::ReadKeyRing(in);
    if (!r) {
      // A refusal moves on to the next pass rather than returning, so a binary failure still lets
      // the armoured reader run.
      fuzz::Check(r.error().Message().starts_with("openpgp: "), "a key ring error without its prefix");
      continue;
    }
    fuzz::Check(!r->empty(), "a key ring read with no key");
    for (const openpgp::Entity& e : *r) {
      (void)openpgp::PublicKeyOf(e.PrimaryKey);
      for (const auto& sub : e.Subkeys) (void)openpgp::PublicKeyOf(sub);
      (void)openpgp::KeyStateOf(e);
      // The written form goes to the binary reader in both passes, whichever reader produced the
      // entity.
      auto again = openpgp::ReadKeyRing(openpgp::SerializeEntity(e));
      fuzz::Check(again.has_value(), "a key that was read does not read again once written");
      // This must follow the has_value check, since it dereferences the result. One entity was
      // written, so the front one is compared, by primary fingerprint and user IDs; subkeys are
      // not compared.
      fuzz::Check(again->front().PrimaryKey.Fingerprint == e.PrimaryKey.Fingerprint &&
                      again->front().UserIDs == e.UserIDs,
                  "a key written and read again is another key");
    }
  }
  return 0;
}
