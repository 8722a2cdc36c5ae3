#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/writebehind.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/rpm/rpm.h"
#include "signing/signercommon.h"

namespace tolvane::signing::rpm {
namespace {

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "rpm";
  c.UseCertificates = false;
  return c;
}();

constexpr uint32_t TagDSA = 267, TagRSA = 268, TagPGP = 1002, TagGPG = 1005;

base::Result<RPM> parseFile(const std::string& path) {
  auto r = Parse(path);
  if (!r) return base::Fail(NewFormatError("rpm", path, r.error()));
  return r;
}

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kFlushEvery = 32 << 20;

inline const base::Error ErrChangedWhileSigning = base::ErrFileChanged;
// The package manager's own words for a package it will not sign.
inline const base::Error ErrCorrupt("not signing corrupt package");

base::Result<base::Bytes> hashedSignature(crypto::Hasher h, crypto::DigestSigner& key, uint8_t hashAlgo,
                                          uint8_t pubKeyAlgo) {
  base::Bytes sig;
  auto st = openpgp::CreateDetachedSignatureHashed(
      [&](base::ByteSpan b) -> base::Status {
        sig.assign(b.begin(), b.end());
        return {};
      },
      std::move(h), key, 0, hashAlgo, pubKeyAlgo);
  if (!st) return base::Fail(st.error());
  return sig;
}

// The payload from the input to the output's end, in the kernel where it can.
base::Status copyPayload(int in, const Head& head, base::AtomicFile& out, const std::string& path) {
  uint64_t off = head.PayloadOffset, left = head.PayloadSize;
  while (left > 0) {
    loff_t from = loff_t(off);
    ssize_t k = ::copy_file_range(in, &from, out.fd(), nullptr, size_t(std::min<uint64_t>(left, 1 << 30)), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // not offered here: the plain copy below
    off += uint64_t(k);
    left -= uint64_t(k);
  }
  base::Bytes buf(left > 0 ? kChunk : 0);
  while (left > 0) {
    ssize_t n = ::pread(in, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(NewFormatError("rpm", path, base::PathErr("read", path, errno)));
    if (n == 0) return base::Fail(NewFormatError("rpm", path, ErrChangedWhileSigning));
    if (auto w = out.Write(base::ByteSpan(buf).first(size_t(n))); !w) return base::Errorf("rpm: write output: %w", w.error());
    off += uint64_t(n);
    left -= uint64_t(n);
  }
  return {};
}

// Both signatures checked against the key's public key from the digests they
// were made from, as Verify would check them in the written file.
std::shared_ptr<const VerifyResult> checkSignatures(base::ByteSpan headerSig, const crypto::Hasher& headerHash,
                                                    base::ByteSpan fullSig, const crypto::Hasher& fullHash,
                                                    const crypto::PublicKey& pub, const std::string& out) {
  if (pub.empty()) return nullptr;
  auto v = std::make_shared<VerifyResult>();
  v->Format = "rpm";
  v->File = out;
  v->Signer = "RPM header+payload signature present";
  struct One {
    base::ByteSpan packet;
    const crypto::Hasher& hash;
    const char* what;
  };
  for (const One& o : {One{headerSig, headerHash, "header-only signature: "},
                       One{fullSig, fullHash, "header+payload signature: "}}) {
    auto copy = o.hash.Copy();
    if (!copy) return nullptr;
    auto body = openpgp::internal::firstSignatureBody(o.packet);
    if (!body) return nullptr;
    auto info = openpgp::ReadSignature(*body);
    if (!info) return nullptr;
    auto feed = [&](crypto::Hasher& h) { h = std::move(*copy); };
    if (auto st = openpgp::internal::verifySignature(*body, *info, feed, pub); !st) {
      v->Error = o.what + st.error().Message();
      return v;
    }
  }
  v->Valid = true;
  v->SignerPublicKey = pub;
  return v;
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= 4 && header[0] == 0xED && header[1] == 0xAB && header[2] == 0xEE && header[3] == 0xDB) {
    return Format("rpm");
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {"rpm"}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    // Lead and headers are read; the payload stays in the file, hashed in one
    // pass and then copied, so memory does not grow with the package.
    auto head = ParseHead(path);
    if (!head) return base::Fail(NewFormatError("rpm", path, head.error()));
    const RPM& pkg = head->Package;
    const int in = head->File.fd();
    if (pkg.HasSignature() && !opts.Force) return base::Fail(NewFormatError("rpm", path, ErrAlreadySigned));
    // A package that its own digests or regions call corrupt is not signed:
    // the header digests now, the payload's as it is read below.
    auto payloadDigest = pkg.PayloadDigestOf();
    if (!payloadDigest) {
      if (payloadDigest.error().Is(ErrUnsupportedInput)) return base::Fail(NewFormatError("rpm", path, payloadDigest.error()));
      return base::Fail(NewFormatError("rpm", path, base::Errorf("%w: %w", ErrCorrupt, payloadDigest.error())));
    }
    DigestCheck headerDigests = pkg.CheckHeaderDigests(false);
    if (!headerDigests.Failure.empty()) {
      return base::Fail(NewFormatError("rpm", path, base::Errorf("%w: %s", ErrCorrupt, headerDigests.Failure)));
    }
    std::optional<crypto::Hasher> payloadHash;
    if (*payloadDigest) {
      auto h = crypto::Hasher::New((*payloadDigest)->Hash);
      if (!h) return base::Fail(NewFormatError("rpm", path, h.error()));
      payloadHash.emplace(std::move(*h));
    }
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());
    crypto::DigestSigner& key = *id->Key;
    const bool isRSA = key.Public().kind() == crypto::PublicKey::Kind::RSA;
    const uint8_t hashAlgo = openpgp::HashAlgoForSigner(key);
    const uint8_t pubKeyAlgo = openpgp::PubKeyAlgoForSigner(key);

    struct stat before {};
    if (::fstat(in, &before) != 0) return base::Fail(NewFormatError("rpm", path, base::PathErr("stat", path, errno)));
    auto hash = openpgp::internal::hashFor(hashAlgo);
    if (!hash) return base::Errorf("rpm: header-only signature: %w", hash.error());
    auto headerHash = crypto::Hasher::New(*hash);
    if (!headerHash) return base::Errorf("rpm: header-only signature: %w", headerHash.error());
    headerHash->Update(pkg.MainHeader);
    auto fullHash = headerHash->Copy();
    if (!fullHash) return base::Errorf("rpm: header+payload signature: %w", fullHash.error());

    // The package is written straight into the temporary output; the target is
    // replaced only once all of it is there.
    const std::string out = req.Output.empty() ? path : req.Output;
    auto file = base::AtomicFile::Create(out, req.Landing());
    if (!file) return base::Errorf("rpm: write output: %w", file.error());
    const int fd = file->fd();

    // The new signature header nearly always takes the old one's room (its
    // reserved space gives way), so the payload is written where it lies in the
    // input as it is hashed: one read, and what was hashed is what was written.
    (void)::posix_fadvise(in, off_t(head->PayloadOffset), 0, POSIX_FADV_SEQUENTIAL);
    {
      base::Bytes buf(kChunk);
      uint64_t off = head->PayloadOffset, left = head->PayloadSize, flushed = off;
      while (left > 0) {
        ssize_t n = ::pread(in, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(NewFormatError("rpm", path, base::PathErr("read", path, errno)));
        if (n == 0) return base::Fail(NewFormatError("rpm", path, ErrChangedWhileSigning));
        base::ByteSpan chunk = base::ByteSpan(buf).first(size_t(n));
        fullHash->Update(chunk);
        if (payloadHash) payloadHash->Update(chunk);
        if (auto w = base::PwriteAll(fd, chunk, off, file->TempPath()); !w) return base::Errorf("rpm: write output: %w", w.error());
        off += uint64_t(n);
        left -= uint64_t(n);
        // Write-back starts while the rest is hashed, so the flush at the end
        // waits for little.
        if (off - flushed >= kFlushEvery) {
          (void)::sync_file_range(fd, off_t(flushed), off_t(off - flushed), SYNC_FILE_RANGE_WRITE);
          flushed = off;
        }
      }
    }
    if (payloadHash) {
      if (std::string bad = (*payloadDigest)->Compare(payloadHash->Finish()); !bad.empty()) {
        return base::Fail(NewFormatError("rpm", path, base::Errorf("%w: %s", ErrCorrupt, bad)));
      }
    }
    auto headerCheck = headerHash->Copy();
    auto fullCheck = fullHash->Copy();
    if (!headerCheck || !fullCheck) return base::Errorf("rpm: header-only signature: %w", ErrChangedWhileSigning);
    auto headerSig = hashedSignature(std::move(*headerHash), key, hashAlgo, pubKeyAlgo);
    if (!headerSig) return base::Errorf("rpm: header-only signature: %w", headerSig.error());
    auto fullSig = hashedSignature(std::move(*fullHash), key, hashAlgo, pubKeyAlgo);
    if (!fullSig) return base::Errorf("rpm: header+payload signature: %w", fullSig.error());

    // Lead, signature header, padding and main header (the payload is not in `pkg`).
    base::Bytes front;
    auto st = pkg.RebuildWithSignatures(
        [&](base::ByteSpan b) -> base::Status {
          front.insert(front.end(), b.begin(), b.end());
          return {};
        },
        *headerSig, *fullSig, isRSA);
    if (!st) return base::Errorf("rpm: rebuild: %w", st.error());
    if (front.size() == head->PayloadOffset) {
      if (auto w = base::PwriteAll(fd, front, 0, file->TempPath()); !w) return base::Errorf("rpm: write output: %w", w.error());
    } else {
      // The header changed size: the payload moves, copied from the input once
      // more, which must not have changed since it was hashed.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return base::Errorf("rpm: write output: %w", base::PathErr("truncate", file->TempPath(), errno));
      }
      if (auto w = file->Write(front); !w) return base::Errorf("rpm: write output: %w", w.error());
      if (auto c = copyPayload(in, *head, *file, path); !c) return base::Fail(c.error());
      struct stat after {};
      if (::fstat(in, &after) != 0 || after.st_size != before.st_size ||
          after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
          after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        return base::Fail(NewFormatError("rpm", path, ErrChangedWhileSigning));
      }
    }
    if (auto c = file->Commit(); !c) return base::Errorf("rpm: write output: %w", c.error());
    SignResult r;
    r.Format = "rpm";
    r.File = out;
    r.Signed = true;
    r.Checked = checkSignatures(*headerSig, *headerCheck, *fullSig, *fullCheck, key.Public(), out);
    return r;
  });
}

namespace {

VerifyResult verifyPackage(const RPM* pkg, const std::string& path, const VerifyOpts& opts) {
  VerifyResult r;
  r.Format = "rpm";
  r.File = path;
  if (!pkg->HasSignature()) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "RPM signature present";
  auto headerSig = pkg->GetSignatureTag(TagRSA);
  if (!headerSig) headerSig = pkg->GetSignatureTag(TagDSA);
  auto fullSig = pkg->GetSignatureTag(TagPGP);
  if (!fullSig) fullSig = pkg->GetSignatureTag(TagGPG);
  if (headerSig) r.Signer = "RPM header-only signature present";
  if (fullSig) r.Signer = "RPM header+payload signature present";
  // The digests need no key: a package changed after it was built is named so
  // whatever key is at hand.
  DigestCheck digests = pkg->CheckDigests();
  if (!digests.Failure.empty()) {
    r.Error = digests.Failure;
    r.Cause = digests.Cause;
    return r;
  }
  // Without the signer's key nothing can be checked, so the package is not
  // called valid; what it carries is still named.
  const std::vector<crypto::PublicKey> keys =
      !opts.SignerKey.empty() ? std::vector<crypto::PublicKey>{opts.SignerKey} : opts.SignerKeys;
  if (keys.empty()) {
    r.Error = std::string(kNoSignerKey);
    return r;
  }
  if (!headerSig && !fullSig) {
    r.Error = "no OpenPGP header or header+payload signature to check";
    return r;
  }
  // A header-only signature vouches for the payload only through the digest the
  // header holds.
  if (!fullSig && !digests.PayloadDigest) {
    r.Error = "the header-only signature does not cover the payload: the header holds no payload digest";
    return r;
  }
  // Each span is hashed once, whatever the number of keys tried.
  openpgp::DetachedData header(pkg->HeaderBytes()), full(pkg->HeaderPayloadBytes());
  std::string firstErr;
  for (const crypto::PublicKey& key : keys) {
    std::string err;
    if (headerSig) {
      if (auto st = header.Verify(*headerSig, key); !st) err = "header-only signature: " + st.error().Message();
    }
    if (err.empty() && fullSig) {
      if (auto st = full.Verify(*fullSig, key); !st) err = "header+payload signature: " + st.error().Message();
    }
    if (err.empty()) {
      r.Valid = true;
      r.SignerPublicKey = key;
      return r;
    }
    if (firstErr.empty()) firstErr = std::move(err);
  }
  r.Error = keys.size() == 1 ? firstErr : openpgp::NoKeyMadeIt(keys.size(), fullSig ? *fullSig : *headerSig);
  return r;
}

}  // namespace

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts& opts) const {
  auto pkg = parseFile(path);
  if (!pkg) return base::Fail(pkg.error());
  VerifyResult r = verifyPackage(&*pkg, path, opts);
  // A package cut short or rewritten while it was read was judged on bytes it
  // no longer holds.
  if (pkg->mapped) {
    if (auto st = pkg->mapped->Intact(); !st) return base::Fail(NewFormatError("rpm", path, st.error()));
  }
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path, const InspectOpts&) const {
  // The headers say all; the payload is not read.
  auto head = ParseHead(path);
  if (!head) return base::Fail(NewFormatError("rpm", path, head.error()));
  const RPM* pkg = &head->Package;
  InspectResult r;
  r.Format = "rpm";
  r.File = path;
  r.Signed = pkg->HasSignature();
  r.Details["headerSize"] = pkg->MainHeader.size();
  r.Details["payloadSize"] = head->PayloadSize;
  r.Details["sigEntries"] = pkg->SigHeader.Entries.size();
  if (r.Signed) {
    struct Tag {
      uint32_t tag;
      const char* text;
      const char* tagKey;
      const char* sizeKey;
    };
    for (const Tag& t : {Tag{TagRSA, "RSA (268)", "headerOnlySigTag", "headerOnlySigSize"},
                         Tag{TagDSA, "DSA (267)", "headerOnlySigTag", "headerOnlySigSize"},
                         Tag{TagPGP, "PGP (1002)", "headerPayloadSigTag", "headerPayloadSigSize"},
                         Tag{TagGPG, "GPG (1005)", "headerPayloadSigTag", "headerPayloadSigSize"}}) {
      if (auto v = pkg->GetSignatureTag(t.tag)) {
        r.Details[t.tagKey] = t.text;
        r.Details[t.sizeKey] = v->size();
        // The key the signature names, so a verifier can find it in a keyring.
        if (uint64_t id = openpgp::SignatureIssuer(*v); id != 0 && !r.Details.contains("signerKeyID")) {
          r.Details["signerKeyID"] = base::Sprintf("%016X", id);
        }
      }
    }
  }
  return r;
}

}  // namespace tolvane::signing::rpm
