#include "config/certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"

namespace tolvane::config {

namespace {

void freePEM(void* p) { OPENSSL_free(p); }
using PEMBuffer = std::unique_ptr<void, crypto::Deleter<freePEM>>;

}  // namespace

std::string CertFingerprintFormatted(X509* cert) {
  auto d = crypto::Digest(crypto::Hash::SHA256, crypto::CertDER(cert));
  std::string hex = base::HexEncodeUpper(d ? *d : base::Bytes{});
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

base::Result<crypto::X509Ptr> ParseCertDER(base::ByteSpan der) {
  auto cert = crypto::ParseCertificate(der);
  if (cert) return cert;
  // The crypto package's texts carry its "x509: " prefix; ours never did.
  std::string_view msg = cert.error().Message();
  if (msg.starts_with("x509: ")) msg.remove_prefix(6);
  return base::Fail(std::string(msg));
}

std::vector<crypto::X509Ptr> ParseCertsPEM(base::ByteSpan pem) {
  std::vector<crypto::X509Ptr> out;
  if (pem.empty()) return out;
  crypto::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PEMBuffer nameBuf(name), headerBuf(header), dataBuf(data);
    if (std::string_view(name) == "CERTIFICATE") {
      if (auto c = ParseCertDER(base::ByteSpan(data, static_cast<size_t>(len)))) out.push_back(std::move(*c));
    }
  }
  ERR_clear_error();
  return out;
}

std::string EncodeCertPEM(X509* cert) {
  std::string b64 = base::Base64Encode(crypto::CertDER(cert));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

bool SameCert(X509* a, X509* b) {
  if (!a || !b) return false;
  base::Bytes da = crypto::CertDER(a);
  return !da.empty() && da == crypto::CertDER(b);
}

crypto::X509Ptr CloneCert(X509* cert) {
  if (!cert || X509_up_ref(cert) != 1) return nullptr;
  return crypto::X509Ptr(cert);
}

CertPoolPtr CertPool::System() { return std::make_shared<const CertPool>(true, std::vector<crypto::X509Ptr>{}); }
CertPoolPtr CertPool::Empty() { return std::make_shared<const CertPool>(false, std::vector<crypto::X509Ptr>{}); }

CertPoolPtr CertPool::With(X509* cert) const {
  std::vector<crypto::X509Ptr> certs;
  certs.reserve(certs_.size() + 1);
  for (const auto& c : certs_) certs.push_back(CloneCert(c.get()));
  if (auto c = CloneCert(cert)) certs.push_back(std::move(c));
  return std::make_shared<const CertPool>(system_, std::move(certs));
}

CertPoolPtr CertPool::With(const std::vector<crypto::X509Ptr>& add) const {
  std::vector<crypto::X509Ptr> certs;
  for (const auto& c : certs_) certs.push_back(CloneCert(c.get()));
  for (const auto& c : add) {
    if (auto cc = CloneCert(c.get())) certs.push_back(std::move(cc));
  }
  return std::make_shared<const CertPool>(system_, std::move(certs));
}

base::Result<crypto::X509StorePtr> CertPool::Store() const {
  std::call_once(once_, [this] {
    crypto::X509StorePtr st(X509_STORE_new());
    if (!st) {
      storeErr_ = crypto::OpenSSLError("new certificate store").Message();
      return;
    }
    // A system pool that cannot be loaded is an empty one.
    if (system_ && X509_STORE_set_default_paths(st.get()) != 1) ERR_clear_error();
    for (const auto& c : certs_) {
      // A certificate already present is not an error worth failing for.
      if (X509_STORE_add_cert(st.get(), c.get()) != 1) ERR_clear_error();
    }
    store_ = std::move(st);
  });
  if (!store_) return base::Fail(storeErr_.empty() ? std::string("certificate store unavailable") : storeErr_);
  if (X509_STORE_up_ref(store_.get()) != 1) return base::Fail(std::string("certificate store unavailable"));
  return crypto::X509StorePtr(store_.get());
}

}  // namespace tolvane::config
