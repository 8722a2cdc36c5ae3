// The module self-test: loads our own PKCS#11 module the way a host does, signs
// with every private key and checks each signature, and decrypts what RSA keys'
// public halves encrypted. It runs in a worker process, so a module that
// crashes or hangs ends the worker and not the command.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "cmd/tolvane/cli/pkcs11test/pkcs11test.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"
#include "drivers/pkcs11/module.h"
#include "keyring/pkcs11/cryptoki/cryptoki.h"

namespace tolvane::cli {

namespace p11 = drivers::pkcs11;
namespace ck = keyring::pkcs11::cryptoki;

namespace {

constexpr std::string_view kModuleSignText = "tolvane pkcs11 module sign test";
// At 34 bytes, and with OAEP over SHA-256 adding 66, this text needs an RSA modulus of at least
// 100 bytes; a 2048-bit key has 256. A longer text raises that bound.
constexpr std::string_view kModuleDecryptText = "tolvane pkcs11 module decrypt test";
// Bounds how long one slot can keep the worker busy: of 45 handles found, runModuleTestInProcess
// tests the first 30.
constexpr size_t kMaxKeysPerSlot = 30;

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, crypto::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, crypto::Deleter<OSSL_PARAM_free>>;

// Reads CKA_KEY_TYPE as a little-endian number from its first four bytes, so {0x4A, 0, 0, 0} gives
// "MLDSA"; a shorter value counts by its first byte alone. Empty and unknown values give "", for
// which testKey finds no mechanism and tries no signature.
std::string keyTypeName(const base::Bytes& v) {
  if (v.empty()) return "";
  uint64_t n = v[0];
  if (v.size() >= 4) n = uint64_t(v[0]) | uint64_t(v[1]) << 8 | uint64_t(v[2]) << 16 | uint64_t(v[3]) << 24;
  switch (n) {
    case 0x0: return "RSA";
    case 0x3: return "EC";
    case 0x40: return "EDDSA";
    case 0x4A: return "MLDSA";
    case 0x4B: return "SLHDSA";
    default: return "";
  }
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The RSA public key of a modulus and exponent (unsigned big-endian); null when
// the modulus is zero or the exponent does not fit 63 bits.
crypto::PKeyPtr rsaPublicKey(const base::Bytes& n, const base::Bytes& e) {
  crypto::BNPtr nb(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  crypto::BNPtr eb(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!nb || !eb || BN_is_zero(nb.get()) || BN_num_bits(eb.get()) > 63) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder refers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies them, so nb and eb must
  // outlive that call.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()) != 1) {
    // OpenSSL queues errors per thread. The queue is emptied here so that a later OpenSSL call is
    // not blamed for this failure.
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  // EVP_PKEY_fromdata hands over a new key, which the PKeyPtr frees from here on.
  return crypto::PKeyPtr(key);
}

// Hashes msg with SHA-256 and checks PKCS#1 v1.5 padding, the OpenSSL default for a plain RSA key,
// which matches CKM_SHA256_RSA_PKCS. So msg is the message itself, not a digest as in ecVerifies.
// A malformed signature gives false just as a wrong one does.
bool rsaVerifies(EVP_PKEY* pub, base::ByteSpan msg, base::ByteSpan sig) {
  crypto::MDCtxPtr md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

// Builds a key from the DER in CKA_EC_PARAMS and CKA_EC_POINT: the parameters give the curve name,
// and the point is taken out of its OCTET STRING. Null when either does not parse, the group has
// no curve name, or OpenSSL refuses the point; verifyWithPublicAttrs then answers nullopt instead
// of reporting a bad signature.
crypto::PKeyPtr ecPublicKey(const base::Bytes& params, const base::Bytes& point) {
  const unsigned char* p = params.data();
  std::unique_ptr<EC_GROUP, crypto::Deleter<EC_GROUP_free>> group(
      d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.size())));
  // The first d2i call moved p past what it read, so p is set again for the second.
  p = point.data();
  std::unique_ptr<ASN1_OCTET_STRING, crypto::Deleter<ASN1_OCTET_STRING_free>> oct(
      d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size())));
  const char* name = group ? OSSL_EC_curve_nid2name(EC_GROUP_get_curve_name(group.get())) : nullptr;
  if (!name || !oct) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes OpenSSL measure the zero-terminated name itself.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, ASN1_STRING_get0_data(oct.get()),
                                       static_cast<size_t>(ASN1_STRING_length(oct.get()))) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  ParamsPtr ps(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ps || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, ps.get()) != 1) {
    crypto::ClearOpenSSLErrors();
    return nullptr;
  }
  return crypto::PKeyPtr(key);
}

// r||s as DER; empty when it does not split in two.
base::Bytes ecdsaRawToDER(base::ByteSpan raw) {
  // r and s have equal width, so an odd length cannot be a signature. For P-256, 64 bytes split
  // into r in bytes 0 to 31 and s in bytes 32 to 63.
  if (raw.empty() || raw.size() % 2 != 0) return {};
  const int half = static_cast<int>(raw.size() / 2);
  crypto::ECDSASigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand on the
  // failing path alone. BN_free accepts null, which covers a BN_bin2bn that failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  return crypto::EncodeDER(i2d_ECDSA_SIG, sig.get());
}

// EVP_PKEY_verify takes the digest as it is and wants a DER signature, while CKM_ECDSA produces
// r||s, hence the conversion first. A signature that does not convert counts as not verified.
bool ecVerifies(EVP_PKEY* pub, base::ByteSpan digest, base::ByteSpan rawSig) {
  base::Bytes der = ecdsaRawToDER(rawSig);
  crypto::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = !der.empty() && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
  crypto::ClearOpenSSLErrors();
  return ok;
}

// Lets the module check the signature in the session that made it, for keys whose attributes gave
// testKey no usable public half. A refused C_VerifyInit and a signature that does not hold both
// come back as the module's return code turned into an error.
base::Status verifyInModule(const ck::Module& m, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                            base::ByteSpan data, base::ByteSpan sig) {
  CK_MECHANISM mech{type, nullptr, 0};
  CK_FUNCTION_LIST* f = m.Functions();
  if (CK_RV rv = f->C_VerifyInit(s, &mech, key); rv != CKR_OK) return base::Fail(ck::RVErr(rv));
  // Cryptoki declares its input buffers without const, hence the casts.
  CK_RV rv = f->C_Verify(s, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()),
                         sig.size());
  if (rv != CKR_OK) return base::Fail(ck::RVErr(rv));
  return {};
}

// C_DecryptInit and C_Decrypt (a length query, then the plaintext).
base::Result<base::SecretBytes> decryptInModule(const ck::Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                                                base::ByteSpan ct) {
  // Spelled out: the module refuses OAEP without the parameters the daemon applies.
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  CK_FUNCTION_LIST* f = m.Functions();
  if (CK_RV rv = f->C_DecryptInit(s, &mech, key); rv != CKR_OK) return base::Fail(ck::RVErr(rv));
  CK_ULONG n = 0;
  CK_BYTE* in = const_cast<CK_BYTE*>(ct.data());
  // A null output buffer asks for the length. By the PKCS#11 rules this leaves the decryption
  // active, so the second C_Decrypt needs no new C_DecryptInit.
  if (CK_RV rv = f->C_Decrypt(s, in, ct.size(), nullptr, &n); rv != CKR_OK) return base::Fail(ck::RVErr(rv));
  // The length comes from the module, so it is bounded before it sizes a buffer.
  if (n > ck::kMaxValueLen) return base::Fail(ck::RVErr(CKR_DEVICE_MEMORY));
  base::SecretBytes pt(n);
  if (CK_RV rv = f->C_Decrypt(s, in, ct.size(), pt.data(), &n); rv != CKR_OK) return base::Fail(ck::RVErr(rv));
  // The first length may be an upper bound, such as 256 for a 2048-bit key; the second call sets
  // the true one, 34 for the test text. Without this cut testKey would compare trailing bytes too
  // and report a mismatch.
  pt.resize(n);
  return pt;
}

// Tests one key in an open session. In the result an unset optional means the step was not tried,
// and false means it failed. When the attributes cannot be read, skip is set and the caller drops
// the result; a failed signature or decryption is kept in the result instead.
modTestResult testKey(const ck::Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, bool& skip) {
  modTestResult r;
  // The values are read back by position below, so this order must match the indexes 0 to 3.
  const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_KEY_TYPE, CKA_SIGN, CKA_DECRYPT};
  auto attrs = m.GetAttributeValues(s, h, types);
  if (!attrs) {
    skip = true;
    return r;
  }
  const base::Bytes none;
  const base::Bytes& label = (*attrs)[0] ? *(*attrs)[0] : none;
  r.Label.assign(label.begin(), label.end());
  r.KeyType = keyTypeName((*attrs)[1] ? *(*attrs)[1] : none);
  // A missing or empty attribute counts as not allowed, so the key is not asked to sign.
  const bool canSign = (*attrs)[2] && !(*attrs)[2]->empty() && (*(*attrs)[2])[0] != 0;
  const bool canDecrypt = (*attrs)[3] && !(*attrs)[3]->empty() && (*(*attrs)[3])[0] != 0;

  p11PublicAttrs pubAttrs;
  crypto::PKeyPtr rsaPub;
  if (r.KeyType == "RSA" || r.KeyType == "EC") {
    const CK_ATTRIBUTE_TYPE rsaTypes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    const CK_ATTRIBUTE_TYPE ecTypes[] = {CKA_EC_PARAMS, CKA_EC_POINT};
    // Both type lists must keep the same length: the conditional then yields an array of known
    // size, where lists of different lengths would decay to a bare pointer.
    auto two = m.GetAttributeValues(s, h, r.KeyType == "RSA" ? rsaTypes : ecTypes);
    // Both attributes are needed. With one missing, pubAttrs stays empty and the module is asked
    // to verify instead.
    if (two && (*two)[0] && (*two)[1] && !(*two)[0]->empty() && !(*two)[1]->empty()) {
      if (r.KeyType == "RSA") {
        pubAttrs.modulus = *(*two)[0];
        pubAttrs.exponent = *(*two)[1];
        rsaPub = rsaPublicKey(pubAttrs.modulus, pubAttrs.exponent);
      } else {
        pubAttrs.ecParams = *(*two)[0];
        pubAttrs.ecPoint = *(*two)[1];
      }
    }
  }

  // Here 0 stands for no mechanism: a key of unknown type keeps it and SignOK stays unset.
  CK_MECHANISM_TYPE mech = 0;
  base::Bytes data = bytesOf(kModuleSignText);
  if (r.KeyType == "RSA") mech = CKM_SHA256_RSA_PKCS;
  if (r.KeyType == "EC") {
    mech = CKM_ECDSA;
    // CKM_ECDSA signs a digest and does no hashing, so the text is hashed first; the other
    // mechanisms take the text. The same data goes to the verification below, which must see the
    // bytes that were signed.
    if (auto d = crypto::Digest(crypto::Hash::SHA256, data)) data = std::move(*d);
  }
  if (r.KeyType == "EDDSA") mech = CKM_EDDSA;
  if (r.KeyType == "MLDSA") mech = CKM_ML_DSA;
  if (r.KeyType == "SLHDSA") mech = CKM_SLH_DSA;
  if (canSign && mech != 0) {
    // A Result has to start with something; both branches below replace this error.
    base::Result<base::Bytes> sig = base::Fail("not signed");
    if (auto st = m.SignInit(s, mech, h); !st) {
      sig = base::Fail(st.error());
    } else {
      sig = m.Sign(s, data);
    }
    r.SignOK = sig.has_value();
    if (!sig) {
      r.SignErr = sig.error().Message();
    } else {
      // Checked with the key's public half where its attributes give one (a
      // token keyring cannot verify), else by the module.
      auto local = verifyWithPublicAttrs(r.KeyType, pubAttrs, data, *sig);
      base::Status v = local ? *local : verifyInModule(m, s, mech, h, data, *sig);
      r.VerifyOK = v.has_value();
      // SignErr carries the verify error as well. SignOK true with VerifyOK false tells it from a
      // failed signature.
      if (!v) r.SignErr = "verify: " + v.error().Message();
    }
  }

  // rsaPub is set just for RSA keys with usable public attributes, so other keys leave DecOK unset
  // and get no decrypt line.
  if (rsaPub && !canDecrypt) {
    // A key made for signing only: its token would refuse, so it is not asked.
    r.DecOK = false;
    r.DecErr = "not allowed to decrypt";
  } else if (rsaPub) {
    // Encrypted outside the module with the public half, so getting the text back shows that the
    // module used the matching private key and the same OAEP settings.
    auto ct = crypto::EncryptOAEPSHA256(rsaPub.get(), bytesOf(kModuleDecryptText));
    if (ct) {
      auto pt = decryptInModule(m, s, h, *ct);
      if (!pt) {
        r.DecOK = false;
        r.DecErr = pt.error().Message();
      } else {
        r.DecOK = std::string_view(reinterpret_cast<const char*>(pt->data()), pt->size()) == kModuleDecryptText;
        if (!*r.DecOK) r.DecErr = "plaintext mismatch";
      }
    }
  }
  return r;
}

// Writes the outcome as one JSON line, with either "results" or "error". It returns success even
// when the test could not run, because runSelfWorker drops the output of a worker that exits
// non-zero and the error text would be lost.
base::Status runModuleWorker(Command&, const std::vector<std::string>&) {
  base::Json line = base::Json::object();
  auto r = runModuleTestInProcess();
  if (r) {
    line["results"] = modTestResultsJSON(*r);
  } else {
    line["error"] = r.error().Message();
  }
  // Read by the process that started this one, ahead of the envelope.
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// Why the module would refuse its pipe, as the module judges it: the folder of
// the per-user pipes must be this user's and closed to everyone else. "" when
// it is (or does not exist yet).
std::string pipeFolderProblem() {
  // An empty XDG_RUNTIME_DIR counts as unset. For user 1000 the folder is then /tmp/tolvane-1000.
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = rt != nullptr && rt[0] != '\0' ? std::string(rt) + "/tolvane"
                                                   : base::Sprintf("/tmp/tolvane-%d", static_cast<uint64_t>(::geteuid()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place is reported as not a
  // folder even when it points to one.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return base::Sprintf("the pipe folder %s cannot be used: %s", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Sprintf("the pipe folder %s is not a folder", dir);
  if (st.st_uid != ::geteuid()) {
    return base::Sprintf("the pipe folder %s is owned by uid %d, not by this user (uid %d)", dir,
                         static_cast<uint64_t>(st.st_uid), static_cast<uint64_t>(::geteuid()));
  }
  // 077 covers the bits of the group and of others: mode 0700 passes, while 0750 leaves 050 and is
  // reported.
  if ((st.st_mode & 077) != 0) {
    return base::Sprintf("the pipe folder %s is open to other users (mode %04o)", dir,
                         static_cast<uint64_t>(st.st_mode & 07777));
  }
  return "";
}

// The parent's side of runModuleWorker. A worker that crashed, hung or wrote something else
// becomes an ordinary error here, marked "worker failed".
base::Result<std::vector<modTestResult>> runModuleTestInWorker() {
  auto output = runSelfWorker({"pkcs11", "_module-test", "--json"});
  if (!output) return base::Errorf("worker failed: %w", output.error());
  auto j = firstJSONValue(*output);
  if (!j || !j->is_object()) return base::Fail("worker failed: parse output: not a JSON object");
  // Looked for before the results, since a worker that could not run the test writes no results.
  // Its message is passed on without the "worker failed" prefix: the worker did its job.
  if (auto e = j->find("error"); e != j->end() && e->is_string()) return base::Fail(e->get<std::string>());
  auto results = j->find("results");
  if (results == j->end()) return base::Fail("worker failed: parse output: no results");
  return modTestResultsFromJSON(*results);
}

}  // namespace

// The outer optional says whether a check was possible, the inner Status how it went. Callers ask
// the module or daemon on nullopt, so a signature that does not hold must come back as a failure
// and not as nullopt, or the local verdict would be lost. Key types other than RSA and EC end in
// nullopt.
std::optional<base::Status> verifyWithPublicAttrs(const std::string& keyType, const p11PublicAttrs& pub,
                                                  base::ByteSpan data, base::ByteSpan sig) {
  if (keyType == "RSA" && !pub.modulus.empty() && !pub.exponent.empty()) {
    crypto::PKeyPtr key = rsaPublicKey(pub.modulus, pub.exponent);
    if (!key) return std::nullopt;
    if (!rsaVerifies(key.get(), data, sig)) {
      return base::Fail("the signature does not verify with the key's modulus and exponent");
    }
    return base::Status{};
  }
  if (keyType == "EC" && !pub.ecParams.empty() && !pub.ecPoint.empty()) {
    crypto::PKeyPtr key = ecPublicKey(pub.ecParams, pub.ecPoint);
    if (!key) return std::nullopt;
    if (!ecVerifies(key.get(), data, sig)) return base::Fail("the signature does not verify with the key's EC point");
    return base::Status{};
  }
  return std::nullopt;
}

// Unset optionals are left out, so the reader can tell "not tried" from false. The tests look at
// whether a value is present, which is why a false DecOK is still written. Field names must match
// those in modTestResultsFromJSON.
base::Json modTestResultsJSON(const std::vector<modTestResult>& results) {
  base::Json arr = base::Json::array();
  for (const auto& r : results) {
    base::Json j = base::Json::object();
    j["label"] = r.Label;
    j["keyType"] = r.KeyType;
    if (r.SignOK) j["signOk"] = *r.SignOK;
    if (r.VerifyOK) j["verifyOk"] = *r.VerifyOK;
    if (!r.SignErr.empty()) j["signErr"] = r.SignErr;
    if (r.DecOK) j["decOk"] = *r.DecOK;
    if (!r.DecErr.empty()) j["decErr"] = r.DecErr;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Missing fields keep their defaults. A field of the wrong type, or an entry that is not an
// object, makes the JSON library throw, and the whole list is then refused rather than returned in
// part.
base::Result<std::vector<modTestResult>> modTestResultsFromJSON(const base::Json& j) {
  if (!j.is_array()) return base::Fail("parse output: not a list");
  std::vector<modTestResult> out;
  try {
    for (const auto& e : j) {
      modTestResult r;
      r.Label = e.value("label", "");
      r.KeyType = e.value("keyType", "");
      if (e.contains("signOk")) r.SignOK = e.at("signOk").get<bool>();
      if (e.contains("verifyOk")) r.VerifyOK = e.at("verifyOk").get<bool>();
      r.SignErr = e.value("signErr", "");
      if (e.contains("decOk")) r.DecOK = e.at("decOk").get<bool>();
      r.DecErr = e.value("decErr", "");
      out.push_back(std::move(r));
    }
  } catch (const std::exception&) {
    return base::Fail("parse output: a result of the wrong shape");
  }
  return out;
}

base::Result<std::vector<modTestResult>> runModuleTestInProcess() {
  const std::string path = p11::ModulePath();
  if (!base::PathExists(path)) return base::ErrorfIs(base::ErrNotExist, "module not found: %s", path);
  // The module refuses an unsafe pipe folder without saying so to its host.
  auto unsafe = [](const base::Error& e) {
    std::string why = pipeFolderProblem();
    // The original error stays wrapped, and the folder's problem is added just when there is one.
    return why.empty() ? e : base::Errorf("%w (%s)", e, why);
  };
  auto opened = ck::Module::Open(path);
  if (!opened) return base::Fail(unsafe(opened.error()));
  // m refers into opened, which must therefore live until the last call on the module.
  const ck::Module& m = **opened;
  auto slots = m.GetSlotList(true);
  if (!slots) return base::Fail(unsafe(base::Errorf("C_GetSlotList: %w", slots.error())));
  std::vector<modTestResult> results;
  for (CK_SLOT_ID slot : *slots) {
    // PKCS#11 requires CKF_SERIAL_SESSION. Without CKF_RW_SESSION the session is read-only, which
    // is enough to sign and decrypt.
    auto s = m.OpenSession(slot, CKF_SERIAL_SESSION);
    if (!s) {
      // A slot the host cannot open is a failed test, not one left out.
      modTestResult r;
      r.Label = base::Sprintf("slot %d", static_cast<uint64_t>(slot));
      r.SignOK = false;
      r.SignErr = unsafe(base::Errorf("C_OpenSession: %w", s.error())).Message();
      results.push_back(std::move(r));
      continue;
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // The template points at cls, so cls must still be in scope when FindObjects runs.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    auto handles = m.FindObjects(*s, tmpl, 100);
    if (handles) {
      const size_t n = std::min(handles->size(), kMaxKeysPerSlot);
      for (size_t i = 0; i < n; ++i) {
        bool skip = false;
        modTestResult r = testKey(m, *s, (*handles)[i], skip);
        if (!skip) results.push_back(std::move(r));
      }
    }
    (void)m.CloseSession(*s);
  }
  return results;
}

// After "pkcs11_daemon": the hidden worker comes last in the group.
void pkcs11SelftestCommands(CliRun& run, Command& root) {
  Command* group = root.FindChild("pkcs11");
  // Without the group the self-test function stays unset, and runPkcs11Test then leaves the module
  // test out.
  if (!group) return;
  auto& worker = group->AddCommand("_module-test", "");
  worker.Hidden = true;
  worker.Run = runModuleWorker;
  pkcs11Opts(run).pkcs11ModuleWorkerCmd = &worker;
  // The command gets the worker variant; runModuleTestInProcess is reached through the hidden
  // command in the child.
  pkcs11TestOpts(run).pkcs11ModuleTest = runModuleTestInWorker;
}

}  // namespace tolvane::cli
