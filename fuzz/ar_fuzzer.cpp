// The ar reader of Debian packages: an archive gives members inside it, or
// fails; what is signed and a re-write of the members stay within the input.
#include <cstdio>

#include "fuzz.h"
#include "signing/deb/deb.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  auto member = [](std::string name, std::string data) {
    char hdr[61];
    // The fields take 16 + 12 + 6 + 6 + 8 + 10 bytes and the closing two make 60; the 61st byte of
    // hdr holds snprintf's terminator, which the copy below leaves out.
    std::snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0", "0", "100644",
                  data.size());
    std::string m = std::string(hdr, 60) + data;
    // Members start at even offsets: 33 bytes of data get a newline after them, while the size
    // field still says 33.
    if (data.size() % 2) m += '\n';
    return m;
  };
  std::string seed = "!<arch>\n" + member("debian-binary", "2.0\n") + member("control.tar.xz", std::string(33, 'c')) +
                     member("data.tar.zst", std::string(100, 'd')) + member("_gpgorigin", std::string(51, 's'));
  return {base::ToBytes(seed)};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  namespace deb = signing::deb;
  auto ms = deb::ParseAr(base::ByteSpan(data, size));
  if (!ms) return 0;
  size_t total = 0;
  for (const deb::ArMember& a : *ms) {
    // An empty member is exempt because its span need not point into the input.
    fuzz::Check(a.Data.empty() || (a.Data.data() >= data && a.Data.data() + a.Data.size() <= data + size),
                "a member outside the archive");
    total += a.raw.size();
  }
  fuzz::Check(total <= size, "members larger than the archive");
  if (auto c = deb::signableContent(*ms)) fuzz::Check(c->size() <= size, "signed content larger than the archive");
  size_t written = 0;
  auto st = deb::WriteAr(
      [&](base::ByteSpan b) {
        // The sink only counts and reports success, so a failed status comes from WriteAr itself.
        written += b.size();
        return base::Status{};
      },
      *ms);
  fuzz::Check(st.has_value(), "members that were read do not write");
  // One extra byte per member leaves room for a padding newline: 3 members read from 200 bytes may
  // write up to 203.
  fuzz::Check(written <= size + ms->size(), "a re-write larger than the archive");
  return 0;
}
