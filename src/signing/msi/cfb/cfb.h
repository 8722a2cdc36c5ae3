// Compound files (structured storage), as far as MSI signing needs them: a reader
// of version 3 and 4 files that checks every chain once and keeps the streams
// where they lie in the file, and a writer that lays out a whole new version 3
// file (512-byte sectors) from a parsed one, stream by stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/source.h"

namespace tolvane::signing::msi::cfb {

inline constexpr std::array<uint8_t, 8> cfbMagic{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Special sector numbers; kNoEntry is the "none" of sibling and child links.
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFATSect = 0xFFFFFFFD;
inline constexpr uint32_t kDIFATSect = 0xFFFFFFFC;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;

// Object types of directory entries.
inline constexpr uint8_t kTypeEmpty = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

// Streams below this size live in the mini stream.
inline constexpr uint64_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kMiniSectorSize = 64;

// Random access to the bytes of a file: a caller's buffer or an open file.
using Source = base::Source;

// A view of `data`, which must outlive the source.
std::shared_ptr<const Source> MemorySource(base::ByteSpan data);
// The file at `path`, opened for reading and kept open.
base::Result<std::shared_ptr<const Source>> FileSource(const std::string& path);

// One directory entry, decoded. An empty entry (type 0) is all zero.
struct dirEntry {
  base::Bytes NameRaw;  // the first NameLen bytes of the name field (UTF-16LE, with its zero unit)
  std::string Name;     // NameRaw decoded
  uint16_t NameLen = 0;
  uint8_t ObjType = kTypeEmpty;
  uint8_t Color = 0;
  uint32_t LeftSibling = 0;
  uint32_t RightSibling = 0;
  uint32_t ChildID = 0;
  std::array<uint8_t, 16> CLSID{};
  uint32_t StateBits = 0;
  uint64_t CreateTime = 0;
  uint64_t ModifyTime = 0;
  uint32_t StartSector = 0;
  uint64_t StreamSize = 0;
};

// Where a stream's bytes lie: the regular sectors (or, below the cut-off, the
// mini sectors) that hold them, in order, already checked against the file.
struct streamRef {
  uint64_t Size = 0;
  bool InMini = false;
  std::vector<uint32_t> Sectors;
};

// One parsed compound file. The streams are not copied: their bytes are read
// from the source on demand (the mini stream, which small streams share, is
// held in memory). Read-only after parsing; the source must stay unchanged.
struct CFB {
  std::shared_ptr<const Source> data;
  uint64_t fileSize = 0;
  uint32_t sectorSize = 512;
  bool version3 = false;
  std::vector<uint32_t> fat;
  std::vector<dirEntry> dirs;
  base::Bytes miniStream;
  std::vector<uint32_t> miniFAT;
  // Every storage reached from the root (index 0): its children in the order of
  // the sibling tree walk (left subtree, node, right subtree).
  std::map<uint32_t, std::vector<uint32_t>> children;
  // Every stream reached from the root.
  std::map<uint32_t, streamRef> streams;

  // Hands the bytes of stream `index` to `fn` in order, in pieces of at most
  // 1 MiB; an index that is no stream hands nothing.
  [[nodiscard]] base::Status ReadStream(uint32_t index,
                                        const std::function<base::Status(base::ByteSpan)>& fn) const;
  // The whole stream in memory: for small streams (a signature, a test).
  [[nodiscard]] base::Result<base::Bytes> StreamBytes(uint32_t index) const;
  // The number of bytes past the last sector that the FAT marks as in use.
  uint64_t BytesAfterLastSector() const;
};

// Parses a file held in memory; `data` must outlive the result.
[[nodiscard]] base::Result<CFB> ParseCFB(base::ByteSpan data);
// Parses the file a source reads.
[[nodiscard]] base::Result<CFB> ParseCFB(std::shared_ptr<const Source> src);

// Text of a raw UTF-16LE name: trailing zero units dropped, an unpaired
// surrogate as U+FFFD; fewer than 2 bytes give "".
std::string utf16LEToString(base::ByteSpan b);
// The UTF-16LE form of `s` with a terminating zero unit.
base::Bytes stringToUTF16LE(std::string_view s);
// The directory order of two raw names: shorter first, then unit by unit under
// the Unicode simple upper-case mapping. Negative, zero or positive.
int compareNames(base::ByteSpan a, base::ByteSpan b);
// The simple upper-case form of one UTF-16 code unit.
char16_t upperUnit(char16_t u);

// Where the writer puts the new file: written front to back, once.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Status Write(base::ByteSpan data) = 0;
};

// What a rebuild changes: root children to leave out (with everything below
// them), and one stream added last to the root (none when unnamed).
struct RebuildPlan {
  std::function<bool(const dirEntry&)> DropAtRoot;
  std::string NewStreamName;
  base::ByteSpan NewStream;
};

// Writes a complete new version 3 file holding the source's tree (less what the
// plan drops, plus its new stream): the sibling trees rebuilt balanced, the
// streams laid out afresh in tree order. Fails before writing anything when the
// result would not fit a version 3 file.
[[nodiscard]] base::Status Rebuild(const CFB& src, const RebuildPlan& plan, Sink& out);

}  // namespace tolvane::signing::msi::cfb
