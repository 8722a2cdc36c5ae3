// The "gpg" format: detached binary signatures written beside the signed file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signercommon.h"

namespace tolvane::signing::openpgp {

namespace {

constexpr const char* kFormat = "gpg";

// Messages and the trace event carry the package's name; the key's certificates
// play no part in an OpenPGP signature.
const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "openpgp";
  c.UseCertificates = false;
  return c;
}();

base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// Read at a time: large enough that reads cost little beside the digest,
// small enough that the kernel's copy lands in the core's own cache (at 1 MiB
// the copy out of the page cache cost three times as much).
constexpr size_t kChunk = 64 << 10;

// Reads up to `buf.size()` bytes; fewer only at the end of the file.
base::Result<size_t> readChunk(int fd, std::span<uint8_t> buf, const std::string& path) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathErr("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The packet checked against the key's public key with the data's digest
// taken while signing, as a verifier reading the file would compute it.
std::shared_ptr<const VerifyResult> checkPacket(base::ByteSpan packet, const crypto::Hasher& dataHash,
                                                const crypto::PublicKey& pub, const std::string& out) {
  if (pub.empty()) return nullptr;
  auto copy = dataHash.Copy();
  if (!copy) return nullptr;
  auto v = std::make_shared<VerifyResult>();
  v->Format = kFormat;
  v->File = out;
  auto body = internal::firstSignatureBody(packet);
  if (!body) return nullptr;
  auto info = ReadSignature(*body);
  if (!info) return nullptr;
  // The verifier's fresh hasher takes over the state after the data.
  auto feed = [&](crypto::Hasher& h) { h = std::move(*copy); };
  if (auto st = internal::verifySignature(*body, *info, feed, pub); !st) {
    v->Error = st.error().Message();
    return v;
  }
  v->Valid = true;
  v->SignerPublicKey = pub;
  return v;
}

base::Result<SignResult> sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                              const SignOpts& opts) {
  const std::string& path = req.Input;
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return formatError(path, f.error());
  (void)::posix_fadvise(f->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The first chunk is read before the key is asked for, so a file that
  // cannot be read fails as early as it always has.
  base::Bytes buf(kChunk);
  auto n = readChunk(f->fd(), buf, path);
  if (!n) return formatError(path, n.error());
  auto key = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!key) return base::Fail(key.error());

  std::string out = req.Output.empty() ? path + ".sig" : req.Output;
  struct stat st;
  if (!opts.Force && ::stat(out.c_str(), &st) == 0) return formatError(out, ErrAlreadySigned);

  const uint8_t hashAlgo = HashAlgoForSigner(*key->Key);
  const uint8_t pubKeyAlgo = PubKeyAlgoForSigner(*key->Key);
  auto hash = internal::hashFor(hashAlgo);
  if (!hash) return base::Errorf("openpgp: create signature: %w", hash.error());
  auto hasher = crypto::Hasher::New(*hash);
  if (!hasher) return base::Errorf("openpgp: create signature: %w", hasher.error());
  while (*n > 0) {
    hasher->Update(base::ByteSpan(buf).first(*n));
    if (*n < buf.size()) break;
    n = readChunk(f->fd(), buf, path);
    if (!n) return formatError(path, n.error());
  }
  auto check = hasher->Copy();
  if (!check) return base::Errorf("openpgp: create signature: %w", check.error());

  base::Bytes packet;
  auto made = CreateDetachedSignatureHashed(
      [&](base::ByteSpan b) -> base::Status {
        packet.assign(b.begin(), b.end());
        return {};
      },
      std::move(*hasher), *key->Key, 0, hashAlgo, pubKeyAlgo);
  if (!made) return base::Errorf("openpgp: create signature: %w", made.error());
  // Shipped beside the file it signs: readable by all, like other outputs.
  if (auto w = base::WriteFileAtomic(out, packet, req.Landing()); !w) {
    return base::Errorf("openpgp: write signature: %w", w.error());
  }
  SignResult r{kFormat, out, true, false};
  r.Checked = checkPacket(packet, *check, key->Key->Public(), out);
  return r;
}

}  // namespace

std::optional<Format> Signer::DetectFormat(base::ByteSpan, std::string_view path) const {
  std::string lower = base::ToLowerASCII(path);
  for (std::string_view ext : {".sig", ".gpg", ".asc"}) {
    if (lower.ends_with(ext)) return Format(kFormat);
  }
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& key,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, req.Input, [&] { return sign(ctx, req, key, opts); });
}

namespace {

// The file starts an inline-signed message (binary or armoured, clear-signed
// text included) rather than a detached signature.
bool isInlineMessage(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return false;
  uint8_t head[64] = {};
  ssize_t n;
  do {
    n = ::read(f->fd(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view text(reinterpret_cast<const char*>(head), size_t(n));
  if (text.starts_with("-----BEGIN PGP MESSAGE-----") || text.starts_with("-----BEGIN PGP SIGNED MESSAGE-----")) return true;
  if (!(head[0] & 0x80)) return false;
  unsigned tag = (head[0] & 0x40) ? (head[0] & 0x3F) : ((head[0] >> 2) & 0x0F);
  return tag == 4 || tag == 8 || tag == 11;
}

}  // namespace

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (isInlineMessage(path)) {
    r.Error = ErrInlineMessage.Message();
    r.Cause = base::Error(r.Error, {ErrInlineMessage, ErrUnsupportedInput});
    return r;
  }
  r.Error = std::string(kNoSignerKey);
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  // Only the length and the first octet matter; the file is not read whole.
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return formatError(path, f.error());
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return formatError(path, base::PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return formatError(path, base::PathErr("read", path, EISDIR));
  uint8_t first = 0;
  ssize_t n;
  do {
    n = ::read(f->fd(), &first, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return formatError(path, base::PathErr("read", path, errno));

  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  r.Signed = n > 0;
  r.Details["size"] = static_cast<uint64_t>(st.st_size);
  if (n > 0 && (first & 0x80)) {
    bool isNew = (first & 0x40) != 0;
    r.Details["packetFormat"] = isNew ? "new" : "old";
    r.Details["packetTag"] = isNew ? (first & 0x3F) : ((first >> 2) & 0x0F);
  }
  return r;
}

}  // namespace tolvane::signing::openpgp
