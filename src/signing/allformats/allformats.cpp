#include "signing/allformats/allformats.h"

#include <cstring>
#include <functional>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "signing/apple/apple.h"
#include "signing/cab/cab.h"
#include "signing/deb/deb.h"
#include "signing/jar/jar.h"
#include "signing/msi/msi.h"
#include "signing/openpgp/openpgp.h"
#include "signing/pdf/pdf.h"
#include "signing/pe/pe.h"
#include "signing/powershell/powershell.h"
#include "signing/rpm/rpm.h"

namespace tolvane::signing::allformats {

namespace {

using Detect = bool (*)(base::ByteSpan header, std::string_view lowerName);

bool begins(base::ByteSpan h, std::initializer_list<uint8_t> magic) {
  return h.size() >= magic.size() && std::equal(magic.begin(), magic.end(), h.begin());
}
bool endsWithAny(std::string_view name, std::initializer_list<std::string_view> exts) {
  for (auto e : exts) {
    if (name.ends_with(e)) return true;
  }
  return false;
}
bool zip(base::ByteSpan h) { return begins(h, {0x50, 0x4B, 0x03, 0x04}); }

bool machO(base::ByteSpan h, std::string_view) {
  for (auto m : {std::initializer_list<uint8_t>{0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE},
                 {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xBE, 0xBA, 0xFE, 0xCA}}) {
    if (begins(h, m)) return true;
  }
  return false;
}
bool gpg(base::ByteSpan, std::string_view n) { return endsWithAny(n, {".sig", ".gpg", ".asc"}); }
bool pe(base::ByteSpan h, std::string_view) { return begins(h, {'M', 'Z'}); }
bool rpm(base::ByteSpan h, std::string_view) { return begins(h, {0xED, 0xAB, 0xEE, 0xDB}); }
bool deb(base::ByteSpan h, std::string_view) { return begins(h, {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}); }
bool cab(base::ByteSpan h, std::string_view) { return begins(h, {'M', 'S', 'C', 'F'}); }
bool jar(base::ByteSpan h, std::string_view n) { return zip(h) && endsWithAny(n, {".jar", ".xpi"}); }
bool msi(base::ByteSpan h, std::string_view) { return begins(h, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}); }
bool pdfMagic(base::ByteSpan h, std::string_view) { return begins(h, {'%', 'P', 'D', 'F'}); }
bool nuget(base::ByteSpan h, std::string_view n) { return zip(h) && n.ends_with(".nupkg"); }
bool odf(base::ByteSpan h, std::string_view n) { return zip(h) && endsWithAny(n, {".odt", ".ods", ".odp", ".odg"}); }
bool powershell(base::ByteSpan, std::string_view n) { return endsWithAny(n, {".ps1", ".psm1", ".psd1"}); }

// A row whose signer is not part of this build: it keeps the row's place in
// detection, so that a file of its format is never taken for a later row, and
// answers every operation as a format the registry does not know.
class notBuilt final : public signing::Signer {
 public:
  notBuilt(Format format, Detect detect) : format_(std::move(format)), detect_(detect) {}
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override {
    if (detect_(header, base::ToLowerASCII(path))) return format_;
    return std::nullopt;
  }
  std::vector<Format> Formats() const override { return {format_}; }
  base::Result<InspectResult> Inspect(const base::Context&, const std::string&, const InspectOpts&) const override {
    return unknown();
  }
  base::Result<SignResult> Sign(const base::Context&, const std::string&, const KeyFunc&,
                                const SignOpts&) const override {
    return unknown();
  }
  base::Result<VerifyResult> Verify(const base::Context&, const std::string&, const VerifyOpts&) const override {
    return unknown();
  }

 private:
  base::Failure unknown() const { return base::Errorf("%w: %s", ErrFormatUnknown, format_); }
  Format format_;
  Detect detect_;
};

// The rows in detection order. A row's signer is null until its package is
// part of the build; adding a format is filling in its `make`.
struct Row {
  const char* format;
  Detect detect;  // what the row's signer recognises
  std::function<std::shared_ptr<const signing::Signer>()> make;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"apple", machO, [] { return std::make_shared<apple::Signer>(); }},
      {"gpg", gpg, [] { return std::make_shared<openpgp::Signer>(); }},
      {"authenticode", pe, [] { return std::make_shared<pe::Signer>(); }},
      {"rpm", rpm, [] { return std::make_shared<rpm::Signer>(); }},
      {"deb", deb, [] { return std::make_shared<deb::Signer>(); }},
      {"cab", cab, [] { return std::make_shared<cab::Signer>(); }},
      {"jar", jar, [] { return std::make_shared<jar::Signer>(); }},
      {"msi", msi, [] { return std::make_shared<msi::Signer>(); }},
      {"pdf", pdfMagic, [] { return std::make_shared<pdf::Signer>(); }},
      {"nuget", nuget, nullptr},
      {"odf", odf, nullptr},
      {"powershell", powershell, [] { return std::make_shared<powershell::Signer>(); }},
  };
  return kRows;
}

constexpr const char* kAPKReason =
    "APK signing is not supported: tolvane would write only a v1 (JAR) signature, dropping the v2/v3 signing block "
    "and the alignment Android needs; sign APKs with apksigner";

}  // namespace

std::optional<Format> notOffered::DetectFormat(base::ByteSpan, std::string_view path) const {
  std::string lower = base::ToLowerASCII(path);
  for (const auto& e : exts_) {
    if (lower.ends_with(e)) return format_;
  }
  return std::nullopt;
}

base::Error notOffered::refuse(const std::string& path) const {
  return NewFormatError(format_, path, base::Errorf("%s: %w", reason_, ErrUnsupportedInput).error());
}

base::Result<InspectResult> notOffered::Inspect(const base::Context&, const std::string& path,
                                                const InspectOpts&) const {
  return base::Fail(refuse(path));
}
base::Result<SignResult> notOffered::Sign(const base::Context&, const std::string& path, const KeyFunc&,
                                          const SignOpts&) const {
  return base::Fail(refuse(path));
}
base::Result<VerifyResult> notOffered::Verify(const base::Context&, const std::string& path,
                                              const VerifyOpts&) const {
  return base::Fail(refuse(path));
}

Registry NewRegistry() {
  Registry r = signing::NewRegistry();
  for (const Row& row : rows()) {
    if (row.make) {
      r.Register(row.make());
    } else {
      r.Register(std::make_shared<notBuilt>(row.format, row.detect));
    }
  }
  r.Register(std::make_shared<notOffered>("apk", std::vector<std::string>{".apk"}, kAPKReason));
  return r;
}

std::vector<Format> RowFormats() {
  std::vector<Format> out;
  for (const Row& row : rows()) out.push_back(row.format);
  out.push_back("apk");
  return out;
}

}  // namespace tolvane::signing::allformats
