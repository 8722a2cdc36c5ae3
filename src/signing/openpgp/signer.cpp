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

base::Result<SignResult> sign(const base::Context& ctx, const std::string& path, const KeyFunc& keyFunc,
                              const SignOpts& opts) {
  auto data = base::ReadFile(path);
  if (!data) return formatError(path, data.error());
  auto key = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!key) return base::Fail(key.error());

  std::string out = opts.Output.empty() ? path + ".sig" : opts.Output;
  struct stat st;
  if (!opts.Force && ::stat(out.c_str(), &st) == 0) return formatError(out, ErrAlreadySigned);

  base::Bytes packet;
  auto made = CreateDetachedSignature(
      [&](base::ByteSpan b) -> base::Status {
        packet.assign(b.begin(), b.end());
        return {};
      },
      *data, *key->Key, 0);
  if (!made) return base::Errorf("openpgp: create signature: %w", made.error());
  if (auto w = base::WriteFileAtomic(out, packet, 0600); !w) {
    return base::Errorf("openpgp: write signature: %w", w.error());
  }
  return SignResult{kFormat, out, true, false};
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

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const std::string& path, const KeyFunc& key,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, path, [&] { return sign(ctx, path, key, opts); });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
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
