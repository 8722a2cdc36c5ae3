#include "signing/deb/deb.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "signing/openpgp/openpgp.h"
#include "signing/signercommon.h"

namespace tolvane::signing::deb {
namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kSigMember = "_gpgorigin";

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "deb";
  c.UseCertificates = false;
  return c;
}();

inline const base::Error ErrEndOfData("unexpected end of data");

base::Result<int64_t> parseSize(std::string_view field) {
  std::string_view t = base::TrimSpace(field);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return base::Errorf("invalid size %q", std::string(base::TrimSpace(field)));
  }
  if (v < 0) return base::Errorf("negative size %d", v);
  return v;
}

std::string padField(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text.substr(0, width);
}

bool isSignature(const ArMember& m) { return m.Name == kSigMember; }

base::Result<std::vector<ArMember>> readPackage(const std::string& path, base::Bytes& data) {
  auto b = base::ReadFile(path);
  if (!b) return base::Fail(NewFormatError("deb", path, b.error()));
  data = std::move(*b);
  auto members = ParseAr(data);
  if (!members) return base::Fail(NewFormatError("deb", path, members.error()));
  return members;
}

}  // namespace

base::Result<std::vector<ArMember>> ParseAr(base::ByteSpan data) {
  if (data.size() < kArMagic.size() || base::AsText(data.first(kArMagic.size())) != kArMagic) {
    return base::Errorf("deb: not an ar archive");
  }
  std::vector<ArMember> out;
  size_t pos = kArMagic.size();
  // A fragment shorter than a header after the last member is not a member.
  while (data.size() - pos >= 60) {
    const size_t start = pos;
    std::string_view hdr = base::AsText(data.subspan(pos, 60));
    if (hdr.substr(58, 2) != "`\n") return base::Errorf("deb: invalid ar entry magic");
    ArMember m;
    std::string_view name = hdr.substr(0, 16);
    while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);
    m.Name = std::string(name);
    auto size = parseSize(hdr.substr(48, 10));
    if (!size) return base::Errorf("deb: parse ar member size: %w", size.error());
    m.Size = *size;
    pos += 60;
    if (uint64_t(m.Size) > data.size() - pos) return base::Errorf("deb: read ar member %s: %w", m.Name, ErrEndOfData);
    m.Data = data.subspan(pos, size_t(m.Size));
    pos += size_t(m.Size);
    if (m.Size % 2 == 1 && pos < data.size()) ++pos;
    m.raw = data.subspan(start, pos - start);
    out.push_back(std::move(m));
  }
  return out;
}

base::Status writeArEntry(const Writer& w, const ArMember& m) {
  static const uint8_t lf[1] = {'\n'};
  if (!m.raw.empty()) {
    if (auto st = w(m.raw); !st) return st;
    if (m.raw.size() % 2 == 1) return w(lf);
    return {};
  }
  std::string hdr = padField(m.Name + "/", 16) + padField("0", 12) + padField("0", 6) + padField("0", 6) +
                    padField("100644", 8) + padField(std::to_string(m.Data.size()), 10) + "`\n";
  if (auto st = w(base::AsBytes(hdr)); !st) return st;
  if (auto st = w(m.Data); !st) return st;
  if (m.Data.size() % 2 == 1) return w(lf);
  return {};
}

base::Status WriteAr(const Writer& w, const std::vector<ArMember>& members) {
  if (auto st = w(base::AsBytes(kArMagic)); !st) return st;
  for (const ArMember& m : members) {
    if (auto st = writeArEntry(w, m); !st) return st;
  }
  return {};
}

base::Result<base::Bytes> signableContent(const std::vector<ArMember>& members) {
  if (members.empty() || members.front().Name != "debian-binary") {
    return base::Errorf("%w: first ar member must be debian-binary, as dpkg requires", ErrUnsupportedInput);
  }
  base::Bytes out(members.front().Data.begin(), members.front().Data.end());
  for (std::string_view prefix : {"control.tar", "data.tar"}) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const ArMember& m) { return m.Name.starts_with(prefix); });
    if (it == members.end()) return base::Errorf("%w: no %s.* member", ErrUnsupportedInput, prefix);
    out.insert(out.end(), it->Data.begin(), it->Data.end());
  }
  return out;
}

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= kArMagic.size() && base::AsText(header.first(kArMagic.size())) == kArMagic) return Format("deb");
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {"deb"}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const std::string& path, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    base::Bytes data;
    auto members = readPackage(path, data);
    if (!members) return base::Fail(members.error());
    if (std::any_of(members->begin(), members->end(), isSignature) && !opts.Force) {
      return base::Fail(NewFormatError("deb", path, ErrAlreadySigned));
    }
    std::erase_if(*members, isSignature);
    auto content = signableContent(*members);
    if (!content) return base::Fail(NewFormatError("deb", path, content.error()));
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    base::Bytes sig;
    auto st = openpgp::CreateDetachedSignature(
        [&](base::ByteSpan b) -> base::Status {
          sig.assign(b.begin(), b.end());
          return {};
        },
        *content, *id->Key, 0);
    if (!st) return base::Errorf("deb: create signature: %w", st.error());
    ArMember m;
    m.Name = std::string(kSigMember);
    m.Data = sig;
    members->push_back(std::move(m));

    // Written straight into the temporary output; the target is replaced only
    // when the whole archive is there.
    const std::string out = opts.Output.empty() ? path : opts.Output;
    auto file = base::AtomicFile::Create(out);
    if (!file) return base::Errorf("deb: write output: %w", file.error());
    if (auto w = WriteAr([&](base::ByteSpan b) { return file->Write(b); }, *members); !w) {
      return base::Errorf("deb: write output: %w", w.error());
    }
    if (auto c = file->Commit(); !c) return base::Errorf("deb: write output: %w", c.error());
    SignResult r;
    r.Format = "deb";
    r.File = out;
    r.Signed = true;
    return r;
  });
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts& opts) const {
  base::Bytes data;
  auto members = readPackage(path, data);
  if (!members) return base::Fail(members.error());
  VerifyResult r;
  r.Format = "deb";
  r.File = path;
  auto sig = std::find_if(members->begin(), members->end(), isSignature);
  if (sig == members->end()) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "DEB signature present (_gpgorigin)";
  // Without the signer's key the signature cannot be checked, so the package is
  // not called valid; that it carries one is still said.
  if (opts.SignerKey.empty()) {
    r.Error = std::string(kNoSignerKey);
    return r;
  }
  std::vector<ArMember> rest(members->begin(), members->end());
  std::erase_if(rest, isSignature);
  auto content = signableContent(rest);
  if (!content) {
    r.Error = content.error().Message();
    return r;
  }
  if (auto st = openpgp::VerifyDetached(*content, sig->Data, opts.SignerKey); !st) {
    r.Error = st.error().Message();
    return r;
  }
  r.Valid = true;
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path, const InspectOpts&) const {
  base::Bytes data;
  auto members = readPackage(path, data);
  if (!members) return base::Fail(members.error());
  InspectResult r;
  r.Format = "deb";
  r.File = path;
  base::Json names = base::Json::array();
  for (const ArMember& m : *members) names.push_back(m.Name);
  r.Details["members"] = names;
  r.Details["memberCount"] = members->size();
  auto sig = std::find_if(members->begin(), members->end(), isSignature);
  r.Signed = sig != members->end();
  if (r.Signed) r.Details["signatureSize"] = sig->Data.size();
  return r;
}

}  // namespace tolvane::signing::deb
