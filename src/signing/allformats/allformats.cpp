/*
 * Builds the signer registry from a table of format names and factories, then adds one signer that
 * refuses every operation. NewRegistry and RowFormats walk the same table, which keeps signers and
 * names in step, and each adds "apk" at the end by itself. The refusing signer claims files by
 * their extension, and its Inspect, Sign and Verify all return the error built by refuse.
 */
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
#include "signing/nuget/nuget.h"
#include "signing/odf/odf.h"
#include "signing/openpgp/openpgp.h"
#include "signing/pdf/pdf.h"
#include "signing/pe/pe.h"
#include "signing/powershell/powershell.h"
#include "signing/rpm/rpm.h"

namespace tolvane::signing::allformats {

namespace {

// The rows in detection order.
struct Row {
  // Written by hand, so it must equal the name that the signer's own Formats() reports.
  const char* format;
  // A factory instead of a finished signer, so that each registry gets objects of its own.
  std::function<std::shared_ptr<const signing::Signer>()> make;
};

// The order decides which format wins when several could match: a ".ps1" file that starts with
// "MZ" is "authenticode" because that row stands before "powershell". The table is built once, on
// the first call.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"apple", [] { return std::make_shared<apple::Signer>(); }},
      {"gpg", [] { return std::make_shared<openpgp::Signer>(); }},
      {"authenticode", [] { return std::make_shared<pe::Signer>(); }},
      {"rpm", [] { return std::make_shared<rpm::Signer>(); }},
      {"deb", [] { return std::make_shared<deb::Signer>(); }},
      {"cab", [] { return std::make_shared<cab::Signer>(); }},
      {"jar", [] { return std::make_shared<jar::Signer>(); }},
      {"msi", [] { return std::make_shared<msi::Signer>(); }},
      {"pdf", [] { return std::make_shared<pdf::Signer>(); }},
      {"nuget", [] { return std::make_shared<nuget::Signer>(); }},
      {"odf", [] { return std::make_shared<odf::Signer>(); }},
      {"powershell", [] { return std::make_shared<powershell::Signer>(); }},
  };
  return kRows;
}

constexpr const char* kAPKReason =
    "APK signing is not supported: tolvane would write only a v1 (JAR) signature, dropping the v2/v3 signing block "
    "and the alignment Android needs; sign APKs with apksigner";

}  // namespace

// The header is ignored because an APK begins like any other ZIP. The path is lowered but exts_ is
// not, so extensions must be given in lower case: "App.APK" matches ".apk".
std::optional<Format> notOffered::DetectFormat(base::ByteSpan, std::string_view path) const {
  std::string lower = base::ToLowerASCII(path);
  for (const auto& e : exts_) {
    if (lower.ends_with(e)) return format_;
  }
  return std::nullopt;
}

// The %w keeps ErrUnsupportedInput findable with Is beneath the format error. The path is used
// only as text and the file is not opened.
base::Error notOffered::refuse(const std::string& path) const {
  return NewFormatError(format_, path, base::Errorf("%s: %w", reason_, ErrUnsupportedInput).error());
}

base::Result<InspectResult> notOffered::Inspect(const base::Context&, const std::string& path,
                                                const InspectOpts&) const {
  return base::Fail(refuse(path));
}
// The key function is left uncalled, so a refused request never asks for a key.
base::Result<SignResult> notOffered::Sign(const base::Context&, const SignRequest& req, const KeyFunc&,
                                          const SignOpts&) const {
  return base::Fail(refuse(req.Input));
}
base::Result<VerifyResult> notOffered::Verify(const base::Context&, const std::string& path,
                                              const VerifyOpts&) const {
  return base::Fail(refuse(path));
}

Registry NewRegistry() {
  // The qualifier is needed: a plain NewRegistry() would find this very function and recurse
  // without end.
  Registry r = signing::NewRegistry();
  for (const Row& row : rows()) {
    r.Register(row.make());
  }
  // Registered last, after the table's rows. RowFormats must add its "apk" in the same place.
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
