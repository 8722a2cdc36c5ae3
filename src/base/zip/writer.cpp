// Writing ZIP archives: local headers, data, data descriptors, the central
// directory and the end records, zip64 where sizes, offsets or the count need it.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/module.h"
#include "base/utf8.h"
#include "base/zip/flate.h"
#include "base/zip/internal.h"
#include "base/zip/zip.h"

namespace tolvane::base::zip {

using namespace detail;

namespace {

// Writes an archive front to back without ever seeking. Each new entry first finishes the one
// before it, then sends its local header to the sink; data follows through the entry writer, and
// Close adds the directory and end records. offset_ counts every byte sent, and the local header
// offsets and the directory's position are taken from it, so all output has to be counted there. A
// failure to write, or one that leaves an entry half written, is kept in err_ and makes later
// entries, writes and Close fail.
constexpr size_t kChunk = 1 << 20;

bool nonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// `extra` with its zip64 field's data replaced by `data` (the first such field
// keeps its place, later ones go), added in front when there is none, or
// removed when `data` is empty.
Bytes withZip64(ByteSpan extra, const Bytes& data) {
  Bytes out;
  bool placed = false;
  auto emit = [&] {
    put16(out, kZip64ExtraID);
    put16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    placed = true;
  };
  size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    uint16_t id = le16(&extra[pos]);
    size_t len = le16(&extra[pos + 2]);
    if (len > extra.size() - pos - 4) break;
    if (id == kZip64ExtraID) {
      if (!placed && !data.empty()) emit();
    } else {
      out.insert(out.end(), extra.begin() + pos, extra.begin() + pos + 4 + len);
    }
    pos += 4 + len;
  }
  out.insert(out.end(), extra.begin() + pos, extra.end());
  // A new field goes in front because a malformed tail may end the list, and a search that walks
  // the fields stops there before reaching anything behind it.
  if (!placed && !data.empty()) {
    Bytes front;
    put16(front, kZip64ExtraID);
    put16(front, data.size());
    front.insert(front.end(), data.begin(), data.end());
    out.insert(out.begin(), front.begin(), front.end());
  }
  return out;
}

Status checkLengths(const FileHeader& h) {
  if (h.Name.size() > kMax16) return Errorf("zip: entry name of %d bytes is longer than 65535", h.Name.size());
  if (h.Comment.size() > kMax16) return Errorf("zip: entry %q: comment longer than 65535 bytes", h.Name);
  // The 32 bytes held back leave room for a zip64 field added later: at most 4 + 24 = 28 bytes in
  // the directory and 4 + 16 = 20 in a local header, so the total still fits a 16-bit length.
  if (h.Extra.size() > kMax16 - 32 || h.LocalExtra.size() > kMax16 - 32) {
    return Errorf("zip: entry %q: extra field too long", h.Name);
  }
  return {};
}

}  // namespace

// ---- Sinks ----

Status Sink::CopyFrom(const Source& src, uint64_t offset, uint64_t n) {
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
  while (n > 0) {
    // The last round may be shorter than the buffer. With n at 0 the buffer is empty and the loop
    // never runs.
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (auto st = src.ReadAt(offset, std::span<uint8_t>(buf.data(), k)); !st) return st;
    if (auto st = Write(ByteSpan(buf.data(), k)); !st) return st;
    offset += k;
    n -= k;
  }
  return {};
}

Status BufferSink::Write(ByteSpan data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

FileSink::FileSink(int fd, std::string pathForErrors) : fd_(fd), path_(std::move(pathForErrors)) {
  buf_.reserve(kChunk);
}

// Does not flush: bytes still in buf_ are lost unless Flush ran before, as Writer::Close does at
// its end.
FileSink::~FileSink() = default;

Status FileSink::Flush() {
  size_t done = 0;
  // write may accept only part of the data, so the loop goes on from the first byte not yet taken.
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathErr("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

Status FileSink::Write(ByteSpan data) {
  if (buf_.size() + data.size() > kChunk) {
    if (auto st = Flush(); !st) return st;
  }
  // buf_ is empty here, so assign overwrites nothing: with even one byte in it, the total would
  // have been over kChunk and flushed above.
  if (data.size() >= kChunk) {
    buf_.assign(data.begin(), data.end());
    return Flush();
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

Status FileSink::CopyFrom(const Source& src, uint64_t offset, uint64_t n) {
  // Small copies are cheaper through the buffer than as a system call each.
  if (src.fd() < 0 || n < (64 << 10)) return Sink::CopyFrom(src, offset, n);
  // copy_file_range writes straight to the file at its current position, so the bytes still in the
  // buffer must get there first to keep the order.
  if (auto st = Flush(); !st) return st;
  while (n > 0) {
    // Passing the offset by pointer leaves the source's own file position alone, while the null
    // output offset lets the position of fd_ move forward as with write.
    loff_t in = static_cast<loff_t>(offset);
    ssize_t k = ::copy_file_range(src.fd(), &in, fd_, nullptr, static_cast<size_t>(std::min<uint64_t>(n, 1 << 30)), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // not supported here, or the source shrank: the plain path says which
    offset += static_cast<uint64_t>(k);
    n -= static_cast<uint64_t>(k);
  }
  if (n == 0) return {};
  // offset and n have moved past what was already copied, so only the rest goes through the
  // buffer.
  return Sink::CopyFrom(src, offset, n);
}

// ---- Writer ----

struct Writer::Current {
  FileHeader h;
  bool raw = false;
  uint64_t offset = 0;       // of the local header
  bool zip64Local = false;   // the local header carries a zip64 field: descriptor sizes are 8 bytes
  uint64_t written = 0;      // stored bytes
  uint64_t in = 0;           // content bytes (compressed path)
  uint32_t crc = 0;
  std::optional<Flate> z;  // when deflating
};

Writer::Writer(Sink& out, uint64_t startOffset) : out_(out), offset_(startOffset) {}
Writer::~Writer() = default;

// Keeps the first error for all later calls, but returns the one at hand.
Status Writer::fail(Error e) {
  if (!err_) err_ = e;
  return Fail(std::move(e));
}

Status Writer::writeOut(ByteSpan data) {
  // offset_ moves only after the sink has taken the data.
  if (auto st = out_.Write(data); !st) return fail(st.error());
  offset_ += data.size();
  return {};
}

// The comment is only stored here and is written by Close, so it can be set at any time before
// that.
Status Writer::SetComment(ByteSpan comment) {
  if (comment.size() > kMax16) return Errorf("zip: archive comment of %d bytes is longer than 65535", comment.size());
  comment_.assign(comment.begin(), comment.end());
  return {};
}

Status Writer::beginEntry(FileHeader h, bool raw) {
  if (err_) return Fail(*err_);
  if (closed_) return Errorf("zip: writer is closed");
  // This has to come before offset_ is read below: finishing the previous entry may still write
  // compressed bytes and a descriptor, which move the start of this header.
  if (auto st = finishEntry(); !st) return st;
  if (auto st = checkLengths(h); !st) return st;
  auto cur = std::make_unique<Current>();
  cur->raw = raw;
  cur->offset = offset_;

  bool descriptor = (h.Flags & kFlagDataDescriptor) != 0;
  Bytes localExtra = h.LocalExtra;
  bool has64 = FindExtra(localExtra, kZip64ExtraID).has_value();
  uint32_t crc = h.CRC32;
  uint64_t cs = h.CompressedSize, us = h.UncompressedSize;
  // With a descriptor, the CRC-32 and sizes in the local header are not final and are written as
  // 0, or as the 32-bit maximum when a zip64 field is present. A raw copy with large sizes gets a
  // field of 16 zero bytes, which makes its descriptor use 8-byte sizes.
  if (descriptor) {
    crc = 0;
    cs = us = 0;
    if (!has64 && (h.CompressedSize >= kMax32 || h.UncompressedSize >= kMax32)) {
      localExtra = withZip64(localExtra, Bytes(16, 0));
      has64 = true;
    }
    if (has64) cs = us = kMax32;
  } else if (has64 || cs >= kMax32 || us >= kMax32) {
    // Both sizes go in, uncompressed first, even if only one is too large, and both 32-bit slots
    // then hold the maximum so that readers take them from the field.
    Bytes z;
    put64(z, us);
    put64(z, cs);
    localExtra = withZip64(localExtra, z);
    has64 = true;
    cs = us = kMax32;
  }
  if (has64 && h.ReaderVersion < 45 && (h.CompressedSize >= kMax32 || h.UncompressedSize >= kMax32)) {
    h.ReaderVersion = 45;
  }
  cur->zip64Local = has64;

  Bytes hdr;
  hdr.reserve(kLocalLen + h.Name.size() + localExtra.size());
  put32(hdr, kLocalSig);
  put16(hdr, h.ReaderVersion);
  put16(hdr, h.Flags);
  put16(hdr, h.Method);
  put16(hdr, h.ModifiedTime);
  put16(hdr, h.ModifiedDate);
  put32(hdr, crc);
  put32(hdr, cs);
  put32(hdr, us);
  put16(hdr, h.Name.size());
  put16(hdr, localExtra.size());
  hdr.insert(hdr.end(), h.Name.begin(), h.Name.end());
  hdr.insert(hdr.end(), localExtra.begin(), localExtra.end());
  // Raw entries arrive already compressed, so they get no deflater even when their method is
  // deflate.
  if (!raw && h.Method == kDeflate) {
    auto z = Flate::Open(Flate::Kind::RawDeflate);
    if (!z) {
      if (z.error().Is(ErrModuleUnavailable)) return fail(Errorf("zip: %q: %w", h.Name, z.error()).error());
      return fail(Errorf("zip: %q: cannot start deflating", h.Name));
    }
    cur->z.emplace(std::move(*z));
  }
  cur->h = std::move(h);
  cur_ = std::move(cur);
  return writeOut(hdr);
}

Result<EntryWriter*> Writer::Create(FileHeader h) {
  if (h.Method != kStore && h.Method != kDeflate) {
    return ErrorfIs(ErrUnsupported, "zip: %q: unsupported compression method %d", h.Name, h.Method);
  }
  // 20 stands for version 2.0 of the format; its zero high byte marks the attributes as MS-DOS
  // ones.
  if (h.CreatorVersion == 0) h.CreatorVersion = 20;
  if (h.ReaderVersion == 0) h.ReaderVersion = 20;
  // The flag is set only for names that need it and are valid UTF-8; other bytes are written as
  // they are, without that claim.
  if (nonASCII(h.Name) && Utf8Valid(h.Name)) h.Flags |= kFlagUTF8;
  // The CRC-32 and sizes are known only once all data has been written, after the local header has
  // gone out, so they follow in a descriptor.
  h.Flags |= kFlagDataDescriptor;
  h.CRC32 = 0;
  h.CompressedSize = h.UncompressedSize = 0;
  if (auto st = beginEntry(std::move(h), false); !st) return Fail(st.error());
  // Each entry gets this same object, so a pointer kept from an earlier entry writes into the
  // current one.
  return &entry_;
}

// Takes the header as it stands. The caller must write exactly CompressedSize bytes, which
// finishEntry checks; the CRC-32 and the uncompressed size are not compared with the data.
Result<EntryWriter*> Writer::CreateRaw(FileHeader h) {
  if (auto st = beginEntry(std::move(h), true); !st) return Fail(st.error());
  return &entry_;
}

Status Writer::Add(FileHeader h, ByteSpan data) {
  // All the data is at hand, so the CRC-32 and sizes go into the local header and no descriptor is
  // needed.
  h.Flags &= static_cast<uint16_t>(~kFlagDataDescriptor);
  auto crc = CRC32(0, data);
  if (!crc) return Errorf("zip: %q: %w", h.Name, crc.error());
  h.CRC32 = *crc;
  h.UncompressedSize = data.size();
  if (h.Method == kStore) {
    h.CompressedSize = data.size();
    // Raw mode, since the CRC-32 and sizes are already worked out. The entry stays current until
    // the next one begins or Close runs.
    if (auto st = beginEntry(std::move(h), true); !st) return st;
    return entryWrite(data);
  }
  if (h.Method != kDeflate) {
    return ErrorfIs(ErrUnsupported, "zip: %q: unsupported compression method %d", h.Name, h.Method);
  }
  auto z = Flate::Open(Flate::Kind::RawDeflate);
  if (!z) {
    if (z.error().Is(ErrModuleUnavailable)) return Errorf("zip: %q: %w", h.Name, z.error());
    return Errorf("zip: %q: cannot start deflating", h.Name);
  }
  auto bound = Flate::Bound(data.size());
  if (!bound) return Errorf("zip: %q: %w", h.Name, bound.error());
  Bytes packed(*bound);
  // Compressing everything before beginEntry means that a failure here has written nothing to the
  // archive. The buffer has the size given by Bound, and anything but End after this single call
  // is an error.
  Flate::Step st = z->Run(data, packed, true);
  packed.resize(st.written);
  if (st.code != Flate::Code::End) return Errorf("zip: %q: deflate failed", h.Name);
  h.CompressedSize = packed.size();
  if (auto st = beginEntry(std::move(h), true); !st) return st;
  return entryWrite(packed);
}

Status Writer::entryWrite(ByteSpan data) {
  if (err_) return Fail(*err_);
  if (!cur_) return Errorf("zip: no entry is open for writing");
  Current& c = *cur_;
  if (c.raw) {
    c.written += data.size();
    return writeOut(data);
  }
  // The CRC-32 and c.in cover the content before compression, while c.written counts what reaches
  // the archive.
  auto crc = CRC32(c.crc, data);
  if (!crc) return fail(Errorf("zip: %q: %w", c.h.Name, crc.error()).error());
  c.crc = *crc;
  c.in += data.size();
  if (!c.z) {
    c.written += data.size();
    return writeOut(data);
  }
  Bytes out(64 << 10);
  // The deflater may hold back output after taking all the input; finishEntry gets the rest.
  while (!data.empty()) {
    Flate::Step st = c.z->Run(data, out);
    if (st.code == Flate::Code::Error) return fail(Errorf("zip: %q: deflate failed", c.h.Name));
    data = data.subspan(st.read);
    c.written += st.written;
    if (auto ws = writeOut(ByteSpan(out.data(), st.written)); !ws) return ws;
  }
  return {};
}

Status Writer::entryCopy(const Source& src, uint64_t offset, uint64_t n) {
  if (err_) return Fail(*err_);
  if (!cur_) return Errorf("zip: no entry is open for writing");
  if (auto st = out_.CopyFrom(src, offset, n); !st) return fail(st.error());
  cur_->written += n;
  // The sink's CopyFrom does not pass through writeOut, so offset_ is advanced here by hand;
  // without this, every later offset in the archive would be wrong.
  offset_ += n;
  return {};
}

Status EntryWriter::Write(ByteSpan data) { return w_->entryWrite(data); }

Status EntryWriter::CopyFrom(const Source& src, uint64_t offset, uint64_t n) {
  // Only raw entries can be copied without looking at the bytes. Others go through Write, which
  // needs them for the CRC-32 and the deflater.
  if (w_->cur_ && w_->cur_->raw) return w_->entryCopy(src, offset, n);
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (auto st = src.ReadAt(offset, std::span<uint8_t>(buf.data(), k)); !st) return st;
    if (auto st = Write(ByteSpan(buf.data(), k)); !st) return st;
    offset += k;
    n -= k;
  }
  return {};
}

Status Writer::finishEntry() {
  if (!cur_) return {};
  // Taking cur_ out first means that the entry is finished only once, even when a step below
  // fails.
  std::unique_ptr<Current> c = std::move(cur_);
  FileHeader& h = c->h;
  if (c->raw) {
    if (c->written != h.CompressedSize) {
      return fail(Errorf("zip: entry %q: %d bytes of data written, its header says %d", h.Name, c->written,
                         h.CompressedSize));
    }
  } else {
    if (c->z) {
      Bytes out(64 << 10);
      Flate::Code rc;
      // Runs at least once, so an empty entry still gets a complete deflate stream, and repeats
      // while the remaining output does not fit into 64 KiB.
      do {
        Flate::Step st = c->z->Run(ByteSpan(), out, true);
        rc = st.code;
        if (rc == Flate::Code::Error) return fail(Errorf("zip: %q: deflate failed", h.Name));
        c->written += st.written;
        if (auto ws = writeOut(ByteSpan(out.data(), st.written)); !ws) return ws;
      } while (rc != Flate::Code::End);
    }
    h.CRC32 = c->crc;
    h.CompressedSize = c->written;
    h.UncompressedSize = c->in;
  }
  if (h.Flags & kFlagDataDescriptor) {
    // The width was settled when the local header went out: 8-byte sizes with a zip64 field (24
    // bytes in all), otherwise 4-byte ones (16 bytes). A streamed entry that outgrew 32 bits
    // without that field therefore has to fail.
    bool wide = c->zip64Local;
    if (!wide && (h.CompressedSize >= kMax32 || h.UncompressedSize >= kMax32)) {
      return fail(Errorf("zip: entry %q of %d bytes needs zip64, which a streamed entry cannot announce", h.Name,
                         h.UncompressedSize));
    }
    Bytes d;
    put32(d, kDescriptorSig);
    put32(d, h.CRC32);
    if (wide) {
      put64(d, h.CompressedSize);
      put64(d, h.UncompressedSize);
    } else {
      put32(d, h.CompressedSize);
      put32(d, h.UncompressedSize);
    }
    if (auto st = writeOut(d); !st) return st;
  }
  // Close builds the directory from these records, so its order is the order in which entries were
  // added.
  records_.push_back({std::move(h), c->offset});
  return {};
}

Status Writer::Close() {
  if (err_) return Fail(*err_);
  if (closed_) return Errorf("zip: writer is closed");
  if (auto st = finishEntry(); !st) return st;
  closed_ = true;
  uint64_t cdOffset = offset_;
  Bytes buf;
  for (const Record& r : records_) {
    const FileHeader& h = r.h;
    Bytes z64;
    uint64_t us = h.UncompressedSize, cs = h.CompressedSize, off = r.offset;
    // exchange hands the real value to the field and leaves the 32-bit maximum in its place. For
    // small sizes and an offset of 5 GiB, the field holds just the 8-byte offset. The order of
    // these three lines is the one in which readers take the values.
    if (us >= kMax32) put64(z64, std::exchange(us, kMax32));
    if (cs >= kMax32) put64(z64, std::exchange(cs, kMax32));
    if (off >= kMax32) put64(z64, std::exchange(off, kMax32));
    bool hadZip64 = FindExtra(h.Extra, kZip64ExtraID).has_value();
    // A zip64 field that came with the header is replaced by the new values, or removed when none
    // are needed, so no old sizes or offset remain.
    Bytes extra = (z64.empty() && !hadZip64) ? h.Extra : withZip64(h.Extra, z64);
    if (extra.size() > kMax16) return fail(Errorf("zip: entry %q: extra field too long", h.Name));
    uint16_t version = h.ReaderVersion;
    if (!z64.empty() && version < 45) version = 45;
    put32(buf, kCentralSig);
    put16(buf, h.CreatorVersion);
    put16(buf, version);
    put16(buf, h.Flags);
    put16(buf, h.Method);
    put16(buf, h.ModifiedTime);
    put16(buf, h.ModifiedDate);
    put32(buf, h.CRC32);
    put32(buf, cs);
    put32(buf, us);
    put16(buf, h.Name.size());
    put16(buf, extra.size());
    put16(buf, h.Comment.size());
    put16(buf, 0);  // disk
    put16(buf, h.InternalAttrs);
    put32(buf, h.ExternalAttrs);
    put32(buf, off);
    buf.insert(buf.end(), h.Name.begin(), h.Name.end());
    buf.insert(buf.end(), extra.begin(), extra.end());
    buf.insert(buf.end(), h.Comment.begin(), h.Comment.end());
    // Sends the directory out in pieces of about 1 MiB, so that it is never held in memory as a
    // whole.
    if (buf.size() >= kChunk) {
      if (auto st = writeOut(buf); !st) return st;
      buf.clear();
    }
  }
  if (auto st = writeOut(buf); !st) return st;
  uint64_t cdSize = offset_ - cdOffset;
  uint64_t count = records_.size();
  Bytes end;
  // Reaching the maximum is enough: 65535 entries already need zip64, because 0xFFFF in the end
  // record means that the real count is stored elsewhere.
  if (count >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32) {
    uint64_t recOffset = offset_;
    put32(end, kZip64EndSig);
    // The size field leaves out the signature and itself, 4 + 8 bytes, so it holds 56 - 12 = 44.
    put64(end, kZip64EndLen - 12);
    put16(end, 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdOffset);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    put64(end, recOffset);
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Values too large for the end record are written as the maximum, and the zip64 record above
  // then carries the real ones.
  put16(end, std::min(count, kMax16));
  put16(end, std::min(count, kMax16));
  put32(end, std::min(cdSize, kMax32));
  put32(end, std::min(cdOffset, kMax32));
  put16(end, comment_.size());
  end.insert(end.end(), comment_.begin(), comment_.end());
  if (auto st = writeOut(end); !st) return st;
  // A buffering sink may still hold the end records, so the archive is complete only when this
  // succeeds.
  if (auto st = out_.Flush(); !st) return fail(st.error());
  return {};
}

}  // namespace tolvane::base::zip
