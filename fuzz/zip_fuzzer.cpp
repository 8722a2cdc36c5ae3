// The ZIP reader: an archive opens with entries inside it, or fails; every
// entry reads to its declared size or fails, and copies raw into a new archive.
#include "base/zip/zip.h"
#include "fuzz.h"

namespace tolvane::fuzz {

namespace zip = base::zip;

std::vector<base::Bytes> Seeds() {
  std::vector<base::Bytes> out;
  // The deflated entry is streamed through Create in one archive and handed whole to Add in the
  // other.
  for (bool descriptors : {false, true}) {
    base::Bytes b;
    zip::BufferSink sink(b);
    zip::Writer w(sink);
    (void)w.SetComment(base::AsBytes("seed"));
    // One header object serves all three entries, so a field keeps its value until it is changed;
    // Extra must be cleared before stored.bin or it would carry over.
    zip::FileHeader h;
    h.Name = "dir/";
    (void)w.Add(h, {});
    std::string text;
    for (int i = 0; i < 20; ++i) text += "compressible line " + std::to_string(i) + "\n";
    h.Name = "dir/deflated.txt";
    h.Method = zip::kDeflate;
    // The third and fourth bytes are the little-endian payload length, 5, and must match the five
    // bytes after them.
    h.Extra = {0x55, 0x54, 0x05, 0x00, 0x01, 1, 2, 3, 4};
    if (descriptors) {
      if (auto e = w.Create(h)) (void)(*e)->Write(base::AsBytes(text));
    } else {
      (void)w.Add(h, base::AsBytes(text));
    }
    h.Name = "stored.bin";
    h.Method = zip::kStore;
    h.Extra.clear();
    (void)w.Add(h, base::AsBytes("stored bytes of the seed archive"));
    // An archive whose Close failed is left out of the seeds.
    if (w.Close()) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  auto src = fuzz::zip::MemorySource(base::ByteSpan(data, size));
  auto r = fuzz::zip::Reader::Open(src);
  if (!r) return 0;
  for (const fuzz::zip::Entry& e : r->Entries()) {
    fuzz::Check(e.EndOffset <= size, "an entry ends past the archive");
    fuzz::Check(e.DataOffset + e.Header.CompressedSize <= e.EndOffset, "an entry's data ends past the entry");
    // A read may fail on damaged data or a large entry; only a successful one must match the
    // declared size.
    if (auto all = r->ReadAll(e, 1 << 20)) {
      fuzz::Check(all->size() == e.Header.UncompressedSize, "an entry read to another size than it declares");
    }
    base::Bytes copy;
    fuzz::zip::BufferSink sink(copy);
    fuzz::zip::Writer w(sink);
    // Moves the compressed bytes as they are, without inflating them, which is why the length is
    // CompressedSize. Errors are ignored.
    if (auto ew = w.CreateRaw(e.Header)) (void)(*ew)->CopyFrom(*src, e.DataOffset, e.Header.CompressedSize);
    (void)w.Close();
  }
  return 0;
}
