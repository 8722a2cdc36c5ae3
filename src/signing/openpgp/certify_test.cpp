// Signatures over keys and user IDs: certifications made here for real by one
// key over another, their expiry and revocation, the validity of keys, the
// detached check against a key set, and deterministic damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/timeutil.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::signing::openpgp {
namespace {

using internal::putU16;
using internal::putU32;
using tolvane::testing::GenerateSigner;

const tolvane::testing::ScopedHome kHome;

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A subpacket holding one four-octet number. The tests use type 2 for the creation time, 3 for the
// signature's lifetime and 9 for the key's lifetime, both lifetimes in seconds.
base::Bytes u32Sub(uint8_t type, uint32_t v) {
  base::Bytes d;
  putU32(d, v);
  return internal::buildSubpacket(type, d);
}

// Seconds since the Unix epoch, moved by delta; a negative delta dates a signature in the past, so
// the tests can order signatures without waiting.
uint32_t nowSecs(int64_t delta = 0) { return static_cast<uint32_t>(base::ToUnix(base::Now()) + delta); }

// A key made by one of our signers, with its transferable form read back.
struct TestKey {
  std::unique_ptr<crypto::DigestSigner> signer;
  // Parsed from data; a helper that changes data must read this again, or the two disagree.
  Entity entity;
  base::Bytes data;  // the packets, extended by the helpers below
};

// Makes a key with one user ID, dated KeyEpoch. That early date matters: a lifetime of 100 or 1000
// seconds added by a test has long run out.
TestKey newKey(std::string_view kind, std::string_view uid) {
  TestKey k;
  k.signer = GenerateSigner(kind);
  uint8_t flags = 0x03;
  auto tpk = BuildTransferablePublicKey(*k.signer, uid, KeyEpoch, base::ByteSpan(&flags, 1));
  EXPECT_THAT(tpk, IsOk());
  k.data = tpk->Data;
  auto ring = ReadKeyRing(k.data);
  EXPECT_THAT(ring, IsOk());
  k.entity = ring->front();
  return k;
}

// A signature packet of `type` by `by` over what `feed` hashes, with `hashed`
// as its hashed area and the issuer subpacket unhashed.
base::Bytes sign(TestKey& by, uint8_t type, base::ByteSpan hashed, const std::function<void(crypto::Hasher&)>& feed) {
  uint8_t pk = PubKeyAlgoForSigner(*by.signer);
  base::Bytes trailer = {0x04, type, pk, HashAlgoSHA256};
  putU16(trailer, static_cast<uint32_t>(hashed.size()));
  trailer.insert(trailer.end(), hashed.begin(), hashed.end());
  // These closing octets carry the trailer's length: with one u32Sub of 6 octets as the hashed
  // area, the trailer is 6 + 6 = 12 octets and this is 04 FF 00 00 00 0C.
  base::Bytes final = {0x04, 0xFF};
  putU32(final, static_cast<uint32_t>(trailer.size()));
  auto h = crypto::Hasher::New(crypto::Hash::SHA256);
  // The order is fixed by the format: the covered material, then the trailer, then the closing
  // octets. Another order gives a digest that the checks do not reproduce.
  feed(*h);
  h->Update(trailer);
  h->Update(final);
  base::Bytes digest = h->Finish();
  auto value = internal::signDigest(*by.signer, digest, crypto::Hash::SHA256, pk);
  EXPECT_THAT(value, IsOk());
  return internal::wrapPacket(2, internal::signatureBody(trailer, by.entity.PrimaryKey.KeyID, digest, *value));
}

void hashKey(crypto::Hasher& h, const PublicKeyPacket& k) {
  base::Bytes pre = {0x99};
  putU16(pre, static_cast<uint32_t>(k.Body.size()));
  h.Update(pre);
  h.Update(k.Body);
}

// A signature by `by` over `of`'s first user ID, appended after that user
// ID's signatures; `of` is read again.
void certify(TestKey& by, TestKey& of, uint8_t type, base::ByteSpan hashed) {
  const std::string uid = of.entity.Identities.front().Text;
  base::Bytes sig = sign(by, type, hashed, [&](crypto::Hasher& h) {
    hashKey(h, of.entity.PrimaryKey);
    base::Bytes pre = {0xB4};
    putU32(pre, static_cast<uint32_t>(uid.size()));
    h.Update(pre);
    h.Update(base::AsBytes(uid));
  });
  of.data = cat({of.data, sig});
  auto ring = ReadKeyRing(of.data);
  ASSERT_THAT(ring, IsOk());
  of.entity = ring->front();
}

// A self-signature or revocation over the key alone.
void selfKeySig(TestKey& k, uint8_t type, base::ByteSpan hashed) {
  base::Bytes sig = sign(k, type, hashed, [&](crypto::Hasher& h) { hashKey(h, k.entity.PrimaryKey); });
  // Signatures over the key alone come right after the key packet.
  base::Bytes keyPkt = internal::wrapPacket(6, k.entity.PrimaryKey.Body);
  // The rebuilt key packet must be as long as the one at the start of data, since its size decides
  // where the rest begins.
  base::Bytes rest(k.data.begin() + static_cast<ptrdiff_t>(keyPkt.size()), k.data.end());
  k.data = cat({keyPkt, sig, rest});
  auto ring = ReadKeyRing(k.data);
  ASSERT_THAT(ring, IsOk());
  k.entity = ring->front();
}

TEST(PublicKeyOf, EveryKindReadsBackAsTheSameKey) {
  for (std::string_view kind : {"RSA", "P-256", "P-384", "P-521", "ED25519"}) {
    TestKey k = newKey(kind, "k");
    auto pub = PublicKeyOf(k.entity.PrimaryKey);
    ASSERT_THAT(pub, IsOk()) << kind;
    EXPECT_TRUE(pub->Equal(k.signer->Public())) << kind;
  }
  PublicKeyPacket dsa;
  // Version 4, a zero creation time and algorithm 17, with no key material: the algorithm is
  // refused before anything from offset 6 on is read.
  dsa.Body = {4, 0, 0, 0, 0, 17};
  dsa.Algo = 17;
  EXPECT_FALSE(PublicKeyOf(dsa));
}

TEST(KeyStateOf, GpgKeysKeepTheirSignaturesWhereTheyBelong) {
  auto ring = ReadArmoredKeyRing(base::ToBytes(tolvane::testing::ReadText(
      tolvane::testing::DataPath("openpgp/gpg-ed25519-two-uids.asc"))));
  ASSERT_THAT(ring, IsOk());
  const Entity& e = ring->front();
  ASSERT_EQ(e.Identities.size(), 2u);
  for (const UserID& u : e.Identities) {
    ASSERT_FALSE(u.Signatures.empty()) << u.Text;
    EXPECT_TRUE(VerifyUserIDSignature(e.PrimaryKey, e.PrimaryKey, u.Text, u.Signatures.front())) << u.Text;
  }
  ASSERT_EQ(e.Subkeys.size(), 1u);
  ASSERT_EQ(e.Subkeys[0].Signatures.size(), 1u);
  EXPECT_TRUE(VerifyKeySignature(e.PrimaryKey, e.PrimaryKey, &e.Subkeys[0], e.Subkeys[0].Signatures[0]));
  // Over the wrong user ID the same signature fails.
  EXPECT_FALSE(VerifyUserIDSignature(e.PrimaryKey, e.PrimaryKey, "someone else", e.Identities[0].Signatures[0]));
  KeyState st = KeyStateOf(e);
  EXPECT_FALSE(st.Revoked);
  ASSERT_TRUE(st.KeyFlags);
  EXPECT_TRUE(*st.KeyFlags & 0x02);
}

TEST(KeyStateOf, SelfSignaturesDecideRevocationExpiryAndFlags) {
  TestKey k = newKey("P-256", "Alice <alice@example.test>");
  KeyState st = KeyStateOf(k.entity);
  EXPECT_FALSE(st.Revoked);
  EXPECT_FALSE(st.Expires);
  EXPECT_EQ(st.KeyFlags, std::optional<uint8_t>(0x03));
  EXPECT_TRUE(st.ValidAt(base::Now()));

  // A newer self-certification with a key expiration: the key epoch plus 100 s.
  TestKey e = newKey("P-256", "Eve <eve@example.test>");
  certify(e, e, SigTypeCertPositive, cat({u32Sub(2, nowSecs()), u32Sub(9, 100)}));
  st = KeyStateOf(e.entity);
  ASSERT_TRUE(st.Expires);
  // The key was created at 0 and lives 100 seconds, counted from its creation and not from the
  // self-signature's date.
  EXPECT_EQ(base::ToUnix(*st.Expires), 100);
  EXPECT_FALSE(st.ValidAt(base::Now()));

  // A revocation by the key itself counts; one by another key, or a damaged
  // one, does not.
  TestKey r = newKey("ED25519", "Rob <rob@example.test>");
  TestKey other = newKey("ED25519", "Other");
  // This one is properly signed and over the right key, but it names other as its issuer, so
  // KeyStateOf passes over it by the key ID.
  base::Bytes bad = sign(other, SigTypeKeyRevocation, u32Sub(2, nowSecs()),
                         [&](crypto::Hasher& h) { hashKey(h, r.entity.PrimaryKey); });
  // Signatures are kept as bodies, so the two-octet packet header is dropped. Only the entity
  // changes, not r.data.
  r.entity.PrimaryKey.Signatures.push_back(base::Bytes(bad.begin() + 2, bad.end()));
  EXPECT_FALSE(KeyStateOf(r.entity).Revoked);
  selfKeySig(r, SigTypeKeyRevocation, u32Sub(2, nowSecs()));
  EXPECT_TRUE(KeyStateOf(r.entity).Revoked);
  // selfKeySig read r again from its data, so the foreign signature pushed above is gone and the
  // first one is r's own revocation.
  base::Bytes tampered = r.entity.PrimaryKey.Signatures.front();
  tampered[7] ^= 0x01;  // inside the creation time
  r.entity.PrimaryKey.Signatures = {tampered};
  EXPECT_FALSE(KeyStateOf(r.entity).Revoked);
}

TEST(Certifies, OnlyCurrentCertificationsByTheIssuerCount) {
  const base::Time now = base::Now();
  struct Case {
    std::string name;
    std::function<void(TestKey& issuer, TestKey& key)> setup;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"none", [](TestKey&, TestKey&) {}, false},
           {"certified", [](TestKey& i, TestKey& k) { certify(i, k, 0x10, u32Sub(2, nowSecs(-60))); }, true},
           {"positive", [](TestKey& i, TestKey& k) { certify(i, k, SigTypeCertPositive, u32Sub(2, nowSecs(-60))); }, true},
           {"expired certification",
            [](TestKey& i, TestKey& k) { certify(i, k, 0x10, cat({u32Sub(2, nowSecs(-120)), u32Sub(3, 60)})); }, false},
           {"certification expiring later",
            [](TestKey& i, TestKey& k) { certify(i, k, 0x10, cat({u32Sub(2, nowSecs(-120)), u32Sub(3, 3600)})); }, true},
           {"revoked later",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              certify(i, k, SigTypeCertRevocation, u32Sub(2, nowSecs(-30)));
            },
            false},
           {"revoked in the same second",
            [](TestKey& i, TestKey& k) {
              // The clock is read once: two calls could fall on either side of a second, and the
              // dates would no longer be equal.
              uint32_t t = nowSecs(-60);
              certify(i, k, 0x10, u32Sub(2, t));
              certify(i, k, SigTypeCertRevocation, u32Sub(2, t));
            },
            false},
           {"certified again after a revocation",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-90)));
              certify(i, k, SigTypeCertRevocation, u32Sub(2, nowSecs(-60)));
              // Dated 30 seconds after the revocation, so the strict comparison in Certifies lets
              // it stand.
              certify(i, k, 0x10, u32Sub(2, nowSecs(-30)));
            },
            true},
           {"user ID withdrawn by its key",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              certify(k, k, SigTypeCertRevocation, u32Sub(2, nowSecs(-30)));
            },
            false},
           {"issuer revoked",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              // The certification on the key stays intact, so the refusal can come only from the
              // issuer's state.
              selfKeySig(i, SigTypeKeyRevocation, u32Sub(2, nowSecs(-30)));
            },
            false},
           {"key revoked",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              selfKeySig(k, SigTypeKeyRevocation, u32Sub(2, nowSecs(-30)));
            },
            false},
           {"key expired",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              // A newer self-certification ends the key's life 1000 seconds after its creation at
              // 0, while the issuer's certification itself stays valid.
              certify(k, k, SigTypeCertPositive, cat({u32Sub(2, nowSecs()), u32Sub(9, 1000)}));
            },
            false},
           {"issuer expired",
            [](TestKey& i, TestKey& k) {
              certify(i, k, 0x10, u32Sub(2, nowSecs(-60)));
              certify(i, i, SigTypeCertPositive, cat({u32Sub(2, nowSecs()), u32Sub(9, 1000)}));
            },
            false},
           {"made by another key of the issuer's name",
            [](TestKey&, TestKey& k) {
              // The user ID text is the same but the key ID differs, and Certifies matches by key
              // ID and signature, not by name.
              TestKey forger = newKey("P-256", "Issuer");
              certify(forger, k, 0x10, u32Sub(2, nowSecs(-60)));
            },
            false},
       }) {
    // Each case gets fresh keys, because setup changes them and a revocation left over would spoil
    // the next case.
    TestKey issuer = newKey("P-256", "Issuer");
    TestKey key = newKey("ED25519", "Key <key@example.test>");
    c.setup(issuer, key);
    EXPECT_EQ(Certifies(issuer.entity, key.entity, now), c.want) << c.name;
  }
}

TEST(Certifies, NamedIssuerAndTamperedSignature) {
  TestKey issuer = newKey("RSA", "Issuer");
  TestKey key = newKey("P-384", "Key");
  certify(issuer, key, 0x10, u32Sub(2, nowSecs(-60)));
  ASSERT_TRUE(Certifies(issuer.entity, key.entity, base::Now()));
  EXPECT_FALSE(Certifies(key.entity, issuer.entity, base::Now()));

  // The same certification with its issuer subpacket cleared is ignored.
  Entity unnamed = key.entity;
  base::Bytes& sig = unnamed.Identities.front().Signatures.back();
  auto info = ReadSignature(sig);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->IssuerKeyID, issuer.entity.PrimaryKey.KeyID);
  // Octets 4 and 5 of a signature body hold the size of the hashed area, high octet first; the
  // area itself starts at 6.
  size_t h = (static_cast<size_t>(sig[4]) << 8) | sig[5];
  // After the hashed area come two octets of unhashed size, two for the subpacket's length and
  // type, then the key ID: with a hashed area of 6 it starts at 6 + 6 + 4 = 16. Being unhashed, it
  // can be zeroed without changing the digest, so only the missing issuer explains the refusal.
  for (size_t i = 0; i < 8; ++i) sig[6 + h + 2 + 2 + i] = 0;
  EXPECT_FALSE(Certifies(issuer.entity, unnamed, base::Now()));

  // A changed creation time is a different signature.
  Entity tampered = key.entity;
  // Octet 8 is the first of the creation time: 6 for the fixed part, then the subpacket's length
  // and type. It is hashed, so the signature no longer verifies.
  tampered.Identities.front().Signatures.back()[8] ^= 0x01;
  EXPECT_FALSE(Certifies(issuer.entity, tampered, base::Now()));
}

TEST(VerifyDetachedWithKeys, FindsTheSignerAndRefusesRevokedOrExpiredKeys) {
  TestKey a = newKey("P-256", "A");
  TestKey b = newKey("ED25519", "B");
  const base::Bytes data = {'c', 'o', 'm', 'm', 'i', 't'};
  base::Bytes sig;
  ASSERT_TRUE(CreateDetachedSignature(
      [&](base::ByteSpan p) -> base::Status {
        sig.assign(p.begin(), p.end());
        return {};
      },
      data, *b.signer, 0));
  auto r = VerifyDetachedWithKeys(data, sig, {a.entity, b.entity});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Index, 1u);
  EXPECT_EQ(r->KeyID, b.entity.PrimaryKey.KeyID);

  EXPECT_FALSE(VerifyDetachedWithKeys(data, sig, {a.entity}));
  EXPECT_FALSE(VerifyDetachedWithKeys(base::AsBytes(std::string("other")), sig, {a.entity, b.entity}));

  // revoked takes over b's signer, so selfKeySig signs with the same key that made sig; b must not
  // be used after this.
  TestKey revoked = std::move(b);
  selfKeySig(revoked, SigTypeKeyRevocation, u32Sub(2, nowSecs()));
  // sig was made before the revocation and is refused all the same, since a revocation is not
  // weighed against the signature's date.
  auto rv = VerifyDetachedWithKeys(data, sig, {revoked.entity});
  ASSERT_FALSE(rv);
  EXPECT_THAT(rv.error().Message(), ::testing::HasSubstr("is revoked"));

  // Expired at the signature's time: the key epoch plus 100 s has long passed.
  TestKey c = newKey("P-256", "C");
  certify(c, c, SigTypeCertPositive, cat({u32Sub(2, nowSecs()), u32Sub(9, 100)}));
  base::Bytes csig;
  ASSERT_TRUE(CreateDetachedSignature(
      [&](base::ByteSpan p) -> base::Status {
        csig.assign(p.begin(), p.end());
        return {};
      },
      data, *c.signer, 0));
  auto ex = VerifyDetachedWithKeys(data, csig, {c.entity});
  ASSERT_FALSE(ex);
  EXPECT_THAT(ex.error().Message(), ::testing::HasSubstr("had expired"));

  // A certification is not a document signature, whatever it covers.
  base::Bytes cert = sign(a, 0x10, u32Sub(2, nowSecs()), [&](crypto::Hasher& h) { h.Update(data); });
  auto ct = VerifyDetachedWithKeys(data, cert, {a.entity});
  ASSERT_FALSE(ct);
  EXPECT_THAT(ct.error().Message(), ::testing::HasSubstr("is not a document signature"));
}

// Damaged certified keys never crash the checks, and damage inside the
// signed part of the certification never leaves it certifying.
TEST(CertifyRobustness, DamageNeverCrashesAndSignedBytesNeverCertify) {
  TestKey issuer = newKey("P-256", "Issuer");
  TestKey key = newKey("P-256", "Key");
  certify(issuer, key, 0x10, u32Sub(2, nowSecs(-60)));
  const base::Time now = base::Now();
  ASSERT_TRUE(Certifies(issuer.entity, key.entity, now));
  const base::Bytes seed = key.data;
  // The certification is the last packet: header (2) then body; its signed part
  // runs to the end of the hashed area.
  const base::Bytes& certBody = key.entity.Identities.front().Signatures.back();
  // The certification was appended last, so counting back from the end gives the offset of its
  // body without parsing the packets before it.
  const size_t certStart = seed.size() - certBody.size();
  // Six fixed octets, then the hashed area: with one subpacket of 6 octets the signed part is 12
  // octets long.
  const size_t hashedEnd = certStart + 6 + ((static_cast<size_t>(certBody[4]) << 8) | certBody[5]);
  // The key packet and the user ID are signed too.
  const size_t uidEnd = internal::wrapPacket(6, key.entity.PrimaryKey.Body).size() +
                        internal::wrapPacket(13, base::AsBytes(key.entity.Identities.front().Text)).size();
  // Tells whether the changed octets, first to last inclusive, touch a range that excludes its
  // end. A change of octets 10 to 12 touches the range 0 to 11 but not 13 to 20.
  auto hits = [](const tolvane::testing::Mutation& mu, size_t from, size_t to) {
    return mu.first < to && mu.last >= from;
  };
  tolvane::testing::Mutator m(seed, 4141, false, false);
  for (int i = 0; i < tolvane::testing::RobustnessIterations(1500); ++i) {
    tolvane::testing::Mutation mu = m.Next();
    auto ring = ReadKeyRing(mu.data);
    if (!ring) continue;
    for (const Entity& e : *ring) {
      (void)KeyStateOf(e);
      bool ok = Certifies(issuer.entity, e, now);
      // The offsets belong to the seed, so they mean something only for changes that move no
      // octets. A mutation may also leave the data as it was, and then certifying is right.
      if (ok && mu.inPlace && mu.data != seed) {
        // Between uidEnd and certStart lies the key's own self-signature. The issuer's
        // certification does not cover it, so damage there may leave the key certified.
        EXPECT_FALSE(hits(mu, 0, uidEnd) || hits(mu, certStart, hashedEnd)) << mu.what;
      }
      (void)VerifyDetachedWithKeys(seed, mu.data, {e});
    }
  }
}

}  // namespace
}  // namespace tolvane::signing::openpgp
