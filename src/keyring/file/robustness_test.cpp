// The key-file decoders over damaged PEM, PKCS#8, PKCS#12 and JSON files:
// each call returns a key or an error.
#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

#include <chrono>

#include "crypto/der/der.h"
#include "keyring/file/keyfiles.h"
#include "support/mutate.h"
#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::keyring::file {
namespace {

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

constexpr const char* kPassword = "robust pw";

// Gives a plain copy of secret bytes, since the seed lists, the mutator and the PEM concatenation
// below all work on ordinary byte vectors.
base::Bytes bytesOf(const base::SecretBytes& s) { return base::Bytes(s.span().begin(), s.span().end()); }

// Sends one input through format detection and then through three decoders chosen by name. Most
// results are dropped on purpose: an error is as good an outcome as a key, so what fails a test
// here is a crash or a success without a key.
void decodeAll(base::ByteSpan data) {
  auto kf = DecodeKeyFile(data, kPassword);
  if (kf) {
    // A success has to carry a key. The two helpers then read it, so a key built from damaged
    // input is also used once and not just created.
    EXPECT_TRUE(kf->Key != nullptr);
    (void)extractPublicKey(*kf->Key);
    (void)detectKeyParam(*kf->Key);
  }
  (void)detectFormat("", data);
  // Naming the format skips detection, so bytes whose damage would make the detector choose
  // another decoder, or none, still reach each of these.
  for (std::string_view format : {"pem", "pkcs8", "jwk"}) (void)decodeByFormat(format, data, kPassword);
}

// The undamaged inputs that the tests mutate. `files` are mutated with their armour; `bodies` are
// mutated as DER and wrapped in PEM again afterwards. `pkcs12` stays empty if building it failed,
// and the tests check for that before using it.
struct Seeds {
  std::vector<std::pair<std::string, base::Bytes>> files;  // whole files, as read
  std::vector<std::pair<std::string, base::Bytes>> bodies;  // PEM bodies: type, DER
  std::vector<std::string> bodyTypes;
  base::Bytes pkcs12;
};

Seeds makeSeedsOnce() {
  Seeds s;
  // The first two kinds take the OpenSSL path of marshalPKCS8, while ML-DSA44 takes the path that
  // builds the DER by hand, so both encodings are represented.
  for (std::string_view kp : {"ECDSA P-256", "ed25519", "ML-DSA44"}) {
    auto k = generateKeyPair(kp);
    EXPECT_TRUE(k) << kp;
    // EXPECT records the failure but does not stop, and ASSERT cannot be used in a function that
    // returns a value. The `continue` therefore guards the dereference below, and a failed kind
    // costs only its own seeds.
    if (!k) continue;
    auto p8 = marshalPKCS8(**k);
    EXPECT_TRUE(p8) << kp;
    if (!p8) continue;
    s.files.emplace_back(std::string(kp) + " PKCS#8 DER", bytesOf(*p8));
    s.bodies.emplace_back("PRIVATE KEY", bytesOf(*p8));
    base::Bytes pem = bytesOf(pemBlock("PRIVATE KEY", *p8));
    if (kp == "ECDSA P-256") {
      auto cert = selfSignedCert(**k);
      EXPECT_TRUE(cert);
      if (cert) {
        base::Bytes der = certDER(cert->get());
        base::Bytes certPEM = bytesOf(pemBlock("CERTIFICATE", der));
        // The certificate goes in front of the key, so this PEM file has two blocks and the
        // decoder meets one that holds no private key first.
        pem.insert(pem.begin(), certPEM.begin(), certPEM.end());
        s.bodies.emplace_back("CERTIFICATE", der);
        auto p12 = encodePKCS12(*p8, der, {}, kPassword);
        EXPECT_THAT(p12, IsOk());
        if (p12) s.pkcs12 = *p12;
      }
    }
    s.files.emplace_back(std::string(kp) + " PEM", pem);
  }
  // SLH-DSA and Brainpool keys have their own marshalling functions and PEM types, so they cannot
  // share the loop above.
  if (auto slh = generateKeyPair("SLH-DSA-SHA2-128f")) {
    auto body = marshalSLHDSAPEM(**slh);
    EXPECT_TRUE(body);
    if (body) {
      s.bodies.emplace_back("SLH-DSA PRIVATE KEY", bytesOf(*body));
      s.files.emplace_back("SLH-DSA PEM", bytesOf(pemBlock("SLH-DSA PRIVATE KEY", *body)));
    }
  } else {
    ADD_FAILURE() << slh.error().Message();
  }
  if (auto bp = generateKeyPair("Brainpool P-256r1")) {
    auto body = marshalNonStdECPEM(**bp);
    EXPECT_TRUE(body);
    if (body) {
      s.bodies.emplace_back("TOLVANE EC PRIVATE KEY", bytesOf(*body));
      s.files.emplace_back("Brainpool PEM", bytesOf(pemBlock("TOLVANE EC PRIVATE KEY", *body)));
    }
  } else {
    ADD_FAILURE() << bp.error().Message();
  }
  s.files.emplace_back("JWK", base::ToBytes(R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                                            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"})"));
  return s;
}

// The static local builds the seeds on the first call and keeps them for the whole process, so key
// generation is paid for once however many tests use them.
const Seeds& makeSeeds() {
  static const Seeds s = makeSeedsOnce();
  return s;
}

TEST(KeyFileRobustness, MutatedFilesAreDecodedOrRefused) {
  const Seeds& s = makeSeeds();
  ASSERT_FALSE(s.pkcs12.empty());
  int n = RobustnessIterations(250);
  // Raised before each use, so every input gets its own mutation sequence. With all nine files
  // present they use 0xF11F to 0xF127, and the first body continues at 0xF128.
  uint64_t rng = 0xF11E;
  for (const auto& [name, data] : s.files) {
    SCOPED_TRACE(name);
    // An input that fails before it is damaged would make its mutations meaningless, so it has to
    // decode first. The JWK seed is exempt from this check; decodeAll also hands it to the decoder
    // named "jwk".
    ASSERT_TRUE(DecodeKeyFile(data, kPassword) || name == "JWK") << DecodeKeyFile(data, kPassword).error().Message();
    ForEachMutation(data, ++rng, n, [](const Mutation& m) {
      SCOPED_TRACE(m.what);
      decodeAll(m.data);
    });
  }
  // Damage under intact armour reaches the key decoders.
  for (const auto& [type, der] : s.bodies) {
    SCOPED_TRACE(type);
    // Wrapping after the damage keeps the base64 and the BEGIN and END lines valid. The same bytes
    // also go bare to each parser, including those meant for another type than this body's.
    ForEachMutation(der, ++rng, n, [&type](const Mutation& m) {
      SCOPED_TRACE(m.what);
      base::Bytes pem = bytesOf(pemBlock(type, m.data));
      decodeAll(pem);
      (void)decodePEM(pem);
      (void)decodePKCS8(m.data);
      (void)parseSLHDSAPEM(m.data);
      (void)parseNonStdECPEM(m.data);
      (void)parseCertificate(m.data);
    });
  }
}

TEST(KeyFileRobustness, MutatedPKCS12IsDecodedOrRefused) {
  const Seeds& s = makeSeeds();
  ASSERT_FALSE(s.pkcs12.empty());
  // Shows that password and file match, so the failures that follow come from the mutations.
  ASSERT_TRUE(decodePKCS12(s.pkcs12, kPassword));
  ForEachMutation(s.pkcs12, 0xF12, RobustnessIterations(300), [](const Mutation& m) {
    SCOPED_TRACE(m.what);
    auto kf = decodePKCS12(m.data, kPassword);
    if (kf) {
      EXPECT_TRUE(kf->Key != nullptr);
    }
    (void)DecodeKeyFile(m.data, kPassword);
  });
}

// `in` with the element that starts at `at` replaced by `repl`, every length
// around it re-encoded; OCTET STRINGs that hold DER are entered too.
base::Bytes replaceElement(base::ByteSpan in, size_t base, size_t at, base::ByteSpan repl) {
  namespace der = crypto::der;
  // `base` is the offset of `in` within the outermost buffer, which lets `at` stay an absolute
  // offset through the recursion. The outermost call passes 0.
  base::Bytes out;
  der::Reader r(in);
  while (!r.empty()) {
    size_t start = base + (in.size() - r.remaining());
    auto e = r.Read();
    // An empty result means failure, at this level and in the recursive call below.
    if (!e) return {};
    size_t end = start + e->full.size();
    if (start == at) {
      out.insert(out.end(), repl.begin(), repl.end());
    } else if (at > start && at < end && (e->constructed() || e->tag == der::kOctetString)) {
      // The content starts headerLen bytes after the element. An element at offset 10 with a
      // 4-byte header passes 14 as the new base.
      base::Bytes inner = replaceElement(e->content, start + e->headerLen, at, repl);
      if (inner.empty()) return {};
      // Writes a fresh length for the changed content. Putting 6 bytes in place of 4 makes every
      // enclosing element at least 2 bytes longer.
      der::AppendTLV(out, e->tag, inner);
    } else {
      out.insert(out.end(), e->full.begin(), e->full.end());
    }
  }
  return out;
}

// Found by review of what the key derivations read: a file's iteration counts
// ran PBKDF2 and the PKCS#12 KDF as often as it asked (2^31 rounds take many
// minutes). The MAC's count lies outside the MAC; the others get a fresh MAC.
TEST(KeyFileRobustness, HugeIterationCountsAreRefusedQuickly) {
  const Seeds& s = makeSeeds();
  ASSERT_FALSE(s.pkcs12.empty());
  const base::Bytes count{0x02, 0x02, 0x08, 0x00};  // the 2048 rounds written
  // An INTEGER of four bytes, 0x7FFFFFFF or 2147483647. The top bit is clear, so it stays positive
  // without a leading zero byte.
  const base::Bytes huge{0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF};
  std::vector<size_t> at;
  // A plain byte search that yields offsets in file order. Adding on the left of the comparison
  // avoids an unsigned underflow for a buffer shorter than the pattern.
  for (size_t i = 0; i + count.size() <= s.pkcs12.size(); ++i) {
    if (std::equal(count.begin(), count.end(), s.pkcs12.begin() + i)) at.push_back(i);
  }
  ASSERT_EQ(at.size(), 3u);  // the key bag, the certificate safe, the MAC
  struct Case {
    size_t at;
    bool remac;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {at[2], false, "pkcs12 decode: MAC iteration count 2147483647 is above the limit of 10000000"},
           {at[0], true, "iteration count 2147483647 is above the limit of 10000000"},
           {at[1], true, "iteration count 2147483647 is above the limit of 10000000"},
       }) {
    // Each case edits the original file, not the previous result, so the offsets in `at` stay
    // valid although the replacement is longer.
    base::Bytes p12 = replaceElement(s.pkcs12, 0, c.at, huge);
    ASSERT_FALSE(p12.empty());
    // These two counts lie inside the data the MAC covers. With the old MAC the decoder would
    // report a MAC mismatch and the count under test would never be reached.
    if (c.remac) {
      // d2i_PKCS12 advances the pointer it is given, so it gets a copy and not the vector's own
      // pointer.
      const unsigned char* p = p12.data();
      std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> x(d2i_PKCS12(nullptr, &p, static_cast<long>(p12.size())));
      ASSERT_TRUE(x);
      ASSERT_EQ(PKCS12_set_mac(x.get(), kPassword, -1, nullptr, 16, 2048, EVP_sha256()), 1);
      unsigned char* der = nullptr;
      int n = i2d_PKCS12(x.get(), &der);
      ASSERT_GT(n, 0);
      p12.assign(der, der + n);
      OPENSSL_free(der);
    }
    auto start = std::chrono::steady_clock::now();
    auto kf = decodePKCS12(p12, kPassword);
    ASSERT_FALSE(kf) << c.at;
    EXPECT_THAT(kf, StatusIs(::testing::_, ::testing::HasSubstr(c.want)));
    // The message alone could also appear after the rounds had run. The time limit shows that the
    // count is refused before the work starts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace tolvane::keyring::file
