// The XML property list reader: a document parses or fails, and a key of the
// top dictionary is found or not.
#include "fuzz.h"
#include "signing/apple/plist.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  std::string_view seed = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>App &amp; Co</string>
<key>list</key><array><integer>1</integer><true/><false/><data>aGVsbG8=</data><date>2026-12-28T00:00:00Z</date>
<dict><key>k</key><real>1.5</real></dict></array>
</dict></plist>)";
  return {base::ToBytes(seed)};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  base::ByteSpan in(data, size);
  (void)signing::apple::parsePlist(in);
  (void)signing::apple::infoPlistString(in, "CFBundleExecutable");
  (void)signing::apple::infoPlistStringChecked(in, "CFBundleExecutable");
  return 0;
}
