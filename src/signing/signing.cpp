#include "signing/signing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace tolvane::signing {

base::Json SignResult::ToJSON() const {
  base::Json j = base::Json::object();
  j["format"] = Format;
  j["file"] = File;
  j["signed"] = Signed;
  if (Timestamp) j["timestamp"] = true;
  return j;
}

base::Json VerifyResult::ToJSON() const {
  base::Json j = base::Json::object();
  j["format"] = Format;
  j["file"] = File;
  j["valid"] = Valid;
  for (auto [key, value] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"signer", &Signer},
           {"signerFingerprint", &SignerFingerprint},
           {"signerIssuer", &SignerIssuer},
           {"signerSerial", &SignerSerial},
           {"signerNotBefore", &SignerNotBefore},
           {"signerNotAfter", &SignerNotAfter},
           {"signerKeyType", &SignerKeyType},
           {"timestamp", &Timestamp},
           {"error", &Error},
       }) {
    if (!value->empty()) j[key] = *value;
  }
  if (!Notes.empty()) j["notes"] = Notes;
  return j;
}

base::Json InspectResult::ToJSON() const {
  base::Json j = base::Json::object();
  j["format"] = Format;
  j["file"] = File;
  j["signed"] = Signed;
  if (!Details.empty()) j["details"] = base::SortedObject(Details);
  return j;
}

std::string FormatError::Message() const { return Format + ": " + File + ": " + Err.Message(); }
std::vector<base::Error> FormatError::Unwrap() const { return {Err}; }

base::Error NewFormatError(std::string format, std::string file, base::Error err) {
  return base::Error::From(FormatError(std::move(format), std::move(file), std::move(err)));
}

Registry NewRegistry() { return Registry(); }

void Registry::Register(std::shared_ptr<const Signer> signer) {
  if (signer) signers_.push_back(std::move(signer));
}

namespace {

// The first bytes of the file at `path` (at most 64).
base::Result<base::Bytes> leadingBytes(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  std::array<uint8_t, 64> buf{};
  ssize_t n;
  do {
    n = read(f->fd(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::PathErr("read", path, errno));
  return base::Bytes(buf.begin(), buf.begin() + n);
}

}  // namespace

base::Result<Format> Registry::DetectFormat(const std::string& path) const {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    if (base::ToLowerASCII(path).ends_with(".app")) return Format("apple");
    return base::Errorf("%w: %s is a directory", ErrFormatUnknown, path);
  }
  auto header = leadingBytes(path);
  if (!header) return base::Fail(header.error());
  for (const auto& s : signers_) {
    if (auto format = s->DetectFormat(*header, path)) return *format;
  }
  return base::Fail(ErrFormatUnknown);
}

base::Result<std::shared_ptr<const Signer>> Registry::FindSigner(std::string_view format) const {
  for (const auto& s : signers_) {
    for (const Format& name : s->Formats()) {
      if (name == format) return s;
    }
  }
  // A name no signer answers to: say which names are, so a typo is plain.
  std::vector<std::string> names;
  for (const auto& s : signers_) {
    for (const Format& name : s->Formats()) names.push_back(name);
  }
  return base::Fail(base::Error(
      base::Sprintf("unknown format %q (accepted: %s)", std::string(format), base::JoinStrings(names, ", ")),
      {ErrFormatUnknown}));
}

namespace {

// A file named with a format it plainly is not: the named signer does not
// recognise it, and another recognises it by its content alone (a path-less
// offer, so that guesses by file name never decide). A file nobody recognises is
// left to the named signer, which reads it its own way; so is a folder, and a
// file that cannot be read, whose error the signer gives.
std::optional<base::Error> formatMismatch(const Registry& r, const Signer& named, const std::string& path,
                                          const Format& requested) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto header = leadingBytes(path);
  if (!header) return std::nullopt;
  if (named.DetectFormat(*header, path)) return std::nullopt;
  for (const auto& s : r.Signers()) {
    if (s.get() == &named) continue;
    if (auto other = s->DetectFormat(*header, "")) {
      return NewFormatError(requested, path, base::Errorf("%w (it is %s)", ErrFormatMismatch, *other));
    }
  }
  return std::nullopt;
}

// A detached signature is made over any file, whatever its format.
bool signsAnyFile(const Signer& s) {
  auto names = s.Formats();
  return std::find(names.begin(), names.end(), Format("gpg")) != names.end();
}

// The signer for the options' format, detecting it when the options name none.
base::Result<std::shared_ptr<const Signer>> signerFor(const Registry& r, const std::string& path,
                                                      const Format& requested, bool signing) {
  if (requested.empty()) {
    auto detected = r.DetectFormat(path);
    if (!detected) return base::Fail(detected.error());
    return r.FindSigner(*detected);
  }
  auto s = r.FindSigner(requested);
  if (!s) return base::Fail(s.error());
  if (signing && signsAnyFile(**s)) return s;
  if (auto mismatch = formatMismatch(r, **s, path, requested)) return base::Fail(*mismatch);
  return s;
}

// An exclusive lock on the file at `path` for one read-sign-replace cycle, so
// that two signings of one file in place run one after the other instead of
// both starting from the old content. The lock is on the file, which a
// replacement swaps for a new one: a waiter that wakes on the old file locks
// the new one instead.
base::Result<base::File> lockForReplace(const std::string& path) {
  while (true) {
    auto f = base::File::Open(path, O_RDONLY | O_NONBLOCK);
    if (!f) return base::Fail(f.error());
    int rc;
    do {
      rc = ::flock(f->fd(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::PathErr("lock", path, errno));
    struct stat held {}, now {};
    if (::fstat(f->fd(), &held) != 0) return base::Fail(base::PathErr("stat", path, errno));
    if (::stat(path.c_str(), &now) != 0) return base::Fail(base::PathErr("stat", path, errno));
    if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return std::move(*f);
  }
}

}  // namespace

base::Result<SignResult> Registry::Sign(const base::Context& ctx, SignRequest req, const KeyFunc& key,
                                        const SignOpts& opts) const {
  // Signing in place replaces the file: it keeps its mode and owner, a link
  // to it stays a link, and concurrent signings of it serialize. A new
  // --output file gets the format's own mode.
  // The input as it stands now: an output made from it lands only while it
  // still stands so (a file another process writes to meanwhile is an error).
  const std::string& path = req.Input;
  std::optional<std::pair<std::string, base::FileStamp>> input;
  struct stat in {};
  if (::stat(path.c_str(), &in) == 0 && S_ISREG(in.st_mode)) input.emplace(path, base::FileStamp::Of(in));
  auto s = signerFor(*this, path, opts.Format, true);
  if (!s) return base::Fail(s.error());
  base::File lock;
  req.Replace.reset();
  struct stat st {};
  if (signsAnyFile(**s)) {
    // The signature goes beside the file (or to --output); the file stays.
    const std::string out = req.Output.empty() ? path + ".sig" : req.Output;
    if (::stat(out.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      req.Replace = base::ReplacePlan{std::nullopt, std::nullopt, input};
    }
  } else if (req.Output.empty()) {
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto l = lockForReplace(path);
      if (!l) return base::Fail(l.error());
      lock = std::move(*l);
      if (::fstat(lock.fd(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
      // A signing that held the lock before may have replaced the file: the
      // file this run reads is the one locked.
      input.emplace(path, base::FileStamp::Of(st));
      req.Replace = base::ReplacePlan{static_cast<mode_t>(st.st_mode & 07777), std::make_pair(st.st_uid, st.st_gid),
                                      input};
    }
  } else if (::stat(req.Output.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    req.Replace = base::ReplacePlan{std::nullopt, std::nullopt, input};
  }
  return (*s)->Sign(ctx, req, key, opts);
}

base::Result<VerifyResult> Registry::Verify(const base::Context& ctx, const std::string& path,
                                            const VerifyOpts& opts) const {
  auto s = signerFor(*this, path, opts.Format, false);
  if (!s) return base::Fail(s.error());
  return (*s)->Verify(ctx, path, opts);
}

base::Result<InspectResult> Registry::Inspect(const base::Context& ctx, const std::string& path,
                                              const InspectOpts& opts) const {
  auto s = signerFor(*this, path, opts.Format, false);
  if (!s) return base::Fail(s.error());
  return (*s)->Inspect(ctx, path, opts);
}

}  // namespace tolvane::signing
