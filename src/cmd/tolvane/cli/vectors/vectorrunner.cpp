// The keyring under test of a vector-tests run and the runner that puts each
// case's key into it, signs the case's data and judges the signature.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "cmd/tolvane/cli/picklists.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"
#include "crypto/ossl.h"
#include "keyring/file/file.h"

namespace tolvane::cli {

namespace {

using keyring::CryptokiObjectRef;
using vectors::Case;

// Goes through a PKCS8_PRIV_KEY_INFO to get the DER form of the key. The result is plain bytes
// holding a private key, so the callers wipe it or hand it on to code that does. A null key, a
// failed conversion and an empty encoding come back as errors under the same prefix.
base::Result<base::Bytes> marshalPKCS8(EVP_PKEY* key) {
  if (!key) return base::Errorf("marshal pkcs8: %w", base::Error("no private key"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, crypto::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(key));
  if (!info) return base::Errorf("marshal pkcs8: %w", crypto::OpenSSLError("EVP_PKEY2PKCS8"));
  base::Bytes der = crypto::EncodeDER(i2d_PKCS8_PRIV_KEY_INFO, info.get());
  if (der.empty()) return base::Errorf("marshal pkcs8: %w", crypto::OpenSSLError("i2d_PKCS8_PRIV_KEY_INFO"));
  return der;
}

// Writes the block into a memory BIO and copies it out into SecretBytes. A failed BIO_new is
// caught by the same test as a failed write, because the null check comes first.
base::Result<base::SecretBytes> pemBlock(std::string_view type, base::ByteSpan der) {
  crypto::BIOPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  if (!bio || PEM_write_bio(bio.get(), t.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    return base::Fail(crypto::OpenSSLError("pem"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  base::SecretBytes out(base::ByteSpan(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)));
  // BIO_get_mem_data hands out the BIO's own buffer, not a copy, so the PEM text has to be wiped
  // here before bio goes out of scope. This must come after out has taken its copy.
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return out;
}

// A new folder "<prefix>-*" in the system's temporary folder, mode 0700.
base::Result<std::string> makeTempDir(std::string_view prefix) {
  std::string root = base::Getenv("TMPDIR");
  if (root.empty()) root = "/tmp";
  std::string tmpl = base::JoinPath(root, std::string(prefix) + "-XXXXXX");
  // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
  // buffer; the finished path is read back from there.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return base::Fail(base::PathErr("mkdtemp", tmpl, errno));
  return std::string(buf.data());
}

// Takes the half-filled result by value, so callers move in one that already carries algorithm,
// group and test ID and return it in a single statement.
vectorTestResult withStatus(vectorTestResult r, std::string_view status, std::string reason = "") {
  r.Status = std::string(status);
  r.Reason = std::move(reason);
  return r;
}

// SHA-384 and SHA-512 are picked out and whatever else comes in falls to the SHA-256 mechanism, as
// in the two functions below; an unlisted hash is thus not reported here.
keyring::Mechanism rsaPSSMech(crypto::Hash h) {
  if (h == crypto::Hash::SHA384) return keyring::CKM_SHA384_RSA_PKCS_PSS;
  if (h == crypto::Hash::SHA512) return keyring::CKM_SHA512_RSA_PKCS_PSS;
  return keyring::CKM_SHA256_RSA_PKCS_PSS;
}
keyring::Mechanism rsaPKCSMech(crypto::Hash h) {
  if (h == crypto::Hash::SHA384) return keyring::CKM_SHA384_RSA_PKCS;
  if (h == crypto::Hash::SHA512) return keyring::CKM_SHA512_RSA_PKCS;
  return keyring::CKM_SHA256_RSA_PKCS;
}
keyring::Mechanism ecdsaMech(crypto::Hash h) {
  if (h == crypto::Hash::SHA384) return keyring::CKM_ECDSA_SHA384;
  if (h == crypto::Hash::SHA512) return keyring::CKM_ECDSA_SHA512;
  return keyring::CKM_ECDSA_SHA256;
}
// The hashes of the pre-hash mechanisms, in the order of both ranges.
int preHashIndex(crypto::Hash h) {
  using H = crypto::Hash;
  // The index is added to the SHA-256 constant of a range, so the numbers must follow the order of
  // the mechanism constants. -1 marks a hash that has no pre-hash mechanism.
  switch (h) {
    case H::SHA256: return 0;
    case H::SHA384: return 1;
    case H::SHA512: return 2;
    case H::SHA3_224: return 3;
    case H::SHA3_256: return 4;
    case H::SHA3_384: return 5;
    case H::SHA3_512: return 6;
    default: return -1;
  }
}
// SHA3-224 has index 3, which gives CKM_HASH_ML_DSA_SHA256 + 3. A hash without an index gives
// mechanism 0 instead of a neighbour in the range.
keyring::Mechanism hashMLDSAMech(crypto::Hash h) {
  int i = preHashIndex(h);
  return i < 0 ? 0 : keyring::CKM_HASH_ML_DSA_SHA256 + static_cast<keyring::Mechanism>(i);
}
keyring::Mechanism hashSLHDSAMech(crypto::Hash h) {
  int i = preHashIndex(h);
  return i < 0 ? 0 : keyring::CKM_HASH_SLH_DSA_SHA256 + static_cast<keyring::Mechanism>(i);
}

}  // namespace

// Builds the options for signing and verifying alike, so runSign and runVerify ask the provider
// for the same mechanism for a given case. An algorithm outside the five leaves the mechanism as
// SignOpts sets it up.
keyring::SignOpts signOptsFor(const Case& c) {
  keyring::SignOpts o;
  o.ClientMechanism = 0;
  if (c.Algo == vectors::kRSA) {
    // Any RSA signature type other than "pss" is taken as PKCS#1 v1.5.
    o.Mechanism = c.SigType == "pss" ? rsaPSSMech(c.HashFunc) : rsaPKCSMech(c.HashFunc);
    o.HashFunc = c.HashFunc;
  } else if (c.Algo == vectors::kECDSA) {
    o.Mechanism = ecdsaMech(c.HashFunc);
    o.HashFunc = c.HashFunc;
  } else if (c.Algo == vectors::kEdDSA) {
    o.Mechanism = keyring::CKM_EDDSA;
  } else if (c.Algo == vectors::kMLDSA || c.Algo == vectors::kSLHDSA) {
    bool ml = c.Algo == vectors::kMLDSA;
    // No hash means the pure scheme, where HashFunc stays untouched; a named hash selects the
    // pre-hash variant, and the hash is passed along with it.
    if (c.HashFunc == crypto::Hash::None) {
      o.Mechanism = ml ? keyring::CKM_ML_DSA : keyring::CKM_SLH_DSA;
    } else {
      o.Mechanism = ml ? hashMLDSAMech(c.HashFunc) : hashSLHDSAMech(c.HashFunc);
      o.HashFunc = c.HashFunc;
    }
    // Both the pure and the pre-hash variants carry these two: the deterministic flag has to match
    // the case, since runSign compares bytes when it is set, and the context string is an input of
    // the signature.
    o.Deterministic = c.Deterministic;
    o.Context = c.Context;
  }
  return o;
}

// ---------------------------------------------------------------------------
// Installers.

base::Result<CryptokiObjectRef> importInstaller::install(const base::Context& ctx, const Case& c) {
  // The key takes a detour through a file because ImportKey is given a path: DER, then PEM, then a
  // staged file, then the import. The plain DER is wiped as soon as SecretBytes has its copy.
  auto der = marshalPKCS8(c.PrivKey.get());
  if (!der) return base::Fail(der.error());
  base::SecretBytes derSecret(*der);
  OPENSSL_cleanse(der->data(), der->size());
  auto pem = pemBlock("PRIVATE KEY", derSecret.span());
  if (!pem) return base::Fail(pem.error());
  // Counted up before the name is built, so that the staged file and the label of the third key
  // both end in 3 and repeated keys do not collide within a run.
  ++n_;
  std::string path = base::JoinPath(stageDir_, base::Sprintf("vec-%s-%d.pem", c.Algo, n_));
  if (auto st = base::WriteFile(path, pem->span(), 0600); !st) return base::Fail(st.error());
  keyring::ImportKeyOpts opts;
  opts.Label = base::Sprintf("vector-%s-%d", c.Algo, n_);
  opts.FilePath = path;
  // The staged file is removed before the outcome is looked at, so a failed import does not leave
  // the private key behind in the staging folder either.
  auto obj = provider_.ImportKey(ctx, opts);
  (void)base::RemoveIfExists(path);
  if (!obj) return base::Fail(obj.error());
  CryptokiObjectRef ref;
  ref.ID = obj->ID;
  // Remembered just for a keyring that outlives the run; the ephemeral one is deleted as a whole
  // folder.
  if (deleteOnClose_) imported_.push_back(ref);
  return ref;
}

// Keeps going after a failed deletion, so one stubborn key does not keep the others or the staging
// folder in place; the errors are joined into one. The list is emptied, so a second call does not
// delete the same keys again.
base::Status importInstaller::cleanup(const base::Context& ctx) {
  std::vector<base::Error> errs;
  for (const CryptokiObjectRef& ref : imported_) {
    if (auto st = provider_.DeleteObject(ctx, ref); !st) {
      errs.push_back(base::Errorf("delete vector key %s: %w", ref.ID, st.error()));
    }
  }
  imported_.clear();
  if (auto st = base::RemoveAll(stageDir_); !st) {
    errs.push_back(base::Errorf("remove staging folder: %w", st.error()));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(errs));
}

// Storing overwrites the one target key, so it is skipped while consecutive cases share a key:
// keys A, A, B cause two stores, while A, B, A cause three. Takes ownership of der, which ends up
// in last_ or is wiped.
base::Result<CryptokiObjectRef> storeInstaller::storeIfNew(const base::Context& ctx, base::Bytes der, bool raw,
                                                          const Case& c) {
  if (der != last_) {
    if (!last_.empty()) OPENSSL_cleanse(last_.data(), last_.size());
    // last_ is set even when the store then fails, and the error is kept beside it. Further cases
    // with the same key get that error back without another attempt on the keyring.
    last_ = std::move(der);
    base::Status st = raw ? store_.StoreRawKey(ctx, ref_, last_) : store_.StoreKey(ctx, ref_, c.PrivKey.get());
    lastErr_ = st ? std::nullopt : std::optional<base::Error>(st.error());
  } else {
    OPENSSL_cleanse(der.data(), der.size());
  }
  if (lastErr_) return base::Fail(*lastErr_);
  return ref_;
}

base::Result<CryptokiObjectRef> storeInstaller::install(const base::Context& ctx, const Case& c) {
  auto der = marshalPKCS8(c.PrivKey.get());
  if (!der) return base::Fail(der.error());
  return storeIfNew(ctx, std::move(*der), false, c);
}

// c.PKCS8 is copied into the by-value parameter, so wiping it later does not touch the case, which
// a further pass needs again.
base::Result<CryptokiObjectRef> storeInstaller::installRaw(const base::Context& ctx, const Case& c) {
  return storeIfNew(ctx, c.PKCS8, true, c);
}

// Forgets the last key, so the next install stores even an identical one. caseLoop calls this
// before the second and later passes, which is what makes a repeat write the key anew.
void storeInstaller::reset() {
  if (!last_.empty()) OPENSSL_cleanse(last_.data(), last_.size());
  last_.clear();
  lastErr_.reset();
}

// ---------------------------------------------------------------------------
// The runner.

vectorTestResult vectorRunner::run(const base::Context& ctx, const Case& c) {
  // The identity is filled in first, so that skipped and failed cases can still be told apart in
  // the summary.
  vectorTestResult r;
  r.Algo = c.Algo;
  r.Group = c.Group;
  r.TestID = c.TestID;
  if (!c.SkipReason.empty()) return withStatus(std::move(r), kStatusSkip, c.SkipReason);
  // Cases skipped by their own reason do not count. The number goes into the label of the public
  // key in runVerify and keeps those labels distinct.
  ++n;
  // A provider that imports public keys can also run cases without a private key, by checking the
  // vector's signature. Signing is preferred when both are possible. Without an importer, raw
  // PKCS#8 bytes are the fallback for a missing parsed key.
  if (pubImporter) {
    if (c.PrivKey) return runSign(ctx, c, std::move(r), false);
    if (c.Algo == vectors::kSLHDSA) return withStatus(std::move(r), kStatusSkip, "file provider has no SLH-DSA support");
    if (!c.PubKey.empty() && !c.ExpectedSig.empty()) return runVerify(ctx, c, std::move(r));
    return withStatus(std::move(r), kStatusSkip, "no runnable path for this provider");
  }
  if (c.PrivKey) return runSign(ctx, c, std::move(r), false);
  if (!c.PKCS8.empty()) return runSign(ctx, c, std::move(r), true);
  return withStatus(std::move(r), kStatusSkip, "zolhsm has no usable verify; vector carries no importable private key");
}

vectorTestResult vectorRunner::runSign(const base::Context& ctx, const Case& c, vectorTestResult r, bool raw) {
  // A placeholder, since Result needs a value; both branches below replace it or return before it
  // is read.
  base::Result<CryptokiObjectRef> ref = base::Fail(std::string("no installer"));
  if (raw) {
    auto* ri = dynamic_cast<rawKeyInstaller*>(inst.get());
    if (!ri) return withStatus(std::move(r), kStatusSkip, "provider cannot import raw PQC keys");
    ref = ri->installRaw(ctx, c);
  } else {
    ref = inst->install(ctx, c);
  }
  // A key that cannot be installed is a skip, not a failure: it tells what the keyring supports
  // and says nothing about its signatures. From here on errors count as failures.
  if (!ref) return withStatus(std::move(r), kStatusSkip, "store key: " + ref.error().Message());
  auto data = c.Digest();
  if (!data) return withStatus(std::move(r), kStatusFail, "digest: " + data.error().Message());
  auto sig = provider->Sign(ctx, *ref, *data, signOptsFor(c));
  if (!sig) return withStatus(std::move(r), kStatusFail, "sign: " + sig.error().Message());
  // A deterministic scheme has one right answer, so the bytes must equal the vector's. Other
  // signatures differ from run to run and are checked with Validate instead, which earns the
  // weaker "validated" status.
  if (c.Deterministic) {
    if (*sig == c.ExpectedSig) return withStatus(std::move(r), kStatusMatched);
    return withStatus(std::move(r), kStatusFail, "signature does not match the test vector");
  }
  if (auto st = c.Validate(*sig); !st) {
    return withStatus(std::move(r), kStatusFail, "produced signature invalid: " + st.error().Message());
  }
  return withStatus(std::move(r), kStatusValidated);
}

// Needs a non-empty PubKey and ExpectedSig, which run checks before it calls. The vector's
// signature must verify and a damaged copy must not.
vectorTestResult vectorRunner::runVerify(const base::Context& ctx, const Case& c, vectorTestResult r) {
  auto obj = pubImporter->ImportPublicKey(ctx, c.PubKey, base::Sprintf("vector-verify-%s-%d", c.Algo, n));
  if (!obj) return withStatus(std::move(r), kStatusFail, "import public key: " + obj.error().Message());
  auto data = c.Digest();
  if (!data) return withStatus(std::move(r), kStatusFail, "digest: " + data.error().Message());
  CryptokiObjectRef ref;
  ref.ID = obj->ID;
  keyring::SignOpts opts = signOptsFor(c);
  if (auto st = provider->Verify(ctx, ref, *data, c.ExpectedSig, opts); !st) {
    return withStatus(std::move(r), kStatusFail, "verify vector signature: " + st.error().Message());
  }
  base::Bytes corrupted = c.ExpectedSig;
  // Flips the eight bits of the first byte, for example 0x30 to 0xCF, so the copy is sure to
  // differ. Indexing 0 relies on the signature not being empty.
  corrupted[0] ^= 0xFF;
  // Guards against a Verify that accepts whatever it is given; without this check such a provider
  // would pass the first half.
  if (provider->Verify(ctx, ref, *data, corrupted, opts)) {
    return withStatus(std::move(r), kStatusFail, "corrupted signature verified as valid");
  }
  return withStatus(std::move(r), kStatusMatched);
}

// ---------------------------------------------------------------------------
// Setup.

base::Result<vectorSetup> newEphemeralFileProvider() {
  // Two folders are made, one for the keyring and one for staged PEM files. Each failure below
  // removes what exists so far, because the caller gets no cleanup function with an error.
  auto dir = makeTempDir("tolvane-vectortest");
  if (!dir) return base::Fail(dir.error());
  auto stage = makeTempDir("tolvane-vectorstage");
  if (!stage) {
    (void)base::RemoveAll(*dir);
    return base::Fail(stage.error());
  }
  auto p = keyring::file::Provider::New(*dir, "");
  if (!p) {
    (void)base::RemoveAll(*stage);
    (void)base::RemoveAll(*dir);
    return base::Errorf("create file provider: %w", p.error());
  }
  vectorSetup s;
  s.runner = std::make_unique<vectorRunner>();
  std::shared_ptr<keyring::file::Provider> fp = std::move(*p);
  s.runner->provider = fp;
  s.runner->inst = std::make_unique<importInstaller>(*fp, *stage, false);
  s.runner->pubImporter = fp.get();
  // Copies the two paths, as the locals are gone when it runs. Both removals are tried even if the
  // first one fails.
  s.cleanup = [stage = *stage, dir = *dir](const base::Context&) -> base::Status {
    std::vector<base::Error> errs;
    for (const std::string& d : {stage, dir}) {
      if (auto st = base::RemoveAll(d); !st) errs.push_back(st.error());
    }
    if (errs.empty()) return {};
    return base::Fail(base::Join(errs));
  };
  return s;
}

// Finds the one key that the run may overwrite. The checks go from an empty keyring to missing
// consent, so --force is asked for once the label is known to name exactly one key.
base::Result<keyring::CryptokiObject> selectZolhsmTarget(const VectorOptions& opts, const base::Context& ctx,
                                                         keyring::Provider& provider) {
  auto objs = provider.ListObjects(ctx);
  if (!objs) return base::Fail(objs.error());
  if (objs->empty()) return base::Fail(std::string("no keys found in the zolhsm keyring"));
  if (opts.vectorKey.empty()) return base::Fail(std::string("select a key to overwrite (choose one in the form, or pass --key)"));
  std::vector<const keyring::CryptokiObject*> found;
  for (const auto& o : *objs) {
    if (o.Label != opts.vectorKey) continue;
    // An empty context matches keys of whatever context; two keys with the same label then count
    // as ambiguous and are refused, not picked by order.
    if (!opts.vectorContext.empty() && o.KeyContext != opts.vectorContext) continue;
    found.push_back(&o);
  }
  if (found.empty()) return base::Errorf("no key labelled %q found", opts.vectorKey);
  if (found.size() > 1) return base::Errorf("multiple keys labelled %q; pass --context to disambiguate", opts.vectorKey);
  if (!opts.vectorForce) return base::Fail(std::string("refusing to overwrite without confirmation; pass --force"));
  // Returns a copy, since the pointers in found lead into the local list.
  return *found[0];
}

base::Result<vectorSetup> setupVectorProvider(CliRun& run, const VectorOptions& opts, const base::Context& ctx) {
  if (opts.vectorKeyring.empty()) return newEphemeralFileProvider();
  auto opened = providerByName(run, opts.vectorKeyring);
  if (!opened) return base::Fail(opened.error());
  // Shared, because the runner and the cleanup function both hold the provider; the error paths
  // below close it themselves.
  std::shared_ptr<keyring::Provider> p = std::move(*opened);
  std::string name = p->Name();
  if (name == "file") {
    auto stage = makeTempDir("tolvane-vectortest");
    if (!stage) {
      (void)p->Close();
      return base::Fail(stage.error());
    }
    auto inst = std::make_unique<importInstaller>(*p, *stage, true);
    // The runner takes over the installer, and cleanup reaches it through this plain pointer. The
    // cleanup must therefore run while the setup's runner still exists.
    importInstaller* raw = inst.get();
    vectorSetup s;
    s.runner = std::make_unique<vectorRunner>();
    s.runner->provider = p;
    s.runner->inst = std::move(inst);
    // Null when the provider does not offer the interface, and then run takes the branch that has
    // no verifying path.
    s.runner->pubImporter = keyring::Offers<keyring::PublicKeyImporter>(*p);
    s.cleanup = [raw, p](const base::Context& c) -> base::Status {
      base::Status st = raw->cleanup(c);
      (void)p->Close();
      return st;
    };
    return s;
  }
  if (name == "zolhsm") {
    auto* storer = keyring::Offers<keyring::KeyStorer>(*p);
    if (!storer) {
      (void)p->Close();
      return base::Fail(std::string("zolhsm provider does not support storekey"));
    }
    auto target = selectZolhsmTarget(opts, ctx, *p);
    if (!target) {
      (void)p->Close();
      return base::Fail(target.error());
    }
    CryptokiObjectRef ref;
    ref.ID = target->ID;
    vectorSetup s;
    s.runner = std::make_unique<vectorRunner>();
    s.runner->provider = p;
    s.runner->inst = std::make_unique<storeInstaller>(*storer, ref);
    // Just closes the provider. The target key keeps the last vector key stored in it, as its
    // former material cannot be put back.
    s.cleanup = [p](const base::Context&) -> base::Status {
      (void)p->Close();
      return {};
    };
    return s;
  }
  (void)p->Close();
  return base::Errorf("vector-tests supports the file and zolhsm keyrings, not %q", name);
}

}  // namespace tolvane::cli
