// The signing road of git's signing program: the payload from standard input,
// the key from the repository's configuration, a detached X.509 CMS or OpenPGP
// signature on standard output.

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "drivers/git/internal.h"
#include "internal/procinfo/mask.h"
#include "internal/procinfo/procinfo.h"
#include "keyring/keyring.h"
#include "keyring/krconfig/krconfig.h"
#include "signing/cms/cms.h"
#include "signing/openpgp/openpgp.h"

namespace tolvane::drivers::git {

namespace {

// Closes the provider on every way out.
struct ProviderCloser {
  keyring::Provider* p;
  ~ProviderCloser() {
    if (p) (void)p->Close();
  }
};

// The set-up of OpenSSL that every signature pays on first use: its
// configuration, the decoders a key file and a certificate go through, the
// random generator. Done while git answers for the settings, it costs no time
// of its own; nothing of it is observable beyond the library's caches.
void warmCrypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_PKEY* unused = nullptr;
  if (OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&unused, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR,
                                                           nullptr, nullptr)) {
    OSSL_DECODER_CTX_free(d);
  }
  unsigned char scratch[16];
  (void)RAND_bytes(scratch, sizeof scratch);
  OPENSSL_cleanse(scratch, sizeof scratch);
  ERR_clear_error();
}

keyring::CryptokiObjectRef signingRef(const std::string& keyLabel) {
  keyring::CryptokiObjectRef ref;
  ref.Label = keyLabel;
  return ref;
}

}  // namespace

base::Result<std::unique_ptr<keyring::Provider>> openProvider(const std::string& keyringName) {
  config::Store store = config::DefaultStore();
  auto cfg = store.LoadKeyring(keyringName);
  if (!cfg) return base::Errorf("git: load keyring %q: %w", keyringName, cfg.error());
  keyring::krconfig::Options opts;
  opts.Store = store;
  auto p = keyring::krconfig::Build(*cfg, opts);
  if (!p) return base::Errorf("git: open keyring %q: %w", keyringName, p.error());
  return std::move(*p);
}

keyring::Mechanism rawSignMechanism(keyring::Mechanism m) { return keyring::RawSignMechanism(m); }

std::string signFormat(const std::string& repo) {
  std::string f = gitConfigGet(repo, "tolvane.format");
  if (ValidFormat(f)) return f;
  f = gitConfigGet(repo, "gpg.format");
  if (ValidFormat(f)) return f;
  return "openpgp";
}

std::string signFormatOf(const std::map<std::string, std::string>& config) {
  for (const char* key : {"tolvane.format", "gpg.format"}) {
    auto it = config.find(key);
    if (it != config.end() && ValidFormat(it->second)) return it->second;
  }
  return "openpgp";
}

base::Result<std::string> signX509(crypto::DigestSigner& signer, const keyring::CryptokiObject& obj,
                                   base::ByteSpan data) {
  if (!obj.Certificate) {
    return base::Errorf(
        "git: signing key has no x509 certificate; re-run `tolvane git install` with a key that has one, or "
        "--format openpgp");
  }
  signing::cms::SignedData sd = signing::cms::NewSignedData(data);
  sd.SetDetached(true);
  sd.AddSigner(obj.Certificate.get(), &signer);
  for (const auto& c : obj.CertChain) sd.AddCertificate(c.get());
  auto der = sd.Finish();
  if (!der) return base::Errorf("git: build CMS signature: %w", der.error());
  return pemEncode("SIGNED MESSAGE", *der);
}

uint64_t keyIDFromObj(const keyring::CryptokiObject& obj) {
  const std::string& f = obj.Fingerprint;
  if (f.size() < 16) return 0;
  uint64_t id = 0;
  for (char c : std::string_view(f).substr(f.size() - 16)) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
    id = id << 4 | d;
  }
  return id;
}

uint64_t openpgpKeyID(const crypto::DigestSigner& signer, const keyring::CryptokiObject& obj) {
  crypto::PublicKey pub = signer.Public();
  if (!pub.empty()) {
    if (auto body = signing::openpgp::MarshalPublicKeyBody(pub, signing::openpgp::KeyEpoch)) {
      return signing::openpgp::V4KeyID(body->Body);
    }
  }
  return keyIDFromObj(obj);
}

uint64_t parseKeyID(std::string_view s) {
  if (s.empty() || s.size() > 16) return 0;
  uint64_t id = 0;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
    else return 0;
    id = id << 4 | d;
  }
  return id;
}

base::Result<std::string> signOpenPGP(crypto::DigestSigner& signer, const keyring::CryptokiObject& obj,
                                      base::ByteSpan data, uint64_t keyIDOverride) {
  uint64_t keyID = keyIDOverride != 0 ? keyIDOverride : openpgpKeyID(signer, obj);
  uint8_t pubAlgo = signing::openpgp::PubKeyAlgoForKeyParam(obj.KeyParam);
  uint8_t hashAlgo = signing::openpgp::HashAlgoForKeyParam(obj.KeyParam);
  base::Bytes packet;
  auto st = signing::openpgp::CreateDetachedSignatureAlgo(
      [&](base::ByteSpan b) -> base::Status {
        packet.insert(packet.end(), b.begin(), b.end());
        return {};
      },
      data, signer, keyID, hashAlgo, pubAlgo);
  if (!st) return base::Errorf("git: create openpgp signature: %w", st.error());
  return signing::openpgp::ArmorSignature(packet);
}

std::pair<std::string, std::string> triggeringCommand() {
  auto info = internal::procinfo::Command(::getppid());
  // The command line travels on to the keyring (and a remote service): no
  // password given on it may go with it.
  return {info.Exe, internal::procinfo::MaskCommandLine(info.CmdLine)};
}

namespace {

base::Status handleGPGSign(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  StatusWriter status = statusWriter(args, out);
  auto payload = base::ReadStream(in);
  if (!payload) return base::Errorf("git: read data to sign: %w", payload.error());

  // git runs its signing program in the top level of the work tree.
  const std::vector<std::string> keys = {"tolvane.keyring", "tolvane.key", "tolvane.format", "gpg.format",
                                         "tolvane.gpgkeyid"};
  std::map<std::string, std::string> config;
  if (auto direct = readConfigDirect(".", keys)) {
    // Nothing to wait for: the crypto set-up happens where it is first needed
    // (the part of it that only fills caches would be time of its own here).
    config = std::move(*direct);
  } else {
    // Every setting in one git run: each run costs a process start, which the
    // crypto set-up fills.
    auto pending = std::async(std::launch::async, [&keys] { return gitConfigGetEach(".", keys); });
    warmCrypto();
    config = pending.get();
  }
  const std::string keyringName = config["tolvane.keyring"];
  const std::string keyLabel = config["tolvane.key"];
  if (keyringName.empty()) {
    return base::Errorf("git: this repo isn't configured for tolvane signing (run `tolvane git install`)");
  }
  // Without a key name the keyring's first object would sign, whatever it is
  // for: refuse instead.
  if (keyLabel.empty()) {
    return base::Errorf("git: tolvane.key is not set, so no signing key is chosen in keyring %q (run `tolvane git "
                        "install --key <label>`)",
                        keyringName);
  }
  auto provider = openProvider(keyringName);
  if (!provider) return base::Fail(provider.error());
  ProviderCloser closer{provider->get()};
  keyring::Provider& p = **provider;

  base::Context ctx = base::Context::Background();
  if (auto [exe, cmdLine] = triggeringCommand(); !exe.empty() || !cmdLine.empty()) {
    keyring::CallerInfo ci;
    ci.Executable = exe;
    ci.CommandLine = cmdLine;
    ctx = keyring::WithCallerInfo(ctx, ci);
  }

  keyring::CryptokiObjectRef ref = signingRef(keyLabel);
  auto obj = p.GetObject(ctx, ref);
  if (!obj) {
    return base::ErrorfIs(keyring::ErrKeyNotFound, "git: signing key %q not found in keyring %q", keyLabel,
                          keyringName);
  }

  keyring::ProviderSigner signer(ctx, p, ref, keyring::DefaultSignOpts(obj->KeyParam));
  writeStatus(status, "BEGIN_SIGNING");

  base::Result<std::string> sig;
  if (signFormatOf(config) == "x509") {
    sig = signX509(signer, *obj, *payload);
  } else {
    uint64_t keyID = parseKeyID(config["tolvane.gpgkeyid"]);
    sig = signOpenPGP(signer, *obj, *payload, keyID);
  }
  if (!sig) return base::Fail(sig.error());
  writeStatus(status, "SIG_CREATED S 1 8 00 0 0");

  if (std::fwrite(sig->data(), 1, sig->size(), out) != sig->size() || std::fflush(out) != 0) {
    return base::Errorf("git: write signature: %w", base::Error(std::strerror(errno)));
  }
  return {};
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

}  // namespace

base::Status HandleGPG(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  if (hasFlag(args, "--verify")) return handleGPGVerify(args, in);
  return handleGPGSign(args, in, out);
}

}  // namespace tolvane::drivers::git
