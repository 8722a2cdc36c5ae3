// Mach-O images (thin, either byte order, 32- and 64-bit) and fat files: the load
// commands that code signing reads and rewrites, the blobs of an embedded
// signature, fat files rebuilt from signed slices, and .app folders resolved to
// their main executable. Everything works on bytes held in memory.
#pragma once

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

// One thin image. The bytes are shared with whoever read them, never changed here.
class MachOFile {
 public:
  std::string path;
  base::ByteSpan data;
  std::shared_ptr<const base::Bytes> owner;  // keeps `data` alive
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
  // Points the signature command (a new one when there is none) and __LINKEDIT at
  // the new signature, in `code`, a copy of the image. Fails, writing nothing, when
  // a new command would not fit inside `code`.
  [[nodiscard]] base::Status updateLoadCommands(std::span<uint8_t> code, uint32_t csOffset, uint32_t csSize) const;
  [[nodiscard]] base::Result<signatureMetadata> existingMetadata() const;
  // How far the load commands reach as a walk meets them, and how many it met.
  std::pair<uint64_t, uint64_t> commandsExtent() const;

  uint32_t u32(uint64_t off) const;
  uint64_t u64(uint64_t off) const;

 private:
  // Calls fn(offset, cmd, cmdsize) for each load command in turn while it returns true.
  template <typename F>
  void walk(F fn) const;
};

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
// The file to read for `path`: itself, or the main executable of an .app folder.
[[nodiscard]] base::Result<std::string> ResolveAppBundle(const std::string& path);
bool IsFat(base::ByteSpan data);
bool isMachO(base::ByteSpan data);
// The whole blob (its 8-byte header included) stored under `slotType`.
std::optional<base::ByteSpan> FindBlobInSuperBlob(base::ByteSpan superBlob, uint32_t slotType);

}  // namespace tolvane::signing::apple
