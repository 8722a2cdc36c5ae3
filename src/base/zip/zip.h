// ZIP archives over zlib: a reader that checks the central directory against the
// local headers and gives every entry's header fields, stored bytes and content as
// streams; a writer that adds compressed, stored and raw entries (caller-given
// headers, data descriptors) and writes the central directory, in zip64 form when
// the archive needs it. Archives are never held in memory whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/source.h"

namespace tolvane::base::zip {

inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUTF8 = 0x0800;
// Compressed patched data, strong encryption, a masked local header: data that
// only their own readers read.
inline constexpr uint16_t kFlagsNotRead = 0x0020 | 0x0040 | 0x2000;
// The last "version needed to extract" readers of these archives implement
// (4.6: bzip2); later ones name methods and encryption they do not.
inline constexpr uint16_t kMaxReaderVersion = 46;

// The zip64 extended-information extra field.
inline constexpr uint16_t kZip64ExtraID = 0x0001;

// Limits of the fixed-size fields.
inline constexpr uint64_t kMax16 = 0xFFFF;
inline constexpr uint64_t kMax32 = 0xFFFFFFFF;

// The header fields of one entry, as its central-directory record holds them
// (sizes and offsets with zip64 values applied). Extra fields are the bytes as
// read; the local header's own extra field is kept apart, since writers put
// different fields there.
struct FileHeader {
  std::string Name;
  std::string Comment;
  uint16_t CreatorVersion = 20;  // "version made by": host system in the high byte
  uint16_t ReaderVersion = 20;   // "version needed to extract"
  uint16_t Flags = 0;
  uint16_t Method = kStore;
  uint16_t ModifiedTime = 0;  // MS-DOS time and date
  uint16_t ModifiedDate = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  Bytes Extra;       // central directory
  Bytes LocalExtra;  // local header
  uint16_t InternalAttrs = 0;
  uint32_t ExternalAttrs = 0;

  // A folder: the name ends in "/", or the attributes say so (the MS-DOS
  // directory bit, or a Unix directory mode from a Unix or macOS creator).
  bool IsDir() const;
};

// Where one entry lies in the archive that was read.
struct Entry {
  FileHeader Header;
  uint64_t LocalOffset = 0;    // its local header
  uint64_t DataOffset = 0;     // its stored bytes
  uint64_t EndOffset = 0;      // just past the stored bytes and the data descriptor
  uint64_t CentralOffset = 0;  // its central-directory record
  uint64_t CentralLength = 0;
  uint16_t LocalFlags = 0;     // the local header's flags (bit 3: a descriptor follows the data)
};

// The end of the archive as read.
struct EndOfArchive {
  uint64_t CentralOffset = 0;  // the central directory
  uint64_t CentralSize = 0;
  uint64_t Entries = 0;
  uint64_t EndRecordOffset = 0;  // the end-of-central-directory record
  bool Zip64 = false;            // a zip64 locator and end record precede it
  uint64_t Zip64RecordOffset = 0;
  Bytes Comment;
};

// Random access to the archive's bytes: a file or a caller's buffer.
using Source = base::Source;

// The file at `path`, opened for reading.
[[nodiscard]] Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path);
// `data`, which must outlive the source.
std::shared_ptr<const Source> MemorySource(ByteSpan data);

// A stream of an entry's bytes. Read returns 0 at the end.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class Reader {
 public:
  // Reads the end record and the central directory and checks every entry's local
  // header, sizes and place: a directory outside the archive, a local header that
  // contradicts its record, a data descriptor that contradicts it, or entries that
  // overlap are errors. Names are data only: nothing here uses one as a path.
  [[nodiscard]] static Result<Reader> Open(std::shared_ptr<const Source> src);
  [[nodiscard]] static Result<Reader> OpenFile(const std::string& path);
  // `data` must outlive the reader.
  [[nodiscard]] static Result<Reader> OpenBytes(ByteSpan data);

  // In central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }
  const EndOfArchive& End() const { return end_; }
  const Bytes& Comment() const { return end_.Comment; }
  const Source& source() const { return *src_; }

  // The stored bytes, as they lie in the archive.
  [[nodiscard]] Result<std::unique_ptr<EntryReader>> OpenRaw(const Entry& e) const;
  // The content: stored or deflated entries, never longer than the declared
  // size; at the end the length and the CRC-32 are checked.
  [[nodiscard]] Result<std::unique_ptr<EntryReader>> Open(const Entry& e) const;
  // The whole content, at most `maxBytes`; more fails with an error wrapping
  // ErrTooLarge. Memory grows with the content, not with the declared size.
  [[nodiscard]] Result<Bytes> ReadAll(const Entry& e, size_t maxBytes = 64u << 20) const;

 private:
  std::shared_ptr<const Source> src_;
  std::vector<Entry> entries_;
  EndOfArchive end_;
};

// Where a writer's bytes go, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Status Write(ByteSpan data) = 0;
  // Appends `n` bytes of `src` from `offset`; by default read and written in chunks.
  [[nodiscard]] virtual Status CopyFrom(const Source& src, uint64_t offset, uint64_t n);
  [[nodiscard]] virtual Status Flush() { return {}; }
};

// Appends to a byte buffer.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(Bytes& out) : out_(out) {}
  Status Write(ByteSpan data) override;

 private:
  Bytes& out_;
};

// Writes to an open file from its current offset, buffered; copies from a file
// source in the kernel where it can.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd, std::string pathForErrors = "");
  ~FileSink() override;
  Status Write(ByteSpan data) override;
  Status CopyFrom(const Source& src, uint64_t offset, uint64_t n) override;
  Status Flush() override;

 private:
  int fd_;
  std::string path_;
  Bytes buf_;
};

class Writer;

// The data of the entry being written.
class EntryWriter {
 public:
  [[nodiscard]] Status Write(ByteSpan data);
  // Appends `n` bytes of `src` from `offset` (for raw entries without passing
  // through memory when both ends are files).
  [[nodiscard]] Status CopyFrom(const Source& src, uint64_t offset, uint64_t n);

 private:
  friend class Writer;
  explicit EntryWriter(Writer* w) : w_(w) {}
  Writer* w_;
};

class Writer {
 public:
  // `startOffset`: where the sink's first byte lies in the archive (an archive
  // continued after bytes already in place).
  explicit Writer(Sink& out, uint64_t startOffset = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // At most 65535 bytes.
  [[nodiscard]] Status SetComment(ByteSpan comment);

  // A new entry whose content the writer compresses with `h.Method` (kStore or
  // kDeflate) and whose CRC-32 and sizes it works out: flag bit 3 is set and a
  // data descriptor follows the data. Version fields of 0 become 20; the UTF-8
  // flag is set for a non-ASCII UTF-8 name.
  [[nodiscard]] Result<EntryWriter*> Create(FileHeader h);
  // A new entry written exactly as `h` says: the caller writes the stored bytes,
  // exactly `h.CompressedSize` of them, unchanged; with flag bit 3 a data
  // descriptor with the header's CRC-32 and sizes follows them. Extra fields are
  // written as given, except the zip64 field, which is rewritten (never doubled)
  // to fit the sizes and the offset in this archive.
  [[nodiscard]] Result<EntryWriter*> CreateRaw(FileHeader h);
  // A whole entry from `data`: compressed with `h.Method`, CRC-32 and sizes
  // filled in and the data-descriptor flag cleared, so that the local header
  // holds them (as a stored "mimetype" entry must).
  [[nodiscard]] Status Add(FileHeader h, ByteSpan data);

  // Ends the last entry and writes the central directory and the end record.
  [[nodiscard]] Status Close();

  // The archive offset of the next byte.
  uint64_t Offset() const { return offset_; }

 private:
  friend class EntryWriter;
  struct Current;
  Status fail(Error e);
  Status finishEntry();
  Status beginEntry(FileHeader h, bool raw);
  Status writeOut(ByteSpan data);
  Status entryWrite(ByteSpan data);
  Status entryCopy(const Source& src, uint64_t offset, uint64_t n);

  Sink& out_;
  uint64_t offset_;
  Bytes comment_;
  struct Record {
    FileHeader h;
    uint64_t offset;
  };
  std::vector<Record> records_;
  std::unique_ptr<Current> cur_;
  EntryWriter entry_{this};
  std::optional<Error> err_;
  bool closed_ = false;
};

// Extra-field helpers: the data of the first field with `id`, and the extra
// bytes without any field of that id.
std::optional<ByteSpan> FindExtra(ByteSpan extra, uint16_t id);
Bytes RemoveExtra(ByteSpan extra, uint16_t id);

// Runs fn(0) .. fn(n-1) on at most `workers` threads (0: the machine's cores, at
// most 8). When fn(i) returns false, indices above i are not started; every
// index below a failure still runs. Returns when all started calls are done.
void ForEachParallel(size_t n, unsigned workers, const std::function<bool(size_t)>& fn);

}  // namespace tolvane::base::zip
