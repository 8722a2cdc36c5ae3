// Mach-O images (thin, either byte order, 32- and 64-bit) and fat files: the load
// commands that code signing reads and rewrites, the blobs of an embedded
// signature, fat files rebuilt from signed slices, and .app folders resolved to
// their main executable. The queries work on bytes held in memory; a file read
// through ImageFile holds only what they read, its code stays in the file.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"

namespace tolvane::signing::apple {

// One architecture record of a fat header; Align is a power-of-two exponent.
struct FatArch {
  uint32_t CPU = 0;
  uint32_t SubCPU = 0;
  uint32_t Offset = 0;
  uint32_t Size = 0;
  uint32_t Align = 0;
};

// What an existing signature passes on to a new one.
struct signatureMetadata {
  uint32_t flags = 0;
  uint32_t runtime = 0;
  uint64_t execSegFlags = 0;
  std::optional<base::Bytes> entitlements;     // the whole slot-5 blob
  std::optional<base::Bytes> entitlementsDER;  // the whole slot-7 blob
};

// Superblob slots whose blobs re-signing would drop, with what they hold.
extern const std::map<uint32_t, std::string> unpreservedSlots;

// A file that became shorter (or changed size) between its headers being read
// and its code being read.
// The same value as base::ErrFileChanged, which every format reports.
inline const base::Error ErrFileChanged = base::ErrFileChanged;

class ImageFile;

// One thin image. The bytes are shared with whoever read them, never changed here.
class MachOFile {
 public:
  std::string path;
  // The image; when `file` is sparse, only the parts the queries below read
  // (header, load commands, old signature) hold its bytes, the rest is zeros.
  base::ByteSpan data;
  std::shared_ptr<const base::Bytes> owner;  // keeps `data` alive
  // The file the image was read from (keeping `data` alive too), the image at
  // `fileOffset` in it.
  std::shared_ptr<const ImageFile> file;
  uint64_t fileOffset = 0;
  uint32_t magic = 0;
  bool is64 = false;
  bool bigEndian = false;
  uint32_t headerSize = 0;
  uint32_t ncmds = 0;
  uint32_t sizeOfCmds = 0;
  uint32_t codeSize = 0;

  base::ByteSpan Data() const { return data; }
  uint32_t cpuType() const;
  bool isExecutable() const;
  bool HasCodeSignature() const;
  // (data offset, data size) of the first complete LC_CODE_SIGNATURE, or (0, 0).
  std::pair<uint32_t, uint32_t> FindCodeSignatureLC() const;
  // Where the image's code ends: the signature's offset, else the end of __LINKEDIT.
  uint32_t findCodeSize() const;
  // (fileoff, filesize) of __TEXT, or (0, 0).
  std::pair<uint64_t, uint64_t> textSegment() const;
  // The first file byte of segment or section data (64-bit images).
  uint64_t firstDataOffset() const;
  [[nodiscard]] base::Status checkSignable() const;
  // What the platform's own tools call malformed: a load command of cmdsize
  // under 8 or past sizeofcmds, more commands than sizeofcmds holds, a segment
  // or section past the end of the image, a code signature past it or with
  // bytes after it, a SuperBlob whose length or count does not fit it. Names
  // the field.
  [[nodiscard]] base::Status checkStructure() const;
  // Points the signature command (a new one when there is none) and __LINKEDIT at
  // the new signature, in `code`, a copy of the image. Fails, writing nothing, when
  // a new command would not fit inside `code`.
  [[nodiscard]] base::Status updateLoadCommands(std::span<uint8_t> code, uint32_t csOffset, uint32_t csSize) const;
  [[nodiscard]] base::Result<signatureMetadata> existingMetadata() const;
  // How far the load commands reach as a walk meets them, and how many it met.
  std::pair<uint64_t, uint64_t> commandsExtent() const;
  // An end past every byte the queries above read of `data` (the header, each
  // command's fields, a segment's section records, the padding after the
  // commands), the old signature apart. The walk gives up, returning more than
  // `known`, at the first command that reaches past `known` bytes, whose
  // contents it then cannot trust.
  uint64_t headerReach(uint64_t known) const;
  // Copies [off, off+len) of the image to `dst`: from the file where `data`
  // is sparse. A file that ends early fails with ErrFileChanged.
  [[nodiscard]] base::Status readAt(uint8_t* dst, uint64_t off, size_t len) const;
  // The same as a view: into `data`, or into `scratch` read from the file.
  [[nodiscard]] base::Result<base::ByteSpan> viewAt(uint64_t off, size_t len, base::Bytes& scratch) const;

  uint32_t u32(uint64_t off) const;
  uint64_t u64(uint64_t off) const;

 private:
  // Calls fn(offset, cmd, cmdsize) for each load command in turn while it returns true.
  template <typename F>
  void walk(F fn) const;
};

// A Mach-O or fat file opened for reading: what parsing reads of it (the fat
// header; each slice's header, load commands and old signature) is read into
// memory the size of the file, where all else reads as zeros and costs none,
// and the code is read from the file where it is needed, in chunks. An image
// whose commands reach further than the header's room is read whole, as is a
// file that is not a regular one.
class ImageFile {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<const ImageFile>> Open(const std::string& path);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  base::ByteSpan Data() const;
  const std::string& path() const { return path_; }
  int fd() const { return file_.fd(); }
  // True when only the parsed parts are in memory.
  bool sparse() const { return map_ != nullptr && !whole_; }
  // Fails with ErrFileChanged when the file's size or modification time is
  // not what it was at Open.
  [[nodiscard]] base::Status unchanged() const;

 private:
  ImageFile() = default;
  [[nodiscard]] base::Status load(uint64_t off, uint64_t len);
  [[nodiscard]] base::Status loadSlice(uint64_t base, uint64_t size);

  std::string path_;
  base::File file_;
  uint8_t* map_ = nullptr;
  uint64_t size_ = 0;
  struct timespec mtime_ {};
  uint64_t loaded_ = 0;  // bytes read so far
  bool whole_ = false;   // every byte is in `map_` or `bytes_`
  base::Bytes bytes_;   // a file that is not a regular one, read whole
};

// The image at `path` (an .app folder: its main executable); its code stays in
// the file.
[[nodiscard]] base::Result<MachOFile> ParseMachO(const std::string& path);
// A fat file gives its first slice.
[[nodiscard]] base::Result<MachOFile> parseMachOData(const std::string& path, std::shared_ptr<const base::Bytes> data);
[[nodiscard]] base::Result<MachOFile> parseMachOSpan(const std::string& path, base::ByteSpan data,
                                                     std::shared_ptr<const base::Bytes> owner);
[[nodiscard]] base::Result<std::vector<FatArch>> ParseFatHeader(base::ByteSpan data);
[[nodiscard]] base::Result<base::ByteSpan> extractFatSlice(base::ByteSpan data);
// The fat file of `slices` laid out after the records `arches` read from the input.
// Fails when a position would not fit the format's 32-bit offsets.
[[nodiscard]] base::Result<base::Bytes> BuildFatBinary(const std::vector<FatArch>& arches,
                                                       const std::vector<base::Bytes>& slices);
// Where a fat file puts a slice of alignment exponent `align` when the one
// before it ends at `pos` (at least a page).
uint64_t fatSliceOffset(uint64_t pos, uint32_t align);
// The error for slice `i` of a fat file placed at `off` and ending at `end`,
// when a position does not fit 32 bits.
std::optional<base::Error> fatSliceTooFar(size_t i, uint64_t off, uint64_t size, uint64_t end);
// The header of a fat file: `arches` with the slices at `offsets`, `sizes` long.
base::Bytes fatHeader(const std::vector<FatArch>& arches, const std::vector<uint64_t>& offsets,
                      const std::vector<uint64_t>& sizes);
// The file to read for `path`: itself, or the main executable of an .app folder.
[[nodiscard]] base::Result<std::string> ResolveAppBundle(const std::string& path);
bool IsFat(base::ByteSpan data);
bool isMachO(base::ByteSpan data);
// The whole blob (its 8-byte header included) stored under `slotType`.
std::optional<base::ByteSpan> FindBlobInSuperBlob(base::ByteSpan superBlob, uint32_t slotType);

}  // namespace tolvane::signing::apple
