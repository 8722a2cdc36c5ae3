/*
 * Drives the folder-backed key provider through its public calls, against real files in temporary
 * directories. Small builders turn one selector or a few options into the structs the provider
 * takes, and two helpers wrap opening a folder and generating a key. A typical test generates
 * keys, keeps the returned ID, fingerprint or public key, then changes the folder behind the
 * provider's back or calls it again and compares. Opening the same folder a second time stands in
 * for a later process. Signatures are checked by the provider and, in several tests, by a separate
 * verifier or by OpenSSL directly, so that a mistake shared by signing and verifying still shows.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/file.h"
#include "keyring/file/file.h"
#include "keyring/file/keyfiles.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/trace.h"
#include "xverify/xverify.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::keyring::file {
namespace {

// Trace events go to a throw-away configuration home, not the user's.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::TempDir;

base::Context bg() { return base::Context::Background(); }
// Sets the ID and nothing else, so a lookup that succeeds through it cannot owe its result to a
// label or fingerprint. The two builders below do the same for their own field.
CryptokiObjectRef byID(std::string id) {
  CryptokiObjectRef r;
  r.ID = std::move(id);
  return r;
}
CryptokiObjectRef byLabel(std::string l) {
  CryptokiObjectRef r;
  r.Label = std::move(l);
  return r;
}
CryptokiObjectRef byFP(std::string f) {
  CryptokiObjectRef r;
  r.Fingerprint = std::move(f);
  return r;
}
// Salt length and context stay at their defaults; tests that need them set them on the result.
// With the default hash the data handed to Sign is the message itself, as Ed25519 takes it, rather
// than a digest.
SignOpts sopts(Mechanism m, crypto::Hash h = crypto::Hash::None) {
  SignOpts o;
  o.Mechanism = m;
  o.HashFunc = h;
  return o;
}
DecryptOpts dopts(Mechanism m) {
  DecryptOpts o;
  o.Mechanism = m;
  return o;
}
// The password is the one protecting the source file. It is separate from the keyring's password,
// which is fixed when the provider is opened.
ImportKeyOpts iopts(std::string label, std::string path, std::string pw = "") {
  ImportKeyOpts o;
  o.Label = std::move(label);
  o.FilePath = std::move(path);
  o.Password = std::move(pw);
  return o;
}

// A failure is recorded without ending the test, and null is returned, so a test that wants to
// stop cleanly asserts on the pointer first. Inside this namespace the name also hides the POSIX
// call, which has to be written with a leading :: here.
std::unique_ptr<Provider> open(const std::string& dir, const std::string& pw = "") {
  auto p = Provider::New(dir, pw);
  EXPECT_THAT(p, IsOk());
  return p ? std::move(*p) : nullptr;
}

// On failure the test is marked failed but goes on with a default object, whose ID and public key
// are those of no generated key; later failures in the same test may then just follow from the
// first.
CryptokiObject generate(Provider& p, std::string label, std::string kp) {
  GenerateKeyOpts o;
  o.Label = std::move(label);
  o.KeyParam = std::move(kp);
  o.Usage.Signing = true;
  auto obj = p.GenerateKey(bg(), o);
  EXPECT_THAT(obj, IsOk());
  return obj ? *obj : CryptokiObject{};
}

base::Bytes sha256(std::string_view s) { return *crypto::Digest(crypto::Hash::SHA256, base::AsBytes(s)); }

// Moves a file's modification time so a refresh sees a change even within one tick.
void touchLater(const std::string& path) {
  // The new time is counted from the file's own modification time and not from the clock, so
  // repeated calls keep moving it forward: two calls add ten seconds. Access time is written back
  // as it was. The assertions return from this helper only; the calling test carries on.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ts[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(FileProvider, NewCreatesFolderAndStartsEmpty) {
  TempDir dir;
  // The nested path makes New create a missing parent as well as the folder itself.
  std::string path = dir.File("a/b");
  auto p = open(path);
  ASSERT_TRUE(p);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field, leaving the owner-only
  // permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A key file being written (an atomic writer's temporary file) is not a key.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(path, ".k.pem.tmpA1b2C3"), "partial", 0600));
  auto list = p->ListObjects(bg());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // These two totals pin the advertised capabilities, so adding or removing a mechanism or
  // parameter set means changing them too.
  EXPECT_EQ(p->Capabilities().SigningMechanisms.size(), 15u);
  EXPECT_EQ(p->Capabilities().SupportedParameterSets.size(), 23u);
}

TEST(FileProvider, GenerateNamesFilesAndRefusesToReplace) {
  TempDir dir;
  auto p = open(dir.path());
  // The answer is the key as the folder holds it, as a later run lists it.
  auto a = generate(*p, "my key/1", "ECDSA P-256");
  // Both the space and the slash turn into underscores, so a label cannot point into another
  // folder. The label in the answer is the stored name without its extension, and the ID is
  // "file:" plus the full file name.
  EXPECT_EQ(a.Label, "my_key_1");
  EXPECT_EQ(a.ID, "file:my_key_1.p12");
  EXPECT_TRUE(a.Certificate);
  EXPECT_TRUE(base::PathExists(dir.File("my_key_1.p12")));
  // The same label is accepted here because this key type is stored as PEM: my_key_1.pem does not
  // collide with my_key_1.p12. What must be unique is the file name, not the label.
  auto b = generate(*p, "my key/1", "SLH-DSA-SHA2-128f");
  EXPECT_EQ(b.ID, "file:my_key_1.pem");
  EXPECT_TRUE(base::PathExists(dir.File("my_key_1.pem")));
  // With no label to build a name from, the provider makes up a numbered one.
  auto c = generate(*p, "", "ed25519");
  EXPECT_EQ(c.ID, "file:key-1.p12");
  EXPECT_EQ(c.Label, "key-1");
  EXPECT_TRUE(base::PathExists(dir.File("key-1.p12")));
  for (auto name : {"my_key_1.p12", "my_key_1.pem", "key-1.p12"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // The same name again would destroy the first key.
  auto before = base::ReadFile(dir.File("my_key_1.p12"));
  // The file's bytes were read before this attempt and are compared after it, which shows that the
  // refused call neither truncated nor rewrote the existing key.
  GenerateKeyOpts o;
  o.Label = "my key/1";
  o.KeyParam = "ECDSA P-256";
  auto again = p->GenerateKey(bg(), o);
  ASSERT_FALSE(again);
  EXPECT_THAT(again, StatusIs(::testing::_, ::testing::StartsWith("file: generateKey: ")));
  EXPECT_TRUE(again.error().Is(base::ErrExist));
  EXPECT_EQ(*base::ReadFile(dir.File("my_key_1.p12")), *before);

  // Parameter names must match exactly: "rsa 2048" differs from the accepted "RSA 2048" in case
  // alone. The options still carry the label that is already taken, yet the answer is
  // ErrUnsupported, so the key type is judged even when the name would clash.
  for (std::string kp : {"ECDSA P-256k1", "rsa 2048"}) {
    o.KeyParam = kp;
    auto bad = p->GenerateKey(bg(), o);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrUnsupported));
    EXPECT_NE(bad.error().Message().find("\"" + kp + "\""), std::string::npos);
  }
}

TEST(FileProvider, ReopenKeepsNameOrderAndReadsCertificates) {
  TempDir dir;
  {
    // The inner scope destroys this provider before the folder is opened again, so the later
    // lookups depend on what was written to disk.
    auto p = open(dir.path(), "pw");
    generate(*p, "b", "ECDSA P-256");
    generate(*p, "a", "ed25519");
    generate(*p, "c", "Brainpool P-256r1");
  }
  ASSERT_TRUE(base::WriteFile(dir.File("notes.txt"), "hello"));
  // A second pass shows that opening and listing leave the folder as they found it. The text file
  // written above is not counted: three keys are listed, not four.
  for (int run = 0; run < 2; ++run) {
    auto p = open(dir.path(), "pw");
    auto a = p->GetObject(bg(), byID("file:a.p12"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Label, "a");
    EXPECT_EQ(a->KeyParam, "ed25519");
    EXPECT_TRUE(a->Certificate);  // the self-signed one in the PKCS#12 file
    auto c = p->GetObject(bg(), byLabel("c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ID, "file:c.pem");
    EXPECT_FALSE(c->Certificate);
    EXPECT_TRUE(c->Usage.Derivation);
    EXPECT_EQ(p->ListObjects(bg())->size(), 3u);
  }
  // Another password: nothing loads from the PKCS#12 files.
  auto other = open(dir.path(), "nope");
  // The one key left is c.pem, which loads under either password. A wrong password does not make
  // opening the folder fail; it just leaves the PKCS#12 keys out of the listing.
  EXPECT_EQ(other->ListObjects(bg())->size(), 1u);
}

TEST(FileProvider, FollowsFileChanges) {
  TempDir dir;
  auto p = open(dir.path());
  auto k = generate(*p, "k", "ECDSA P-256");
  std::string path = dir.File("k.p12");

  // Replaced by another key: same ID, new fingerprint.
  {
    // A second folder is needed because the first would refuse another "k". There the same label
    // gives the same file name, so the rename lands exactly on the first key's path.
    TempDir other;
    auto q = open(other.path());
    generate(*q, "k", "ECDSA P-384");
    ASSERT_TRUE(base::Rename(other.File("k.p12"), path));
    touchLater(path);
  }
  // The provider was not told of the change: the lookup itself has to notice the new file under
  // the old ID.
  auto replaced = p->GetObject(bg(), byID(k.ID));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->Fingerprint, k.Fingerprint);
  EXPECT_EQ(replaced->KeyParam, "ECDSA P-384");

  // A changed file that no longer decodes drops the key.
  ASSERT_TRUE(base::WriteFile(path, "garbage", 0600));
  auto broken = p->GetObject(bg(), byID(k.ID));
  ASSERT_FALSE(broken);
  // The file still exists at this point, but a caller sees the same answer as for a key that was
  // never there, and not the key loaded earlier.
  EXPECT_EQ(broken.error().Message(), "file: resolve: key not found");

  // A file removed from outside is gone at the next lookup.
  auto e = generate(*p, "e", "ed25519");
  ASSERT_EQ(::unlink(dir.File("e.p12").c_str()), 0);
  auto gone = p->GetObject(bg(), byID(e.ID));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrKeyNotFound));

  // An ID that does not exist is not found, whatever the label says.
  auto f = generate(*p, "f", "ed25519");
  // The lambda fills in both fields, with a label that does exist, so falling back from the ID to
  // the label would make this call succeed.
  EXPECT_FALSE(p->GetObject(bg(), [] { auto r = byID("file-99"); r.Label = "f"; return r; }()));
  EXPECT_TRUE(p->GetObject(bg(), byFP(f.Fingerprint)));
}

// An identifier names the key file it was handed out for, in every process and
// whatever else the folder gains or loses; numbered identifiers of older
// versions are refused, never matched to a key.
TEST(FileProvider, IdentifiersFollowTheFileNotTheLoadOrder) {
  TempDir dir;
  std::string zetaID, zetaFP, alphaID, alphaFP;
  {
    auto p = open(dir.path());
    // Zeta is made before alpha, so creation order and name order disagree. An identifier taken
    // from a position in either list could point at the other key after reopening.
    auto zeta = generate(*p, "zeta", "ed25519");
    auto alpha = generate(*p, "alpha", "ed25519");
    zetaID = zeta.ID, zetaFP = zeta.Fingerprint;
    alphaID = alpha.ID, alphaFP = alpha.Fingerprint;
    EXPECT_NE(zetaID, alphaID);
  }
  auto p = open(dir.path());
  auto a = p->GetObject(bg(), byID(alphaID));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Fingerprint, alphaFP);
  // The folder gains a file that sorts before the others and then loses alpha, which would shift
  // any numbering. Zeta's ID must still lead to zeta's fingerprint.
  ASSERT_TRUE(base::WriteFile(dir.File("0000.pem"), *base::ReadFile(dir.File("alpha.p12")), 0600));
  ASSERT_TRUE(p->DeleteObject(bg(), byID(alphaID)));
  auto z = p->GetObject(bg(), byID(zetaID));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Fingerprint, zetaFP);
  EXPECT_TRUE(base::PathExists(dir.File("zeta.p12")));

  // These differ from current IDs by a hyphen in place of the colon. DeleteObject refuses them as
  // well, since matching one to the wrong key there would destroy that key's file.
  for (std::string old : {"file-1", "file-2"}) {
    auto r = p->GetObject(bg(), byID(old));
    ASSERT_FALSE(r) << old;
    EXPECT_TRUE(r.error().Is(ErrKeyNotFound)) << old;
    EXPECT_THAT(r, StatusIs(::testing::_, ::testing::HasSubstr("numbering of older versions")));
    EXPECT_FALSE(p->DeleteObject(bg(), byID(old)));
  }
  // Zeta is the one key left: alpha was deleted, and 0000.pem holds PKCS#12 bytes under a PEM name
  // and is not listed.
  EXPECT_EQ(p->ListObjects(bg())->size(), 1u);
}

// A key named by label or ID is found from its own file; a fingerprint is not
// a name (a listing finds it), and a named file that does not load is found as
// a problem.
TEST(FileProvider, ObjectsNamedByLabelOrID) {
  TempDir dir;
  std::string alphaFP;
  {
    auto p = open(dir.path());
    alphaFP = generate(*p, "alpha", "ed25519").Fingerprint;
    (void)generate(*p, "beta", "ed25519");
  }
  ASSERT_TRUE(base::WriteFile(dir.File("gamma.p12"), "not a PKCS#12 file", 0600));
  auto p = open(dir.path());
  // Both accepted spellings must lead to the same single key, compared by fingerprint and not just
  // by count.
  for (std::string name : {"alpha", "file:alpha.p12"}) {
    std::vector<CryptokiObject> named = p->ObjectsNamed(name);
    ASSERT_EQ(named.size(), 1u) << name;
    EXPECT_EQ(named[0].ID, "file:alpha.p12") << name;
    EXPECT_EQ(named[0].Fingerprint, alphaFP) << name;
  }
  // The file name is no name of the key (only its problem is found by it).
  EXPECT_TRUE(p->ObjectsNamed("alpha.p12").empty());
  EXPECT_TRUE(p->ObjectsNamed(alphaFP).empty());
  EXPECT_TRUE(p->ObjectsNamed("gamma").empty());
  // ObjectsNamed gave an empty answer for the same name, so a caller needs this second question to
  // tell a file that fails to load from a name that does not exist.
  auto problem = p->ProblemOf("gamma");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Path, dir.File("gamma.p12"));
  auto all = p->ListObjects(bg());
  ASSERT_TRUE(all);
  // The unreadable file is reported among the problems and does not stop the two good keys from
  // being listed.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(p->LoadProblems().size(), 1u);
}

TEST(FileProvider, LabelOfAFileWithOnlyAnExtension) {
  TempDir src;
  auto q = open(src.path());
  generate(*q, "x", "ed25519");
  TempDir dir;
  // The label is the file name less its extension, which here leaves nothing. std::filesystem
  // would take ".p12" as a stem with no extension, so deriving the label from a path's stem would
  // give a different result. A leading dot alone does not exclude a file from loading.
  ASSERT_TRUE(base::WriteFile(dir.File(".p12"), *base::ReadFile(src.File("x.p12"))));
  auto p = open(dir.path());
  auto list = p->ListObjects(bg());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "");
}

TEST(FileProvider, SignAndVerify) {
  TempDir dir;
  auto p = open(dir.path());
  auto ec = generate(*p, "ec", "ECDSA P-256");
  auto ed = generate(*p, "ed", "ed25519");
  auto rsa = generate(*p, "rsa", "RSA 2048");
  base::Bytes digest = sha256("data");

  SignOpts ecOpts = sopts(CKM_ECDSA_SHA256, crypto::Hash::SHA256);
  auto s1 = p->Sign(bg(), byID(ec.ID), digest, ecOpts);
  auto s2 = p->Sign(bg(), byID(ec.ID), digest, ecOpts);
  ASSERT_TRUE(s1 && s2);
  // ECDSA draws a fresh nonce for each signature, so equal signatures over one digest would mean a
  // repeated nonce. Ed25519 is deterministic, hence the opposite expectation further down.
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(p->Verify(bg(), byID(ec.ID), digest, *s1, ecOpts));
  EXPECT_TRUE(p->Verify(bg(), byID(ec.ID), digest, *s2, ecOpts));

  SignOpts edOpts = sopts(CKM_EDDSA);
  auto e1 = p->Sign(bg(), byID(ed.ID), base::AsBytes("msg"), edOpts);
  auto e2 = p->Sign(bg(), byID(ed.ID), base::AsBytes("msg"), edOpts);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(*e1, *e2);

  // The mechanism's hash is not used: SHA384 mechanism, SHA-256 digest.
  SignOpts rsaOpts = sopts(CKM_SHA384_RSA_PKCS, crypto::Hash::SHA256);
  auto r = p->Sign(bg(), byID(rsa.ID), digest, rsaOpts);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(xverify::Verify(rsa.PublicKey, CKM_RSA_PKCS, crypto::Hash::SHA256, digest, *r));

  SignOpts pss = sopts(CKM_SHA256_RSA_PKCS_PSS, crypto::Hash::SHA256);
  auto ps = p->Sign(bg(), byID(rsa.ID), digest, pss);
  ASSERT_TRUE(ps);
  EXPECT_TRUE(p->Verify(bg(), byID(rsa.ID), digest, *ps, pss));
  EXPECT_TRUE(xverify::Verify(rsa.PublicKey, CKM_RSA_PKCS_PSS, crypto::Hash::SHA256, digest, *ps));
  // No hash is named here. PSS needs one for its encoding and mask generation, and the provider
  // refuses rather than taking one from elsewhere.
  EXPECT_FALSE(p->Sign(bg(), byID(rsa.ID), digest, sopts(CKM_RSA_PKCS_PSS)));

  // Bad signatures of every kind are ErrInvalidSignature, RSA included.
  base::Bytes bad = *r;
  // Flipping a single bit keeps the length right, so the RSA cases fail in the signature check
  // itself and not on size.
  bad[10] ^= 1;
  // The four cases are a damaged PKCS#1 signature, the same bytes checked as PSS, an RSA signature
  // given to an ECDSA key, and 256 bytes given to Ed25519, whose signatures have 64. Malformed and
  // merely wrong signatures must give the same error code.
  for (auto [id, sig, opts] : std::initializer_list<std::tuple<std::string, base::Bytes, SignOpts>>{
           {rsa.ID, bad, rsaOpts}, {rsa.ID, bad, pss}, {ec.ID, *r, ecOpts}, {ed.ID, bad, edOpts}}) {
    // Ed25519 signed the message, while the other keys signed its digest, so each is verified
    // against what it was given.
    auto st = p->Verify(bg(), byID(id), id == ed.ID ? base::AsBytes("msg") : base::ByteSpan(digest), sig, opts);
    ASSERT_FALSE(st) << id;
    EXPECT_THAT(st, StatusIs(ErrInvalidSignature)) << id;
    EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("file: verify: ")));
  }
}

// The salt of an RSA-PSS signature, read back by trying every length the key has room for.
std::optional<int> pssSaltOf(const crypto::PublicKey& pub, crypto::Hash h, base::ByteSpan digest,
                             base::ByteSpan sig) {
  // A salt length set explicitly makes OpenSSL accept that length alone, so the first length that
  // verifies is the one used. Each try gets a fresh context. The upper bound is the modulus size
  // of the 2048-bit keys used here, more than any salt can fill.
  for (int salt = 0; salt <= 256; ++salt) {
    crypto::PKeyCtxPtr c(EVP_PKEY_CTX_new(pub.evp(), nullptr));
    const EVP_MD* md = crypto::HashMD(h);
    // Order matters: the operation is initialised first, and the PSS padding has to be chosen
    // before OpenSSL accepts a salt length.
    if (EVP_PKEY_verify_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(c.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), salt) == 1 &&
        EVP_PKEY_verify(c.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1) {
      return salt;
    }
  }
  // Failed tries can leave entries in OpenSSL's per-thread error queue, where a later call could
  // take them for its own.
  crypto::ClearOpenSSLErrors();
  return std::nullopt;
}

// ECDSA signing contexts are kept by the key between signatures: signatures
// made on many threads at once each verify, and each is new.
TEST(FileProvider, ECDSASignaturesMadeAtOnceEachVerify) {
  TempDir dir;
  auto p = open(dir.path());
  auto ec = generate(*p, "ec", "ECDSA P-256");
  base::Bytes digest = sha256("data");
  SignOpts opts = sopts(CKM_ECDSA_SHA256, crypto::Hash::SHA256);
  // One list per thread, all created before any thread starts. Each thread appends to its own list
  // and the outer vector never grows meanwhile, so no lock is needed.
  std::vector<std::vector<base::Bytes>> sigs(24);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sigs.size(); ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running; the rest is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (auto s = p->Sign(bg(), byID(ec.ID), digest, opts)) sigs[t].push_back(std::move(*s));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<base::Bytes> seen;
  for (const auto& list : sigs) {
    // A failed Sign is simply not stored, so it shows up here as a short list.
    ASSERT_EQ(list.size(), 20u);
    for (const auto& s : list) {
      EXPECT_TRUE(xverify::Verify(ec.PublicKey, CKM_ECDSA, crypto::Hash::SHA256, digest, s));
      // The set spans all threads, so the 480 signatures must differ from one another and not just
      // within one thread.
      EXPECT_TRUE(seen.insert(s).second);
    }
  }
}

TEST(FileProvider, RSAPSSUsesTheSaltAskedFor) {
  TempDir dir;
  auto p = open(dir.path());
  auto rsa = generate(*p, "rsa", "RSA 2048");
  struct Case {
    crypto::Hash h;
    // Unset and zero are different requests: unset gives the largest salt that fits, zero gives a
    // signature with no salt.
    std::optional<uint32_t> salt;
    int want;
  };
  // The largest salt is the 256-byte modulus less the hash and two bytes of encoding: 256 - 32 - 2
  // = 222 for SHA-256. The last case asks for that same limit by name.
  for (const Case& c : std::initializer_list<Case>{
           {crypto::Hash::SHA256, std::nullopt, 256 - 32 - 2},  // none asked: the largest
           {crypto::Hash::SHA256, 32, 32},
           {crypto::Hash::SHA384, 48, 48},
           {crypto::Hash::SHA512, 0, 0},
           {crypto::Hash::SHA256, 222, 222},
       }) {
    base::Bytes digest = *crypto::Digest(c.h, base::AsBytes("data"));
    SignOpts o = sopts(CKM_RSA_PKCS_PSS, c.h);
    o.SaltLength = c.salt;
    auto sig = p->Sign(bg(), byID(rsa.ID), digest, o);
    ASSERT_THAT(sig, IsOk()) << c.want;
    EXPECT_EQ(pssSaltOf(rsa.PublicKey, c.h, digest, *sig), std::optional<int>(c.want));
    EXPECT_TRUE(p->Verify(bg(), byID(rsa.ID), digest, *sig, o)) << c.want;
    // Verification with a salt named accepts that salt only.
    SignOpts other = o;
    // One less than the real length, for example 221 for 222. Zero takes 1 instead, since
    // subtracting would leave the valid range.
    other.SaltLength = static_cast<uint32_t>(c.want == 0 ? 1 : c.want - 1);
    auto st = p->Verify(bg(), byID(rsa.ID), digest, *sig, other);
    ASSERT_FALSE(st) << c.want;
    EXPECT_THAT(st, StatusIs(ErrInvalidSignature));
  }
  base::Bytes digest = sha256("data");
  // 223 is one byte past the limit. The other two become negative if narrowed to int, 0xFFFFFFFF
  // becoming -1, which OpenSSL reads as a special request for a digest-sized salt; they must be
  // refused before that can happen.
  for (uint32_t tooLong : {223u, 0x80000000u, 0xFFFFFFFFu}) {
    SignOpts o = sopts(CKM_SHA256_RSA_PKCS_PSS, crypto::Hash::SHA256);
    o.SaltLength = tooLong;
    EXPECT_FALSE(p->Sign(bg(), byID(rsa.ID), digest, o)) << tooLong;
    EXPECT_FALSE(p->Verify(bg(), byID(rsa.ID), digest, base::Bytes(256, 1), o)) << tooLong;
  }
}

TEST(FileProvider, PostQuantumContextIsHonoured) {
  TempDir dir;
  auto p = open(dir.path());
  for (std::string kp : {"ML-DSA44", "SLH-DSA-SHA2-128f"}) {
    auto k = generate(*p, kp, kp);
    base::Bytes msg = base::ToBytes("message");
    // The two option sets differ in the context alone and name no mechanism or hash, so a failed
    // check between them can only come from the context.
    SignOpts plain;
    SignOpts ctx;
    ctx.Context = base::ToBytes("ctx");
    auto s = p->Sign(bg(), byID(k.ID), msg, plain);
    ASSERT_TRUE(s) << kp;
    EXPECT_TRUE(p->Verify(bg(), byID(k.ID), msg, *s, plain)) << kp;
    auto bad = p->Verify(bg(), byID(k.ID), msg, *s, ctx);
    ASSERT_FALSE(bad) << kp;
    EXPECT_TRUE(bad.error().Is(ErrInvalidSignature));
    auto sc = p->Sign(bg(), byID(k.ID), msg, ctx);
    ASSERT_TRUE(sc);
    EXPECT_TRUE(p->Verify(bg(), byID(k.ID), msg, *sc, ctx)) << kp;
    // Both directions are checked: a context must not be accepted on a signature made without one,
    // nor left out when the signature has one.
    EXPECT_FALSE(p->Verify(bg(), byID(k.ID), msg, *sc, plain)) << kp;
  }
}

TEST(FileProvider, Decrypt) {
  TempDir dir;
  auto p = open(dir.path());
  auto rsa = generate(*p, "rsa", "RSA 2048");
  EVP_PKEY* pub = rsa.PublicKey.evp();
  // Encrypts with OpenSSL and the public key alone, independently of the provider. OAEP uses
  // SHA-256 for both the label hash and the mask; the decrypt options name no hash, so the
  // provider's default has to agree with this.
  auto encrypt = [&](int padding, base::ByteSpan pt) {
    crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    }
    // On the way in this is the room in the buffer, on the way out the number of bytes written,
    // hence the resize afterwards.
    size_t len = 256;
    base::Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, pt.data(), pt.size()), 1);
    out.resize(len);
    return out;
  };
  base::Bytes secret = base::ToBytes("secret");
  auto oaep = p->Decrypt(bg(), byID(rsa.ID), encrypt(RSA_PKCS1_OAEP_PADDING, secret), dopts(CKM_RSA_PKCS_OAEP));
  ASSERT_THAT(oaep, IsOk());
  EXPECT_EQ(*oaep, secret);
  auto v15 = p->Decrypt(bg(), byID(rsa.ID), encrypt(RSA_PKCS1_PADDING, secret), dopts(CKM_RSA_PKCS));
  ASSERT_TRUE(v15);
  EXPECT_EQ(*v15, secret);
  // Raw RSA of a small number: the full modulus length with leading zeros.
  base::Bytes small(256, 0);
  // The block is one big-endian number, here 2. Unpadded RSA needs input exactly as long as the
  // modulus and numerically below it, which the leading zeros ensure. Dropping those zeros from
  // the result would fail the comparison.
  small[255] = 2;
  auto raw = p->Decrypt(bg(), byID(rsa.ID), encrypt(RSA_NO_PADDING, small), dopts(CKM_RSA_X_509));
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(*raw, small);

  auto ed = generate(*p, "ed", "ed25519");
  // The input is not a ciphertext at all; the key type is what the error reports.
  auto refused = p->Decrypt(bg(), byID(ed.ID), secret, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file: decrypt: unsupported operation: only RSA keys support decryption");
}

TEST(FileProvider, DeriveKey) {
  TempDir dir;
  auto p = open(dir.path());
  auto a = generate(*p, "a", "ECDSA P-256");
  auto b = generate(*p, "b", "ECDSA P-256");
  auto c = generate(*p, "c", "ECDSA P-384");
  auto bp = generate(*p, "bp", "Brainpool P-256r1");
  auto ab = p->DeriveKey(bg(), byID(a.ID), b.PublicKey, {});
  auto ba = p->DeriveKey(bg(), byID(b.ID), a.PublicKey, {});
  ASSERT_TRUE(ab && ba);
  // The shared secret is the x coordinate of a P-256 point, 32 bytes, and both sides must arrive
  // at the same one.
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  EXPECT_FALSE(p->DeriveKey(bg(), byID(a.ID), c.PublicKey, {}));
  // Here both keys are on the same curve, unlike the P-256 and P-384 pair above, so the refusal
  // concerns Brainpool itself and not a mismatch.
  EXPECT_FALSE(p->DeriveKey(bg(), byID(bp.ID), bp.PublicKey, {}));
  auto ed = generate(*p, "ed", "ed25519");
  auto refused = p->DeriveKey(bg(), byID(ed.ID), a.PublicKey, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsupported));
}

TEST(FileProvider, PublicKeyAlone) {
  TempDir dir;
  auto p = open(dir.path());
  auto k = generate(*p, "k", "ECDSA P-256");
  auto imp = p->ImportPublicKey(bg(), k.PublicKey, "pub");
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->Type, "publickey");
  EXPECT_TRUE(imp->Imported);
  EXPECT_EQ(imp->KeyParam, "ECDSA P-256");
  // A yes here does not promise that the export succeeds: GPGPublicKey needs a key that can sign,
  // and this entry has no private half.
  EXPECT_TRUE(p->GPGAvailable(byID(imp->ID)));
  auto gpg = p->GPGPublicKey(bg(), byID(imp->ID));
  ASSERT_FALSE(gpg);
  EXPECT_EQ(gpg.error().Message(), "file: gpgPublicKey: key is not a signer");
  base::Bytes digest = sha256("x");
  auto sig = p->Sign(bg(), byID(k.ID), digest, sopts(0, crypto::Hash::SHA256));
  ASSERT_TRUE(sig);
  // The signature comes from the private key, and the imported public half verifies it with no
  // mechanism or hash named. Signing through the same entry must fail.
  EXPECT_TRUE(p->Verify(bg(), byID(imp->ID), digest, *sig, {}));
  EXPECT_FALSE(p->Sign(bg(), byID(imp->ID), digest, {}));
  EXPECT_FALSE(p->ImportPublicKey(bg(), crypto::PublicKey{}, "none"));
  ASSERT_TRUE(p->GPGPublicKey(bg(), byID(k.ID)));
  // The generated key's file carries its self-signed certificate; the public
  // key imported alone has none.
  EXPECT_TRUE(p->CertificatePresent(byID(k.ID)));
  EXPECT_FALSE(p->CertificatePresent(byID(imp->ID)));
  EXPECT_FALSE(p->CertificateChainDER(bg(), byID(imp->ID)));
}

TEST(FileProvider, ImportKey) {
  TempDir src;
  auto q = open(src.path(), "pw");
  generate(*q, "orig", "ECDSA P-256");
  generate(*q, "slh", "SLH-DSA-SHA2-128f");
  // Without an extension the import has to recognise the key from the file's contents.
  ASSERT_TRUE(base::Rename(src.File("slh.pem"), src.File("noext")));

  TempDir dir;
  auto p = open(dir.path(), "pw");
  // No password is given: the source file was written under the same one this keyring uses, so it
  // opens as it is.
  auto a = p->ImportKey(bg(), iopts("Release Key", src.File("orig.p12")));
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(a->Imported);
  EXPECT_EQ(a->Label, "Release_Key");
  EXPECT_TRUE(base::PathExists(dir.File("Release_Key.p12")));
  // The flag describes the import call's own answer. Looked up afterwards, the key is one more
  // file in the folder and is not marked.
  EXPECT_FALSE(p->GetObject(bg(), byID(a->ID))->Imported);

  auto b = p->ImportKey(bg(), iopts("bare", src.File("noext")));
  ASSERT_THAT(b, IsOk());
  // A source file with no extension is stored without one, so the label becomes the whole file
  // name.
  EXPECT_TRUE(base::PathExists(dir.File("bare")));

  // Never over an existing file.
  auto again = p->ImportKey(bg(), iopts("Release Key", src.File("orig.p12")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrExist));

  // A PKCS#12 file under its own password is stored again under the
  // keyring's, so the keyring loads it in every later run.
  TempDir dir2;
  auto p2 = open(dir2.path(), "other");
  // The empty label makes the provider take the source file's name, giving orig.p12. The password
  // given opens the source; the stored copy is then under "other", as the reopening below shows.
  auto moved = p2->ImportKey(bg(), iopts("", src.File("orig.p12"), "pw"));
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->ID, "file:orig.p12");
  EXPECT_TRUE(moved->Certificate);
  {
    auto reopened = open(dir2.path(), "other");
    auto again2 = reopened->GetObject(bg(), byID("file:orig.p12"));
    ASSERT_THAT(again2, IsOk());
    EXPECT_EQ(again2->Fingerprint, moved->Fingerprint);
    EXPECT_TRUE(again2->Certificate);
  }
  // The same source without its password is tried in a keyring whose own password does not open
  // it, so the import fails at decoding.
  auto unreadable = p2->ImportKey(bg(), iopts("again", src.File("orig.p12")));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("file: importKey: pkcs12 decode: "));
}

TEST(FileProvider, DeleteObject) {
  TempDir dir;
  auto p = open(dir.path());
  auto k = generate(*p, "k", "ed25519");
  // Deleting by label removes the file itself. A second delete, by the ID handed out earlier,
  // reports the key as not found instead of succeeding quietly.
  ASSERT_TRUE(p->DeleteObject(bg(), byLabel("k")));
  EXPECT_FALSE(base::PathExists(dir.File("k.p12")));
  auto again = p->DeleteObject(bg(), byID(k.ID));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyNotFound));
}

TEST(FileProvider, ConcurrentUseWhileFilesChange) {
  TempDir dir;
  auto p = open(dir.path());
  auto k = generate(*p, "k", "ECDSA P-256");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  base::Bytes digest = sha256("x");
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Readers run until all the changes below are done. They count failures in an atomic, and
      // the total is judged once they have been joined.
      while (!stop) {
        auto list = p->ListObjects(bg());
        std::set<std::string> ids;
        for (const auto& o : *list) {
          if (!ids.insert(o.ID).second) ++failures;  // listed twice
        }
        if (!p->Sign(bg(), byID(k.ID), digest, sopts(0, crypto::Hash::SHA256))) ++failures;
      }
    });
  }
  // Each step adds a file and moves the signing key's time on by five seconds, so the listing
  // grows and k looks changed while other threads are using it. No Sign may fail in between.
  for (int i = 0; i < 10; ++i) {
    generate(*p, "n" + std::to_string(i), "ed25519");
    touchLater(dir.File("k.p12"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The original key and the ten added ones.
  EXPECT_EQ(p->ListObjects(bg())->size(), 11u);
}

// A Sign serves the key its file holds now: a file removed, renamed over or
// rewritten in place between two Signs is noticed, both right after the file
// was written (when its time stamps cannot tell) and once they can.
TEST(FileProvider, SignNeverUsesARemovedOrReplacedKey) {
  TempDir dir, other;
  auto p = open(dir.path());
  auto q = open(other.path());
  const base::ByteSpan msg = base::AsBytes("m");
  const SignOpts ed = sopts(CKM_EDDSA);
  // The ID stays the same when a file is replaced, so the signature is checked against a given
  // public key to tell which private key made it. A failed Sign also gives false, which is why the
  // checks below expect true for the new key before expecting false for the old.
  auto signsAs = [&](const std::string& id, const crypto::PublicKey& pub) {
    auto sig = p->Sign(bg(), byID(id), msg, ed);
    return sig && xverify::Verify(pub, CKM_EDDSA, crypto::Hash::None, msg, *sig);
  };
  // Truncates and refills the existing file, so its inode stays the same, whereas a rename brings
  // in a new one. There is no O_CREAT, so a wrong path fails instead of creating a file.
  auto rewrite = [](const std::string& path, const std::string& from) {
    auto data = base::ReadFileLimited(from, 1 << 20);
    ASSERT_TRUE(data);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data->data(), data->size()), static_cast<ssize_t>(data->size()));
    ::close(fd);
  };

  // Round 0 makes its changes right after the files are written; round 1 waits first, so that the
  // time stamps have settled. The number in the names keeps the second round's keys from colliding
  // with the first's.
  for (int round = 0; round < 2; ++round) {
    const std::string n = std::to_string(round);
    auto k = generate(*p, "k" + n, "ed25519");
    auto gone = generate(*p, "gone" + n, "ed25519");
    auto moved = generate(*q, "k" + n, "ed25519");
    auto inPlace = generate(*q, "j" + n, "ed25519");
    if (round == 1) {
      // Past the window in which a change may keep the time stamps.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    // Signing once before the change matters: the provider has then already used both keys, and a
    // stale copy would be caught below.
    ASSERT_TRUE(signsAs(k.ID, k.PublicKey));
    ASSERT_TRUE(signsAs(gone.ID, gone.PublicKey));

    ASSERT_EQ(::unlink(dir.File("gone" + n + ".p12").c_str()), 0);
    auto sig = p->Sign(bg(), byID(gone.ID), msg, ed);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(sig.error().Is(ErrKeyNotFound));

    ASSERT_TRUE(base::Rename(other.File("k" + n + ".p12"), dir.File("k" + n + ".p12")));
    EXPECT_TRUE(signsAs(k.ID, moved.PublicKey));
    EXPECT_FALSE(signsAs(k.ID, k.PublicKey));
    // The renamed file is new to the provider, so it too is left to age and is signed with once
    // before the in-place rewrite is tried.
    if (round == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      ASSERT_TRUE(signsAs(k.ID, moved.PublicKey));
    }

    rewrite(dir.File("k" + n + ".p12"), other.File("j" + n + ".p12"));
    EXPECT_TRUE(signsAs(k.ID, inPlace.PublicKey));
    EXPECT_FALSE(signsAs(k.ID, moved.PublicKey));
  }
}

TEST(FileProvider, SignIsTraced) {
  TempDir dir;
  auto p = open(dir.path());
  auto k = generate(*p, "traced key", "ed25519");
  ASSERT_TRUE(p->Sign(bg(), byID(k.ID), base::AsBytes("m"), sopts(CKM_EDDSA)));
  auto entries = trace::Read(0, {"keyring"});
  ASSERT_THAT(entries, IsOk());
  // Without this flag the test would pass when no entry matched. Op and key are both compared
  // because other tests in the same process write to the same trace.
  bool found = false;
  for (const auto& e : *entries) {
    if (e.Op != "file:sign" || e.Args.value("key", "") != "traced_key") continue;
    found = true;
    // An Ed25519 signature is 64 bytes. The default of 0 makes a missing field fail too.
    EXPECT_EQ(e.Result.value("sigLen", 0), 64);
    EXPECT_TRUE(e.Error.empty());
  }
  EXPECT_TRUE(found);
}

// The whole test key set: every kind signs, and the signature verifies with the
// independent verifier.
TEST(PopulateTestKeys, EveryKindSignsAndVerifies) {
  TempDir dir;
  ASSERT_TRUE(PopulateTestKeys(dir.path(), "pw"));
  int p12 = 0, pem = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    p12 += e.path().extension() == ".p12";
    pem += e.path().extension() == ".pem";
  }
  EXPECT_EQ(p12, 10);
  EXPECT_EQ(pem, 9);  // eight keys and ca.pem
  auto p = open(dir.path(), "pw");
  auto list = p->ListObjects(bg());
  // Ten PKCS#12 files and eight PEM keys make 18; ca.pem lies in the same folder but is not listed
  // as a key.
  ASSERT_EQ(list->size(), 18u);
  base::Bytes msg = base::ToBytes("tolvane test message");
  for (const auto& o : *list) {
    SCOPED_TRACE(o.Label);
    EXPECT_FALSE(o.KeyParam.empty());
    SignOpts opts = DefaultSignOpts(o.KeyParam);
    // Where the default options name no hash, the key signs the message itself; otherwise the
    // digest is made here, since Sign expects it ready.
    base::Bytes data = opts.HashFunc == crypto::Hash::None ? msg : *crypto::Digest(opts.HashFunc, msg);
    auto sig = p->Sign(bg(), byID(o.ID), data, opts);
    ASSERT_THAT(sig, IsOk());
    auto st = xverify::Verify(o.PublicKey, opts.Mechanism, opts.HashFunc, data, *sig);
    EXPECT_THAT(st, IsOk());
    EXPECT_TRUE(p->Verify(bg(), byID(o.ID), data, *sig, opts));
    // The kinds left out here are stored without a certificate. The test goes by the label, so
    // renaming a test key can change what is expected of it.
    bool wantCert = o.Label.find("slhdsa") == std::string::npos && o.Label.find("brainpool") == std::string::npos &&
                    o.Label.find("secp") == std::string::npos;
    EXPECT_EQ(p->CertificatePresent(byID(o.ID)), wantCert);
    if (wantCert) {
      auto chain = p->CertificateChainDER(bg(), byID(o.ID));
      ASSERT_TRUE(chain);
      EXPECT_EQ(chain->Chain.size(), 1u);
      EXPECT_EQ(o.Usage.Encipherment, o.KeyParam.starts_with("RSA"));
    }
  }
}

}  // namespace
}  // namespace tolvane::keyring::file
