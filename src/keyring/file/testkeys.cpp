// The test key set: a throw-away test CA and one key of each kind, certified by
// the CA where an X.509 certificate can carry the key.
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/format.h"
#include "keyring/file/file.h"
#include "keyring/file/keyfiles.h"

namespace tolvane::keyring::file {

namespace {

// One key to generate. `name` becomes both the file stem and the certificate's common name, `kp`
// is passed to generateKeyPair, and `serial` goes into the certificate.
struct TestKeyRow {
  std::string_view name;
  std::string_view kp;
  int serial;
};

// Serials start at 2 because the CA certificate uses 1. They must stay distinct, since an issuer
// and serial together identify a certificate.
constexpr TestKeyRow kTestKeys[] = {
    {"test-rsa2048", "RSA 2048", 2},
    {"test-rsa3072", "RSA 3072", 3},
    {"test-rsa4096", "RSA 4096", 4},
    {"test-ecdsa-p256", "ECDSA P-256", 5},
    {"test-ecdsa-p384", "ECDSA P-384", 6},
    {"test-ecdsa-p521", "ECDSA P-521", 7},
    {"test-ed25519", "ed25519", 8},
    {"test-mldsa44", "ML-DSA44", 9},
    {"test-mldsa65", "ML-DSA65", 10},
    {"test-mldsa87", "ML-DSA87", 11},
    {"test-slhdsa-sha2-128f", "SLH-DSA-SHA2-128f", 12},
    {"test-slhdsa-sha2-256f", "SLH-DSA-SHA2-256f", 13},
    {"test-slhdsa-shake-128f", "SLH-DSA-Shake-128f", 14},
    {"test-slhdsa-shake-256f", "SLH-DSA-Shake-256f", 15},
    {"test-brainpoolp256r1", "Brainpool P-256r1", 16},
    {"test-brainpoolp384r1", "Brainpool P-384r1", 17},
    {"test-brainpoolp512r1", "Brainpool P-512r1", 18},
    {"test-secp256k1", "SEC P-256k1", 19},
};

// One byte is enough for the serials used here, 1 to 19. The cast would cut a value above 255.
base::Bytes serialBytes(int n) { return {static_cast<uint8_t>(n)}; }

}  // namespace

// Stops at the first key that cannot be generated or written and leaves the files already written
// in place. A rerun makes a new CA and replaces the files. The CA's private key stays in memory;
// only its certificate is saved.
base::Status PopulateTestKeys(const std::string& dir, const std::string& password) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;

  auto caKey = generateKeyPair("RSA 2048");
  if (!caKey) return base::Errorf("generate CA key: %w", caKey.error());
  CertTemplate ca;
  ca.Serial = serialBytes(1);
  ca.CommonName = "tolvane test CA";
  ca.Organization = "tolvane";
  // Starting an hour back lets a machine whose clock is slightly behind accept the certificate at
  // once. The end is 87600 hours ahead, ten years of 365 days.
  ca.NotBefore = base::Now() - std::chrono::hours(1);
  ca.NotAfter = base::Now() + std::chrono::hours(24 * 3650);
  ca.IsCA = true;
  ca.SubjectKeyID = true;
  // A null issuer makes the certificate self-signed: the public key inside belongs to the key that
  // signs it.
  auto caDER = createCertificate(ca, extractPublicKey(**caKey), **caKey, nullptr);
  if (!caDER) return base::Errorf("create CA cert: %w", caDER.error());
  // Creation yields DER, but signing the certificates below needs the issuer as a parsed
  // certificate.
  auto caCert = parseCertificate(*caDER);
  if (!caCert) return base::Errorf("parse CA cert: %w", caCert.error());
  if (auto st = base::WriteFileAtomic(base::JoinPath(dir, "ca.pem"), pemBlock("CERTIFICATE", *caDER), 0644); !st) {
    return base::Errorf("write CA cert: %w", st.error());
  }

  for (const TestKeyRow& row : kTestKeys) {
    std::string name(row.name);
    auto key = generateKeyPair(row.kp);
    if (!key) return base::Errorf("generate %s: %w", name, key.error());
    crypto::PublicKey pub = extractPublicKey(**key);

    CertTemplate t;
    t.Serial = serialBytes(row.serial);
    t.CommonName = name;
    t.Organization = "tolvane";
    t.NotBefore = base::Now() - std::chrono::hours(1);
    t.NotAfter = base::Now() + std::chrono::hours(24 * 3650);
    // Of the kinds in the table only RSA can encrypt a key, so the others do not get this usage.
    t.KeyEncipherment = (*key)->kind == PrivateKey::Kind::RSA;
    t.SubjectKeyID = true;
    auto der = createCertificate(t, pub, **caKey, caCert->get());
    // If signing with the CA fails, the key signs its own certificate. Only when both attempts
    // fail does the key go out as PEM.
    if (!der) der = createCertificate(t, pub, **key, nullptr);
    // A key no certificate or PKCS#12 can carry is kept as a PEM file.
    auto writePEM = [&]() -> base::Status {
      // Shared by the three fallbacks below. Each key therefore ends up as either a .pem or a .p12
      // file in a run, not both.
      if (auto st = writePKCS8PEM(base::JoinPath(dir, name + ".pem"), **key, /*replace=*/true); !st) {
        return base::Errorf("write %s: %w", name, st.error());
      }
      return {};
    };
    if (!der) {
      if (auto st = writePEM(); !st) return st;
      continue;
    }
    auto cert = parseCertificate(*der);
    if (!cert) {
      if (auto st = writePEM(); !st) return st;
      continue;
    }
    std::vector<base::Bytes> chain;
    // X509_check_ca returns 0 for a certificate that is not a CA; the CA certificate is then
    // packed beside it so a reader can find the issuer.
    if (X509_check_ca(cert->get()) == 0) chain.push_back(*caDER);
    auto pkcs8 = marshalPKCS8(**key);
    // A PKCS#8 failure is turned into a failed `p12`, so the single check below covers both
    // encoding steps.
    base::Result<base::Bytes> p12 = pkcs8 ? encodePKCS12(*pkcs8, *der, chain, password)
                                          : base::Result<base::Bytes>(base::Fail(pkcs8.error()));
    if (!p12) {
      if (auto st = writePEM(); !st) return st;
      continue;
    }
    if (auto st = writeKeyFile(base::JoinPath(dir, name + ".p12"), *p12, /*replace=*/true); !st) {
      return base::Errorf("write %s: %w", name, st.error());
    }
  }
  return {};
}

}  // namespace tolvane::keyring::file
