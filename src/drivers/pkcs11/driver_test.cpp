/*
 * Drives the PKCS#11 driver against fake keyring providers and checks both what a caller gets back
 * and what reached the provider. A test typically fills a provider's object list, opens a session,
 * searches it for a handle, starts an operation with that handle and then completes it. The search
 * has to come first, because it is what gives a key its handle. The fakes record the last data,
 * options and key reference they were given, and tests steer them through listing errors, delays
 * and a replaceable signing function. Real OpenSSL keys appear where the form of a signature or
 * its salt length matters.
 */
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "drivers/pkcs11/fake_test.h"
#include "support/status_matchers.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::drivers::pkcs11 {
namespace {

using keyring::ErrKeyNotFound;

base::Context bg() { return base::Context::Background(); }

// The cast goes through the platform's CK_ULONG first, so where that type is 32 bits wide the
// upper half of v is dropped. The object class constants passed here fit either way.
base::Bytes ul(uint64_t v) { return ckULong(static_cast<CK_ULONG>(v)); }

// One key shows up as several objects under the same label (private key, public key, perhaps a
// certificate), so a label search needs this class entry beside it to single one out.
AttrValue classIs(uint64_t cls) {
  AttrValue a;
  a.Type = CKA_CLASS;
  a.Value = ul(cls);
  return a;
}

// GoogleTest builds a new fixture for each test, so session numbers and handles start again from
// 1. Several tests rely on that and compare with literal numbers.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p0 = std::make_shared<FakeProvider>();
    p1 = std::make_shared<FakeProvider>();
    // The test keeps its own pointer to the provider it registers, so changes made to p0 or p1
    // later in a test are seen by the driver.
    d.RegisterProvider(0, p0);
    d.RegisterProvider(1, p1);
  }
  // A failed open is recorded but does not stop the test. The 0 returned then names no session,
  // since numbering starts at 1.
  uint64_t open(uint64_t slot = 0) {
    auto s = d.OpenSession(slot);
    EXPECT_TRUE(s);
    return s ? *s : 0;
  }
  // Searches the session for `tmpl` and returns every handle.
  std::vector<uint64_t> find(uint64_t sess, const std::vector<AttrValue>& tmpl = {}) {
    // An empty template matches every object. The search is closed again before returning, so the
    // session is left with no search in progress; a listing of more than 100 handles would be cut
    // off at the fetch below.
    EXPECT_TRUE(d.FindObjectsInit(bg(), sess, tmpl));
    auto hs = d.FindObjectsAsHandles(sess, 100);
    d.FindObjectsFinal(sess);
    return hs;
  }
  // Label and class together must match exactly one object. No match or several is recorded as a
  // failure naming the label, and the caller then gets 0 or the first match.
  uint64_t findOne(uint64_t sess, const std::string& label, uint64_t cls) {
    AttrValue l;
    l.Type = CKA_LABEL;
    l.Value = base::ToBytes(label);
    auto hs = find(sess, {l, classIs(cls)});
    EXPECT_EQ(hs.size(), 1u) << label;
    return hs.empty() ? 0 : hs[0];
  }

  Driver d;
  std::shared_ptr<FakeProvider> p0, p1;
};

TEST_F(DriverTest, SlotsAndTokens) {
  auto p2 = std::make_shared<FakeProvider>();
  p2->name = "zolhsm";
  Driver d2;
  d2.RegisterProvider(0, p0);
  d2.RegisterProvider(2, p2);
  // Slots are registered in the order 0, 2, 1, so the expected 0, 1, 2 shows that the list is
  // sorted by slot number and does not follow registration.
  d2.RegisterProvider(1, p1);
  EXPECT_EQ(d2.GetSlotList(), (std::vector<uint64_t>{0, 1, 2}));
  TokenInfo t = d2.GetTokenInfo(1);
  // The label is the provider's name, here the fake's default, and the serial is the slot number
  // as text.
  EXPECT_EQ(t.Label, "file");
  EXPECT_EQ(t.Model, "tolvane");
  EXPECT_EQ(t.Serial, "1");
  EXPECT_EQ(d2.GetTokenInfo(2).Label, "zolhsm");
  // An unregistered slot yields an empty TokenInfo and no error. Joining the three strings checks
  // them all at once.
  TokenInfo none = d2.GetTokenInfo(7);
  EXPECT_EQ(none.Label + none.Model + none.Serial, "");
}

TEST_F(DriverTest, MechanismsAndInfo) {
  // CKM_RSA_PKCS stands in both the signing and the decryption list but is expected once in the
  // result, at its signing position. The expected order is signing mechanisms first, then those
  // that decryption adds.
  p0->caps.SigningMechanisms = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ML_DSA, CKM_RSA_X_509, CKM_SHA256_HMAC};
  p0->caps.DecryptionMechanisms = {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS, CKM_AES_CBC};
  p0->caps.DerivationMechanisms = {CKM_ECDH1_DERIVE};
  // Only what the driver does as PKCS#11 defines it, and nothing the module
  // has no entry point for (derivation).
  EXPECT_EQ(d.GetMechanismList(0),
            (std::vector<Mechanism>{CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ML_DSA, CKM_RSA_PKCS_OAEP}));
  EXPECT_TRUE(d.GetMechanismList(9).empty());
  // A row with zero flags is a mechanism the slot does not offer, or a slot that does not exist.
  // Slot 1 keeps the fake's default capabilities. Sizes are in bits, and CKM_ML_DSA shows that an
  // offered mechanism may still report 0 for both.
  struct Case {
    uint64_t slot;
    Mechanism m;
    uint64_t flags, min, max;
  };
  for (const Case& c : std::vector<Case>{
           {0, CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY | CKF_DECRYPT, 2048, 8192},
           {0, CKM_ML_DSA, CKF_SIGN | CKF_VERIFY, 0, 0},
           {0, CKM_ECDH1_DERIVE, 0, 0, 0},
           {0, CKM_RSA_X_509, 0, 0, 0},
           {0, CKM_SHA256_HMAC, 0, 0, 0},
           {0, CKM_AES_CBC, 0, 0, 0},
           {1, CKM_RSA_PKCS_OAEP, CKF_DECRYPT, 2048, 8192},
           {1, CKM_EDDSA, CKF_SIGN | CKF_VERIFY, 256, 456},
           {1, CKM_ECDSA_SHA384, CKF_SIGN | CKF_VERIFY, 256, 521},
           {1, CKM_SHA1_RSA_PKCS_PSS, 0, 0, 0},
           {9, CKM_RSA_PKCS, 0, 0, 0},
       }) {
    MechInfo mi = d.GetMechanismInfo(c.slot, c.m);
    EXPECT_EQ(mi.Flags, c.flags) << std::hex << c.m;
    EXPECT_EQ(mi.MinKeySize, c.min) << std::hex << c.m;
    EXPECT_EQ(mi.MaxKeySize, c.max) << std::hex << c.m;
  }
}

TEST_F(DriverTest, SessionsAreNumberedAcrossSlotsAndReaped) {
  // Opening a session on an unregistered slot fails and uses up no number: the next session is
  // still 1.
  auto bad = d.OpenSession(5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(ErrKeyNotFound));
  EXPECT_EQ(open(0), 1u);
  // The counter is shared by all slots, so the first session of slot 1 is number 2.
  EXPECT_EQ(open(1), 2u);
  uint64_t owned = open(0);
  d.SetSessionOwner(owned, 4242);
  d.SetSessionOwner(99, 1);  // unknown: nothing happens
  EXPECT_EQ(d.OpenSessionCount(), 3u);
  // The result is the number of sessions left, not the number removed. While process 4242 counts
  // as alive all three remain; once the callback denies it, session 3 goes and two are left.
  EXPECT_EQ(d.ReapDeadSessions([](int64_t pid) { return pid == 4242; }), 3u);
  EXPECT_EQ(d.ReapDeadSessions([](int64_t) { return false; }), 2u);  // owner-less sessions stay
  // This closes session 1 and leaves session 2, which belongs to slot 1. Closing session 2 twice
  // below shows that closing an unknown session has no effect.
  d.CloseAllSessions(0);
  EXPECT_EQ(d.OpenSessionCount(), 1u);
  d.CloseSession(2);
  d.CloseSession(2);
  EXPECT_EQ(d.OpenSessionCount(), 0u);
  EXPECT_EQ(open(0), 4u);  // never reused
}

TEST_F(DriverTest, HandlesAreStableAcrossSessionsAndSearches) {
  // The last argument gives the key a certificate, so this one entry becomes three objects:
  // private key, public key and certificate. Without it a key counts as two.
  p0->objects = {makeObject("k1", "one", "P-256", true)};
  uint64_t a = open(0), b = open(0);
  uint64_t h = findOne(a, "one", CKO_PRIVATE_KEY);
  EXPECT_EQ(findOne(b, "one", CKO_PRIVATE_KEY), h);
  auto all = find(a);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], h);

  // The keyring changed: same handle, attributes of the new listing.
  p0->objects[0].Label = "renamed";
  auto again = find(b);
  EXPECT_EQ(again, all);
  // The search that picked up the new label ran in session b, yet session a reads it too: sessions
  // of one slot share the listing.
  auto attrs = d.GetAttributeValue(a, h, {CKA_LABEL});
  ASSERT_TRUE(attrs);
  EXPECT_EQ((*attrs)[0].Value, base::ToBytes("renamed"));
  EXPECT_EQ(d.HandleLabel(a, h), "renamed");

  // Another slot's session does not see the handle.
  p1->objects = p0->objects;
  // Slot 1 now holds an identical key, but it gets a handle of its own. A handle therefore stands
  // for an object in a particular slot, not for a key ID.
  uint64_t other = open(1);
  auto wrong = d.GetAttributeValue(other, h, {CKA_LABEL});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().SameAs(ErrKeyNotFound));
  EXPECT_EQ(d.HandleLabel(other, h), "");
  EXPECT_NE(find(other)[0], h);
  // An unknown session and an unknown handle both fail.
  EXPECT_FALSE(d.GetAttributeValue(99, h, {CKA_LABEL}));
  EXPECT_FALSE(d.GetAttributeValue(a, 999, {CKA_LABEL}));
}

TEST_F(DriverTest, FindHandsOutInPortions) {
  // These objects carry no public key and no certificate, so each yields a single handle and the
  // five together get handles 1 to 5.
  for (int i = 0; i < 5; ++i) {
    keyring::CryptokiObject o;
    o.ID = "k" + std::to_string(i);
    o.Type = "keypair";
    p0->objects.push_back(o);
  }
  uint64_t s = open();
  EXPECT_TRUE(d.FindObjectsAsHandles(s, 2).empty());  // no search yet
  ASSERT_TRUE(d.FindObjectsInit(bg(), s, {}));
  // Asking for zero handles returns nothing and does not move the position: the next call still
  // starts at handle 1.
  EXPECT_TRUE(d.FindObjectsAsHandles(s, 0).empty());
  EXPECT_EQ(d.FindObjectsAsHandles(s, 2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(d.FindObjectsAsHandles(s, 2), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(d.FindObjectsAsHandles(s, 2), (std::vector<uint64_t>{5}));
  // A search that is used up, one that was closed and a session that does not exist all give an
  // empty list here. Starting a search is the call that reports an unknown session.
  EXPECT_TRUE(d.FindObjectsAsHandles(s, 2).empty());
  d.FindObjectsFinal(s);
  EXPECT_TRUE(d.FindObjectsAsHandles(s, 2).empty());
  EXPECT_TRUE(d.FindObjectsAsHandles(77, 2).empty());
  EXPECT_TRUE(d.FindObjectsInit(bg(), 77, {}).error().SameAs(ErrKeyNotFound));
}

TEST_F(DriverTest, ListingErrorKeepsThePreviousSearch) {
  p0->objects = {makeObject("k1", "one", "P-256")};
  uint64_t s = open();
  ASSERT_TRUE(d.FindObjectsInit(bg(), s, {}));
  // The first search has found two handles and handed out none. The second one fails while
  // listing, before it replaces those results, so both can still be fetched at the end.
  p0->listErr = base::Error("service unavailable");
  auto st = d.FindObjectsInit(bg(), s, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service unavailable");
  EXPECT_EQ(d.FindObjectsAsHandles(s, 10).size(), 2u);
}

TEST_F(DriverTest, ListingRunsUnderATimeLimit) {
  p0->objects = {makeObject("k1", "one", "P-256")};
  // The listing takes 600 ms against a limit of 100 ms. The search must give up at the limit, and
  // the 500 ms bound below proves that it did not wait for the listing to end.
  p0->listDelay = std::chrono::milliseconds(600);
  d.SetListTimeLimit(std::chrono::milliseconds(100));
  uint64_t s = open(0), other = open(1);
  auto t0 = std::chrono::steady_clock::now();
  auto st = d.FindObjectsInit(bg(), s, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st, StatusIs(base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Other slots go on; a second search of the hung slot waits for the same listing.
  EXPECT_TRUE(d.FindObjectsInit(bg(), other, {}));
  // This search also runs into the limit, but it joins the listing already under way. The count of
  // 1 shows that no second one was started while the first was hanging.
  EXPECT_FALSE(d.FindObjectsInit(bg(), s, {}));
  EXPECT_EQ(p0->lists.load(), 1);
  // Once it has ended, the next search lists afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The 700 ms sleep outlasts the 600 ms listing, so the next search can no longer join it and has
  // to start a second one.
  p0->listDelay = std::chrono::milliseconds(0);
  EXPECT_TRUE(d.FindObjectsInit(bg(), s, {}));
  EXPECT_EQ(p0->lists.load(), 2);
  EXPECT_EQ(d.FindObjectsAsHandles(s, 10).size(), 2u);
}

// ---- Signing, verification, decryption

TEST_F(DriverTest, HashAndSignHashesAndKeepsTheKey) {
  p0->objects = {makeObject("k1", "rsa", "RSA")};
  uint64_t s = open();
  uint64_t h = findOne(s, "rsa", CKO_PRIVATE_KEY);
  // Signing without a started operation gives the same error as an unknown key or session.
  auto noInit = d.Sign(bg(), s, base::ToBytes("D"));
  ASSERT_FALSE(noInit);
  EXPECT_TRUE(noInit.error().SameAs(ErrKeyNotFound));

  ASSERT_TRUE(d.SignInitByHandle(s, CKM_SHA256_RSA_PKCS, h));
  ASSERT_TRUE(d.Sign(bg(), s, base::ToBytes("D")));
  // The provider receives the 32-byte digest, not the message, and the options name the hash that
  // was used. The message itself does not reach the keyring in this mode.
  EXPECT_EQ(p0->lastData, *crypto::Digest(crypto::Hash::SHA256, base::AsBytes("D")));
  EXPECT_EQ(p0->lastOpts.HashFunc, crypto::Hash::SHA256);
  EXPECT_EQ(p0->lastOpts.Mechanism, CKM_SHA256_RSA_PKCS);
  EXPECT_EQ(p0->lastOpts.ClientMechanism, CKM_SHA256_RSA_PKCS);
  EXPECT_FALSE(p0->lastOpts.Deterministic);
  EXPECT_EQ(p0->lastRef.ID, "k1");
  EXPECT_EQ(p0->lastRef.Label, "rsa");
  EXPECT_EQ(p0->lastRef.Fingerprint, "");
  // Emptied so that the check after the next call proves the refused signature did not reach the
  // provider.
  p0->lastData.clear();
  // A complete signature ends the operation; the next needs its own start.
  EXPECT_TRUE(d.Sign(bg(), s, base::ToBytes("E")).error().SameAs(ErrKeyNotFound));
  EXPECT_TRUE(p0->lastData.empty());
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_SHA1_RSA_PKCS, h));
  ASSERT_TRUE(d.Sign(bg(), s, base::ToBytes("E")));
  EXPECT_EQ(p0->lastData, *crypto::Digest(crypto::Hash::SHA1, base::AsBytes("E")));
  EXPECT_EQ(p0->lastOpts.HashFunc, crypto::Hash::SHA1);

  // Mechanisms that do not hash: data unchanged, no hash named.
  p0->objects.push_back(makeObject("k2", "ed", "ED25519"));
  p0->objects.push_back(makeObject("k3", "ml", ""));
  p0->objects.back().KeyParam = "ML-DSA-65";
  // The new keys need a search before they have handles. The RSA handle h from the earlier search
  // stays valid although the keyring has grown.
  uint64_t ed = findOne(s, "ed", CKO_PRIVATE_KEY), ml = findOne(s, "ml", CKO_PRIVATE_KEY);
  // CKM_RSA_PKCS_PSS is started without parameters here, so there is no hash to compare the data
  // with and the three bytes "raw" pass through. With parameters the length is checked, as
  // PSSParametersAreCheckedAndApplied shows.
  for (auto [m, key] : {std::pair{CKM_RSA_PKCS, h}, std::pair{CKM_RSA_PKCS_PSS, h}, std::pair{CKM_EDDSA, ed},
                        std::pair{CKM_ML_DSA, ml}}) {
    ASSERT_TRUE(d.SignInitByHandle(s, m, key));
    ASSERT_TRUE(d.Sign(bg(), s, base::ToBytes("raw"))) << m;
    EXPECT_EQ(p0->lastData, base::ToBytes("raw")) << m;
    EXPECT_EQ(p0->lastOpts.HashFunc, crypto::Hash::None) << m;
  }
}

TEST_F(DriverTest, MultiPartSigning) {
  p0->objects = {makeObject("k1", "ed", "ED25519")};
  uint64_t s = open();
  uint64_t h = findOne(s, "ed", CKO_PRIVATE_KEY);
  EXPECT_TRUE(d.SignUpdate(s, base::ToBytes("A")).error().SameAs(ErrKeyNotFound));
  // CKM_EDDSA does not hash, so the data recorded by the provider shows exactly which parts were
  // gathered and in what order.
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_EDDSA, h));
  ASSERT_TRUE(d.SignUpdate(s, base::ToBytes("A")));
  ASSERT_TRUE(d.SignUpdate(s, base::ToBytes("B")));
  ASSERT_TRUE(d.SignFinal(bg(), s));
  EXPECT_EQ(p0->lastData, base::ToBytes("AB"));
  EXPECT_TRUE(d.SignFinal(bg(), s).error().SameAs(ErrKeyNotFound));  // ended with the signature

  ASSERT_TRUE(d.SignInitByHandle(s, CKM_EDDSA, h));
  ASSERT_TRUE(d.SignUpdate(s, base::ToBytes("A")));
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_EDDSA, h));  // a new start drops what was gathered
  ASSERT_TRUE(d.SignUpdate(s, base::ToBytes("B")));
  ASSERT_TRUE(d.SignFinal(bg(), s));
  EXPECT_EQ(p0->lastData, base::ToBytes("B"));
  EXPECT_FALSE(d.SignFinal(bg(), 77));
}

TEST_F(DriverTest, ECDSASignaturesComeBackRaw) {
  crypto::PKeyPtr key = testing::GenerateKey("P-256");
  keyring::CryptokiObject o = makeObject("k1", "ec", "");
  o.PublicKey = crypto::PublicKey::FromEVP(key.get());
  p0->objects = {o};
  base::Bytes derSig;
  // Signs with the real key and returns DER, as OpenSSL produces it. ECDSA signatures differ from
  // call to call, so the bytes are kept in derSig for comparison with what the driver returns.
  p0->signFn = [&](base::ByteSpan digest, const keyring::SignOpts&) -> base::Result<base::Bytes> {
    crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(key.get(), nullptr));
    // A P-256 signature in DER takes at most 72 bytes, so 80 is enough room. EVP_PKEY_sign sets
    // len to the real size, which is why the buffer is shortened afterwards.
    size_t len = 80;
    base::Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign_init(c.get()), 1);
    EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    derSig = sig;
    return sig;
  };
  uint64_t s = open();
  uint64_t h = findOne(s, "ec", CKO_PRIVATE_KEY);
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_ECDSA, h));
  base::Bytes digest(32, 0x5a);
  auto sig = d.Sign(bg(), s, digest);
  ASSERT_TRUE(sig);
  // Two 32-byte halves, r and s, as PKCS#11 defines the form.
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_EQ(*sig, ecdsaSigToRaw(derSig, 32));
  EXPECT_EQ(ecdsaRawToDER(*sig, 32), ecdsaRawToDER(ecdsaSigToRaw(derSig, 32), 32));

  // 64 bytes of 0x33 cannot be taken for DER, which would have to begin with the SEQUENCE tag
  // 0x30.
  base::Bytes raw(64, 0x33);
  p0->signFn = [&](base::ByteSpan, const keyring::SignOpts&) -> base::Result<base::Bytes> { return raw; };
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_ECDSA, h));
  EXPECT_EQ(*d.Sign(bg(), s, digest), raw);  // already r||s: unchanged
}

TEST_F(DriverTest, VerifyJudgesWithTheHandlesKey) {
  crypto::PKeyPtr key = testing::GenerateKey("P-256");
  keyring::CryptokiObject o = makeObject("k1", "ec", "");
  o.PublicKey = crypto::PublicKey::FromEVP(key.get());
  p0->objects = {o, makeObject("k2", "ec2", "P-256"), makeObject("k3", "rsa", "RSA")};
  uint64_t s = open();
  uint64_t h = findOne(s, "ec", CKO_PUBLIC_KEY);
  auto digest = *crypto::Digest(crypto::Hash::SHA256, base::AsBytes("msg"));
  crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 80;
  base::Bytes der(len);
  ASSERT_EQ(EVP_PKEY_sign_init(c.get()), 1);
  ASSERT_EQ(EVP_PKEY_sign(c.get(), der.data(), &len, digest.data(), digest.size()), 1);
  der.resize(len);
  // OpenSSL signs in DER, while a PKCS#11 host hands over r||s, so the signature is converted with
  // 32 bytes for each half.
  base::Bytes raw = ecdsaSigToRaw(der, 32);
  // The host's r||s is checked with the public key the handle names; the
  // keyring is not asked.
  ASSERT_TRUE(d.VerifyInitByHandle(s, CKM_ECDSA_SHA256, h));
  EXPECT_TRUE(d.Verify(bg(), s, base::ToBytes("msg"), raw));
  // An empty record in the fake proves that the check ran in the driver.
  EXPECT_TRUE(p0->lastSig.empty());
  // Byte 5 lies in r, the first 32 bytes. Flipping one bit keeps the length valid, so the refusal
  // comes from the signature check itself.
  raw[5] ^= 1;
  ASSERT_TRUE(d.VerifyInitByHandle(s, CKM_ECDSA_SHA256, h));
  auto bad = d.Verify(bg(), s, base::ToBytes("msg"), raw);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(crypto::ErrInvalidSignature));
  // C_Verify ends the operation.
  EXPECT_TRUE(d.Verify(bg(), s, base::ToBytes("msg"), raw).error().SameAs(ErrKeyNotFound));

  // A key the session's last search did not find: the keyring judges, the
  // signature converted and split in the middle.
  uint64_t other = open();
  keyring::CryptokiObjectRef ref;
  ref.ID = "k2";
  // This session has not searched, so the key is named by reference and the driver has no public
  // key for it.
  ASSERT_TRUE(d.VerifyInit(other, CKM_ECDSA, ref));
  // Without a key the field length is unknown. The 66 bytes are not DER, so they are split into
  // two halves of 33 and wrapped in a SEQUENCE, whose tag is the 0x30 checked below.
  base::Bytes odd(66, 0x44);
  ASSERT_TRUE(d.Verify(bg(), other, base::ToBytes("digest"), odd));
  EXPECT_EQ(p0->lastSig, ecdsaRawToDER(odd, 0));
  EXPECT_EQ(p0->lastSig[0], 0x30);

  // Multi-part verification gathers like signing.
  ASSERT_TRUE(d.VerifyInitByHandle(s, CKM_ECDSA_SHA256, h));
  // The parts "m" and "sg" add up to "msg", so the signature made at the top of the test must fit
  // again.
  ASSERT_TRUE(d.VerifyUpdate(s, base::ToBytes("m")));
  ASSERT_TRUE(d.VerifyUpdate(s, base::ToBytes("sg")));
  EXPECT_TRUE(d.VerifyFinal(bg(), s, ecdsaSigToRaw(der, 32)));
  EXPECT_TRUE(d.Verify(bg(), 77, {}, {}).error().SameAs(ErrKeyNotFound));
}

TEST_F(DriverTest, DecryptUsesOAEPWithSHA256) {
  p0->objects = {makeObject("k1", "rsa", "RSA")};
  uint64_t s = open();
  uint64_t h = findOne(s, "rsa", CKO_PRIVATE_KEY);
  auto none = d.Decrypt(bg(), s, base::ToBytes("ct"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrKeyNotFound));
  ASSERT_TRUE(d.DecryptInitByHandle(s, CKM_RSA_PKCS_OAEP, h));
  auto plain = d.Decrypt(bg(), s, base::ToBytes("ct"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->view()), "plain");
  EXPECT_EQ(p0->lastDecrypt.Mechanism, CKM_RSA_PKCS_OAEP);
  // The start call names no hash; SHA-256 is what the driver fills in for the provider.
  EXPECT_EQ(p0->lastDecrypt.HashFunc, crypto::Hash::SHA256);
  EXPECT_EQ(p0->lastRef.ID, "k1");
  EXPECT_TRUE(d.Decrypt(bg(), s, base::ToBytes("ct")));  // the key stays selected
  // An unknown handle is refused when the operation starts, not at the decryption.
  EXPECT_FALSE(d.DecryptInitByHandle(s, CKM_RSA_PKCS, 999));
}

TEST_F(DriverTest, SignInitOnAPublicKeyFailsAtSign) {
  p0->objects = {makeObject("k1", "ec", "P-256", true)};
  p0->signFn = [](base::ByteSpan, const keyring::SignOpts&) -> base::Result<base::Bytes> {
    return base::Fail(keyring::ErrUnsupported);
  };
  uint64_t s = open();
  // Starting with a certificate handle succeeds, because the class of the object is not judged at
  // this point. The refusal comes from the provider once Sign calls it.
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_ECDSA, findOne(s, "ec", CKO_CERTIFICATE)));
  auto sig = d.Sign(bg(), s, base::Bytes(32));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().SameAs(keyring::ErrUnsupported));
  // A failed signature ends the operation just as a successful one does, so the error changes from
  // the provider's to the one for a missing operation.
  EXPECT_TRUE(d.Sign(bg(), s, base::Bytes(32)).error().SameAs(ErrKeyNotFound));  // the operation ended
  d.CloseSession(s);
  EXPECT_TRUE(d.Sign(bg(), s, base::Bytes(32)).error().SameAs(ErrKeyNotFound));
}

TEST_F(DriverTest, PSSSignaturesMustUseAHashLengthSalt) {
  crypto::PKeyPtr key = testing::GenerateKey("RSA");
  keyring::CryptokiObject o = makeObject("k1", "rsa", "");
  // The driver needs the real public key to examine the salt of the signature it gets back.
  o.PublicKey = crypto::PublicKey::FromEVP(key.get());
  p0->objects = {o};
  // Captured by reference, so the loop can change how the fake keyring salts between two
  // signatures.
  int saltLen = RSA_PSS_SALTLEN_DIGEST;
  p0->signFn = [&](base::ByteSpan digest, const keyring::SignOpts& opts) -> base::Result<base::Bytes> {
    const EVP_MD* md = crypto::HashMD(opts.HashFunc);
    crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(c.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(c.get(), md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), saltLen);
    size_t len = 256;
    base::Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
  };
  uint64_t s = open();
  uint64_t h = findOne(s, "rsa", CKO_PRIVATE_KEY);
  for (Mechanism m : {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS}) {
    ASSERT_TRUE(d.SignInitByHandle(s, m, h));
    saltLen = RSA_PSS_SALTLEN_DIGEST;
    auto ok = d.Sign(bg(), s, base::ToBytes("message"));
    EXPECT_THAT(ok, IsOk());
    // The largest salt still makes a valid PSS signature: with a 2048-bit key and SHA-256 it has
    // 222 bytes where 32 are expected. The driver must refuse it for its salt length alone.
    saltLen = RSA_PSS_SALTLEN_MAX;
    ASSERT_TRUE(d.SignInitByHandle(s, m, h));
    auto refused = d.Sign(bg(), s, base::ToBytes("message"));
    ASSERT_FALSE(refused) << m;
    EXPECT_NE(refused.error().Message().find("salt"), std::string::npos);
  }
}

TEST_F(DriverTest, PSSParametersAreCheckedAndApplied) {
  crypto::PKeyPtr key = testing::GenerateKey("RSA");  // 2048 bits: room for 256 - 32 - 2 = 222 salt bytes with SHA-256
  keyring::CryptokiObject o = makeObject("k1", "rsa", "");
  o.PublicKey = crypto::PublicKey::FromEVP(key.get());
  p0->objects = {o, makeObject("k2", "ec", "P-256")};
  std::optional<int> override;  // a keyring that salts as it likes
  p0->signFn = [&](base::ByteSpan digest, const keyring::SignOpts& opts) -> base::Result<base::Bytes> {
    const EVP_MD* md = crypto::HashMD(opts.HashFunc);
    crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(c.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(c.get(), md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md);
    // Without an override the fake obeys the salt length the driver asks for, so a correct request
    // passes the driver's check of the result.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), override ? *override : static_cast<int>(opts.SaltLength.value_or(0)));
    size_t len = 256;
    base::Bytes sig(len);
    if (EVP_PKEY_sign(c.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return base::Fail("sign");
    sig.resize(len);
    return sig;
  };
  uint64_t s = open();
  uint64_t h = findOne(s, "rsa", CKO_PRIVATE_KEY), ec = findOne(s, "ec", CKO_PRIVATE_KEY);
  using crypto::Hash;
  // Used twice: as the right input for raw PSS with SHA-384, and further down as input of the
  // wrong length for SHA-256.
  auto digest48 = *crypto::Digest(Hash::SHA384, base::AsBytes("m"));
  struct Case {
    std::string_view name;
    Mechanism m;
    std::optional<PSSParams> pss;
    base::Bytes data;
    Hash wantHash;            // None: refused at init
    uint32_t wantSalt = 0;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"hashed, no parameters: salt as long as the hash", CKM_SHA256_RSA_PKCS_PSS, std::nullopt,
            base::ToBytes("m"), Hash::SHA256, 32},
           {"hashed, the host's salt", CKM_SHA256_RSA_PKCS_PSS, PSSParams{Hash::SHA256, 20}, base::ToBytes("m"),
            Hash::SHA256, 20},
           {"hashed, no salt", CKM_SHA512_RSA_PKCS_PSS, PSSParams{Hash::SHA512, 0}, base::ToBytes("m"), Hash::SHA512,
            0},
           {"hashed, the largest salt", CKM_SHA256_RSA_PKCS_PSS, PSSParams{Hash::SHA256, 222}, base::ToBytes("m"),
            Hash::SHA256, 222},
           {"raw, the parameters' hash", CKM_RSA_PKCS_PSS, PSSParams{Hash::SHA384, 48}, digest48, Hash::SHA384, 48},
           {"hashed, another hash", CKM_SHA256_RSA_PKCS_PSS, PSSParams{Hash::SHA384, 48}, {}, Hash::None},
           {"a salt the key has no room for", CKM_SHA256_RSA_PKCS_PSS, PSSParams{Hash::SHA256, 223}, {}, Hash::None},
           {"raw, no hash", CKM_RSA_PKCS_PSS, PSSParams{Hash::None, 32}, {}, Hash::None},
           {"not a PSS mechanism", CKM_SHA256_RSA_PKCS, PSSParams{Hash::SHA256, 32}, {}, Hash::None},
       }) {
    SCOPED_TRACE(c.name);
    override.reset();
    // Signing and verification are started side by side on one session. Both succeed below, so
    // neither start cancels the other operation.
    auto init = d.SignInitByHandle(s, c.m, h, c.pss);
    auto vinit = d.VerifyInitByHandle(s, c.m, h, c.pss);
    // Bad parameters must be refused at the start, for signing and verification alike, with the
    // error for an invalid mechanism parameter.
    if (c.wantHash == Hash::None) {
      ASSERT_FALSE(init);
      EXPECT_THAT(init, StatusIs(ErrMechanismParamInvalid));
      ASSERT_FALSE(vinit);
      EXPECT_TRUE(vinit.error().Is(ErrMechanismParamInvalid));
      continue;
    }
    ASSERT_THAT(init, IsOk());
    ASSERT_THAT(vinit, IsOk());
    auto sig = d.Sign(bg(), s, c.data);
    ASSERT_THAT(sig, IsOk());
    EXPECT_EQ(p0->lastOpts.HashFunc, c.wantHash);
    EXPECT_EQ(p0->lastOpts.SaltLength, std::optional<uint32_t>(c.wantSalt));
    EXPECT_TRUE(d.Verify(bg(), s, c.data, *sig));
    EXPECT_EQ(p0->lastOpts.SaltLength, std::optional<uint32_t>(c.wantSalt));
    // A keyring that salts otherwise is refused.
    override = static_cast<int>(c.wantSalt == 0 ? 1 : c.wantSalt - 1);
    // The override is one byte off the wanted salt, such as 31 for 32. For a wanted salt of 0 it
    // is 1, because OpenSSL reads -1 as RSA_PSS_SALTLEN_DIGEST and not as a length.
    ASSERT_THAT(d.SignInitByHandle(s, c.m, h, c.pss), IsOk());
    auto other = d.Sign(bg(), s, c.data);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().Message().find("salt"), std::string::npos);
  }
  // CKM_RSA_PKCS_PSS takes a digest of its parameters' hash and nothing else.
  ASSERT_TRUE(d.SignInitByHandle(s, CKM_RSA_PKCS_PSS, h, PSSParams{Hash::SHA256, 32}));
  // The digest has 48 bytes, but the parameters name SHA-256 with 32. The start cannot know this,
  // so the error comes at Sign.
  auto wrongLen = d.Sign(bg(), s, digest48);
  ASSERT_FALSE(wrongLen);
  EXPECT_TRUE(wrongLen.error().Is(ErrDataLenRange));
  // The key type is judged first.
  auto onEC = d.SignInitByHandle(s, CKM_SHA256_RSA_PKCS_PSS, ec, PSSParams{Hash::SHA256, 32});
  // The parameters suit the mechanism, so the EC key is the sole reason for the refusal.
  ASSERT_FALSE(onEC);
  EXPECT_TRUE(onEC.error().Is(ErrKeyTypeInconsistent));
}

TEST_F(DriverTest, PSSIsOfferedOnlyWithAnRSAKeyPair) {
  p0->caps.SigningMechanisms = {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_ECDSA};
  // With nothing to decrypt, CKM_RSA_PKCS reports just signing and verification below.
  p0->caps.DecryptionMechanisms = {};
  p1->caps.DecryptionMechanisms = {};
  p0->objects = {makeObject("k1", "ec", "P-256"), makeObject("k2", "ed", "ED25519")};
  keyring::CryptokiObject rsaPublic = makeObject("k3", "rsa-pub", "RSA");
  // A lone public key cannot sign, so this RSA object must not bring PSS into the list.
  rsaPublic.Type = std::string(keyring::ObjectTypePublicKey);
  p0->objects.push_back(rsaPublic);
  EXPECT_EQ(d.GetMechanismList(0), (std::vector<Mechanism>{CKM_RSA_PKCS, CKM_ECDSA}));
  EXPECT_EQ(d.GetMechanismInfo(0, CKM_SHA256_RSA_PKCS_PSS).Flags, 0u);
  EXPECT_EQ(d.GetMechanismInfo(0, CKM_SHA256_RSA_PKCS_PSS).MaxKeySize, 0u);  // not offered: nothing to say
  EXPECT_EQ(d.GetMechanismInfo(0, CKM_RSA_PKCS).Flags, uint64_t{CKF_SIGN | CKF_VERIFY});

  // Adding a key pair is enough for PSS to appear in the next answer, so the driver looks at the
  // keyring again and does not hold on to the earlier result.
  p0->objects.push_back(makeObject("k4", "rsa", "RSA"));
  EXPECT_EQ(d.GetMechanismList(0),
            (std::vector<Mechanism>{CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_ECDSA}));
  EXPECT_EQ(d.GetMechanismInfo(0, CKM_SHA256_RSA_PKCS_PSS).Flags, uint64_t{CKF_SIGN | CKF_VERIFY});
  EXPECT_EQ(d.GetMechanismInfo(0, CKM_SHA1_RSA_PKCS_PSS).Flags, 0u);  // not offered at all

  // A keyring that cannot be listed offers no PSS; the other mechanisms stay.
  p0->listErr = base::Error("offline");
  EXPECT_EQ(d.GetMechanismList(0), (std::vector<Mechanism>{CKM_RSA_PKCS, CKM_ECDSA}));
  // A provider that offers no PSS is never listed for the mechanisms.
  int before = p1->lists;
  p1->caps.SigningMechanisms = {CKM_ECDSA};
  EXPECT_EQ(d.GetMechanismList(1), (std::vector<Mechanism>{CKM_ECDSA}));
  EXPECT_EQ(d.GetMechanismInfo(1, CKM_RSA_PKCS_PSS).Flags, 0u);
  // The counter is unchanged after both calls, so neither the list nor the query for a single
  // mechanism touched the keyring.
  EXPECT_EQ(p1->lists, before);
}

TEST_F(DriverTest, ConcurrentSignaturesRunWithoutTheLock) {
  p0->objects = {makeObject("k1", "ec", "P-256")};
  std::atomic<int> inside{0}, most{0};
  // Counts how many signatures are inside the provider at once and keeps the highest number in
  // most.
  p0->signFn = [&](base::ByteSpan, const keyring::SignOpts&) -> base::Result<base::Bytes> {
    int n = ++inside;
    int prev = most.load();
    // Raises most to n unless another thread has already stored as much. A failed exchange reloads
    // prev, so the loop ends as soon as prev is no longer below n.
    while (n > prev && !most.compare_exchange_weak(prev, n)) {
    }
    // Holds the call open long enough for the other threads to get in. If the driver kept its lock
    // while signing, they would pass one by one and most would stay at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    return base::ToBytes("sig");
  };
  std::vector<uint64_t> sessions;
  for (int i = 0; i < 4; ++i) {
    // An operation belongs to a session, so each thread gets a session of its own.
    uint64_t s = open();
    ASSERT_TRUE(d.SignInitByHandle(s, CKM_ECDSA, findOne(s, "ec", CKO_PRIVATE_KEY)));
    sessions.push_back(s);
  }
  std::vector<std::thread> ts;
  // The session number is captured by value because s changes with each pass of the loop.
  for (uint64_t s : sessions) ts.emplace_back([&, s] { EXPECT_TRUE(d.Sign(bg(), s, base::ToBytes("m"))); });
  // Meanwhile the driver answers other requests.
  EXPECT_EQ(d.GetSlotList().size(), 2u);
  // The threads use locals of this test by reference, so they must all end before it returns and
  // before most is read.
  for (auto& t : ts) t.join();
  // More than one is enough as proof; scheduling does not guarantee that all four overlap.
  EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace tolvane::drivers::pkcs11
