// Raw entry copy between archives.

#include "signing/internal/zipcopy/zipcopy.h"

#include "base/format.h"

namespace tolvane::signing::internal::zipcopy {

namespace zip = base::zip;

// Copies the compressed bytes as they stand, without unpacking them.
base::Status Entry(zip::Writer& w, const zip::Reader& from, const zip::Entry& file) {
  zip::FileHeader h = file.Header;
  // A name ending in a slash is a directory: it is written empty, whatever sizes the source
  // recorded, and without the descriptor flag, since no data follows.
  if (!h.Name.empty() && h.Name.back() == '/') {
    h.Method = zip::kStore;
    h.Flags &= static_cast<uint16_t>(~zip::kFlagDataDescriptor);
    h.CRC32 = 0;
    h.CompressedSize = 0;
    h.UncompressedSize = 0;
    if (auto ew = w.CreateRaw(std::move(h)); !ew) return base::Errorf("copy %s: %w", file.Header.Name, ew.error());
    return {};
  }
  // `h` is moved from here, so later lines read file.Header.
  auto ew = w.CreateRaw(std::move(h));
  if (!ew) return base::Errorf("copy %s: %w", file.Header.Name, ew.error());
  if (auto st = (*ew)->CopyFrom(from.source(), file.DataOffset, file.Header.CompressedSize); !st) {
    return base::Errorf("copy %s: %w", file.Header.Name, st.error());
  }
  return {};
}

}  // namespace tolvane::signing::internal::zipcopy
