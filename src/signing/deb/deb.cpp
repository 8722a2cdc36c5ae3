/*
 * Signs, verifies and inspects Debian packages whose OpenPGP signature sits in an ar member named
 * _gpgorigin. What is signed is the content of debian-binary, the first control.tar* and the first
 * data.tar*, joined in that order without headers or padding. Sign reads the member headers,
 * streams the members through pump into a temporary file while hashing, appends the signature and
 * commits. Verify hashes the same three contents once and tries each key on a copy of the hash
 * state. Both call structureFault before they pick the members. ParseAr, WriteAr and
 * signableContent work on an archive held in memory instead.
 */
#include "signing/deb/deb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/writebehind.h"
#include "signing/openpgp/openpgp.h"
#include "signing/openpgp/packet.h"
#include "signing/signercommon.h"

namespace tolvane::signing::deb {
namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
// Compared with names whose trailing blanks and slashes have been removed, so "_gpgorigin/" in the
// file matches.
constexpr std::string_view kSigMember = "_gpgorigin";

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "deb";
  c.UseCertificates = false;
  return c;
}();

inline const base::Error ErrEndOfData("unexpected end of data");

// Blanks around the number and one leading plus are allowed, and the rest must be decimal digits
// to the end. from_chars would stop quietly at the first other character, hence the test of end:
// "+12" gives 12 and "12x" is refused. An empty field and a value too big for 64 bits are refused
// as well.
base::Result<int64_t> parseSize(std::string_view field) {
  std::string_view t = base::TrimSpace(field);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return base::Errorf("invalid size %q", std::string(base::TrimSpace(field)));
  }
  // Callers convert the size to an unsigned type, where a negative one would turn into a huge
  // length.
  if (v < 0) return base::Errorf("negative size %d", v);
  return v;
}

// Header fields are found by position, so each must have its exact width: "0" with width 6 becomes
// a zero and five blanks. Text that is too long is cut, which keeps the fields behind it in place.
std::string padField(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text.substr(0, width);
}

}  // namespace

base::Result<std::vector<ArMember>> ParseAr(base::ByteSpan data) {
  if (data.size() < kArMagic.size() || base::AsText(data.first(kArMagic.size())) != kArMagic) {
    return base::Errorf("deb: not an ar archive");
  }
  std::vector<ArMember> out;
  // pos never passes the end: the content length is checked against what is left, and the padding
  // byte is skipped only if there is one. The subtraction in the loop condition therefore cannot
  // wrap.
  size_t pos = kArMagic.size();
  // A fragment shorter than a header after the last member is not a member.
  while (data.size() - pos >= 60) {
    const size_t start = pos;
    std::string_view hdr = base::AsText(data.subspan(pos, 60));
    // A header is 60 bytes at fixed positions: the name in bytes 0 to 15, the size in 48 to 57 and
    // this two-byte mark at the end. A wrong size in the member before usually shows up here,
    // because the mark is then not where it should be.
    if (hdr.substr(58, 2) != "`\n") return base::Errorf("deb: invalid ar entry magic");
    ArMember m;
    // Names are padded with blanks, and some writers end them with a slash. Both are removed, so
    // "control.tar.xz/ " becomes "control.tar.xz".
    std::string_view name = hdr.substr(0, 16);
    while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);
    m.Name = std::string(name);
    auto size = parseSize(hdr.substr(48, 10));
    if (!size) return base::Errorf("deb: parse ar member size: %w", size.error());
    m.Size = *size;
    pos += 60;
    // Compared with the bytes that remain, not added to pos first, so a huge size cannot overflow
    // the sum.
    if (uint64_t(m.Size) > data.size() - pos) return base::Errorf("deb: read ar member %s: %w", m.Name, ErrEndOfData);
    m.Data = data.subspan(pos, size_t(m.Size));
    pos += size_t(m.Size);
    // Members start at even offsets, so content of odd length is followed by a padding byte. The
    // last member may lack it, and its raw bytes are then odd in number, which writeArEntry looks
    // for.
    if (m.Size % 2 == 1 && pos < data.size()) ++pos;
    // Header, content and padding together, so that the member can be written back without
    // building a new header.
    m.raw = data.subspan(start, pos - start);
    out.push_back(std::move(m));
  }
  return out;
}

// A member that came from ParseAr is copied from its raw bytes, which keeps its time, owner and
// mode. An odd raw length means the archive ended without the padding byte, and a newline is added
// so that the next header starts at an even offset. A member without raw bytes gets a new header.
base::Status writeArEntry(const Writer& w, const ArMember& m) {
  static const uint8_t lf[1] = {'\n'};
  if (!m.raw.empty()) {
    if (auto st = w(m.raw); !st) return st;
    if (m.raw.size() % 2 == 1) return w(lf);
    return {};
  }
  // The widths 16, 12, 6, 6, 8 and 10 and the two closing bytes make 60. Time, owner and group are
  // zero, so the same member gives the same bytes on each run.
  std::string hdr = padField(m.Name + "/", 16) + padField("0", 12) + padField("0", 6) + padField("0", 6) +
                    padField("100644", 8) + padField(std::to_string(m.Data.size()), 10) + "`\n";
  if (auto st = w(base::AsBytes(hdr)); !st) return st;
  if (auto st = w(m.Data); !st) return st;
  if (m.Data.size() % 2 == 1) return w(lf);
  return {};
}

base::Status WriteAr(const Writer& w, const std::vector<ArMember>& members) {
  if (auto st = w(base::AsBytes(kArMagic)); !st) return st;
  for (const ArMember& m : members) {
    if (auto st = writeArEntry(w, m); !st) return st;
  }
  return {};
}

// Joins the three contents with nothing between them: 4, 100 and 200 bytes give 304. Where several
// names share a prefix the first one counts. Sign and Verify hash the same bytes from the file, so
// a change to the choice or the order here has to be made there too.
base::Result<base::Bytes> signableContent(const std::vector<ArMember>& members) {
  if (members.empty() || members.front().Name != "debian-binary") {
    return base::Errorf("%w: first ar member must be debian-binary, as dpkg requires", ErrUnsupportedInput);
  }
  base::Bytes out(members.front().Data.begin(), members.front().Data.end());
  for (std::string_view prefix : {"control.tar", "data.tar"}) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const ArMember& m) { return m.Name.starts_with(prefix); });
    if (it == members.end()) return base::Errorf("%w: no %s.* member", ErrUnsupportedInput, prefix);
    out.insert(out.end(), it->Data.begin(), it->Data.end());
  }
  return out;
}

namespace {

constexpr size_t kChunk = 1 << 20;
// 32 MiB, so with chunks of 1 MiB write-back is started about once in 32 rounds.
constexpr uint64_t kFlushEvery = 32 << 20;

inline const base::Error ErrChangedWhileSigning = base::ErrFileChanged;

// One member as it lies in the file: the header at Offset, the content after
// it, RawLen bytes in all (the padding byte included when the file has it).
struct fileMember {
  std::string Name;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  // With a Size of 5 this is 66, made of 60 header bytes, the content and one padding byte, or 65
  // when the file ends right after the content.
  uint64_t RawLen = 0;
  uint64_t DataOffset() const { return Offset + 60; }
};

// Reads on after a short read or an interrupting signal, so a count below n means that the file
// ended there. Callers compare the count to notice a file that has shrunk. pread leaves the file
// position alone, so the order of calls does not matter.
base::Result<size_t> preadFull(int fd, uint8_t* p, size_t n, uint64_t off, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, p + got, n - got, off_t(off + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail(base::PathErr("read", path, errno));
    if (k == 0) break;
    got += size_t(k);
  }
  return got;
}

// ParseAr over the file, reading only the headers; the same refusals.
base::Result<std::vector<fileMember>> parseArFile(int fd, uint64_t size, const std::string& path,
                                                  uint64_t* trailing = nullptr) {
  uint8_t buf[60];
  auto n = preadFull(fd, buf, kArMagic.size(), 0, path);
  if (!n) return base::Fail(n.error());
  if (*n < kArMagic.size() || base::AsText(base::ByteSpan(buf, kArMagic.size())) != kArMagic) {
    return base::Errorf("deb: not an ar archive");
  }
  std::vector<fileMember> out;
  uint64_t pos = kArMagic.size();
  while (size - pos >= 60) {
    auto h = preadFull(fd, buf, 60, pos, path);
    if (!h) return base::Fail(h.error());
    // The size passed in promised a whole header, so a short read means the file was cut after it
    // was measured.
    if (*h < 60) return base::Errorf("deb: read ar member: %w", ErrChangedWhileSigning);
    std::string_view hdr = base::AsText(base::ByteSpan(buf, 60));
    if (hdr.substr(58, 2) != "`\n") return base::Errorf("deb: invalid ar entry magic");
    fileMember m;
    std::string_view name = hdr.substr(0, 16);
    while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);
    // Copied, because name points into buf, which the next round overwrites.
    m.Name = std::string(name);
    auto sz = parseSize(hdr.substr(48, 10));
    if (!sz) return base::Errorf("deb: parse ar member size: %w", sz.error());
    m.Size = uint64_t(*sz);
    m.Offset = pos;
    pos += 60;
    // Only the header is read, so this comparison is what catches a cut-off member; its content is
    // not touched until it is hashed or copied.
    if (m.Size > size - pos) return base::Errorf("deb: read ar member %s: %w", m.Name, ErrEndOfData);
    pos += m.Size;
    if (m.Size % 2 == 1 && pos < size) ++pos;
    m.RawLen = pos - m.Offset;
    out.push_back(std::move(m));
  }
  // Fewer than 60 bytes can be left here. Three stray bytes after the last member give 3, which
  // structureFault then refuses.
  if (trailing) *trailing = size - pos;
  return out;
}

// The members as dpkg reads them: debian-binary first, then one control.tar*
// and after it one data.tar*, with only members whose names start with "_"
// (which dpkg passes over) between; dpkg reads nothing after the data member.
// A signature checker also refuses bytes after the last member. "" when the
// package has that shape, else what breaks it, in dpkg's words where it has some.
std::string structureFault(const std::vector<fileMember>& members, uint64_t trailing) {
  if (members.empty() || members.front().Name != "debian-binary") return "first ar member must be debian-binary, as dpkg requires";
  bool control = false, data = false;
  // The loop stops at the first data member, so what follows it, such as a signature, is not
  // judged by name.
  for (size_t i = 1; i < members.size() && !data; ++i) {
    const std::string& n = members[i].Name;
    if (n.starts_with("_")) continue;
    if (n.starts_with("control.tar")) {
      if (control) return "the archive contains two control members";
      control = true;
    } else if (n.starts_with("data.tar") && control) {
      data = true;
    } else {
      // Also reached by a data member that comes too early: "data.tar.xz" ahead of any control
      // member is reported as premature before control.tar.
      return base::Sprintf("premature member %q before %s", n, control ? "data.tar" : "control.tar");
    }
  }
  if (!control) return "no control.tar.* member";
  if (!data) return "no data.tar.* member";
  if (trailing > 0) return base::Sprintf("%d bytes after the last ar member", trailing);
  return "";
}

// Copies [from, from+len) of the input to the output at `at` in chunks, feeding
// [hashFrom, hashFrom+hashLen) of it to `h` on the way; with no output the bytes
// are only hashed. Write-back of what is written is started as it goes.
struct pump {
  int in;
  // Kept by reference, so the string must outlive the pump.
  const std::string& path;
  // A negative value means there is no output, and the bytes are only read and hashed.
  int out;
  const std::string& outPath;
  base::Bytes buf = base::Bytes(kChunk);
  // The output offset up to which write-back has been asked for. It is kept from one run to the
  // next, so one pump must write a single output at rising offsets.
  uint64_t flushed = 0;

  base::Status run(uint64_t from, uint64_t len, uint64_t at, crypto::Hasher* h, uint64_t hashFrom, uint64_t hashLen) {
    while (len > 0) {
      auto n = preadFull(in, buf.data(), size_t(std::min<uint64_t>(len, buf.size())), from, path);
      if (!n) return base::Fail(NewFormatError("deb", path, n.error()));
      // The end of the file was reached while bytes were still owed. Without this check the loop
      // would never end.
      if (*n == 0) return base::Fail(NewFormatError("deb", path, ErrChangedWhileSigning));
      base::ByteSpan chunk = base::ByteSpan(buf).first(*n);
      if (h) {
        // The part of this chunk that belongs to the hash. For a member at offset 100 with 5
        // content bytes, the run covers 100 to 166 and the hash 160 to 165, so with the whole
        // member in one chunk lo - from is 60 and five bytes are hashed; header and padding are
        // only copied.
        uint64_t lo = std::max(from, hashFrom), hi = std::min(from + *n, hashFrom + hashLen);
        if (lo < hi) h->Update(chunk.subspan(size_t(lo - from), size_t(hi - lo)));
      }
      if (out >= 0) {
        if (auto w = base::PwriteAll(out, chunk, at, outPath); !w) return base::Errorf("deb: write output: %w", w.error());
        at += *n;
        // This only asks the kernel to begin writing, so that dirty pages do not pile up until the
        // end. It does not make the data durable, and its result is ignored because the output is
        // the same without it.
        if (at - flushed >= kFlushEvery) {
          (void)::sync_file_range(out, off_t(flushed), off_t(at - flushed), SYNC_FILE_RANGE_WRITE);
          flushed = at;
        }
      }
      from += *n;
      len -= *n;
    }
    return {};
  }
};

// The signature checked against the key's public key with the digest it was
// made from, as Verify would check it in the written file.
std::shared_ptr<const VerifyResult> checkSignature(base::ByteSpan packet, const crypto::Hasher& dataHash,
                                                   const crypto::PublicKey& pub, const std::string& out) {
  // A null result means that the check could not be made, because there is no public key, the hash
  // state cannot be copied or the packet cannot be read. That differs from a result that is not
  // valid and carries an error, which means the signature was checked and did not hold.
  if (pub.empty()) return nullptr;
  auto copy = dataHash.Copy();
  if (!copy) return nullptr;
  auto body = openpgp::internal::firstSignatureBody(packet);
  if (!body) return nullptr;
  auto info = openpgp::ReadSignature(*body);
  if (!info) return nullptr;
  auto v = std::make_shared<VerifyResult>();
  v->Format = "deb";
  v->File = out;
  v->Signer = "DEB signature present (_gpgorigin)";
  // Puts the state that has already taken in the package data in place of the verifier's empty
  // one, so nothing is read again. It moves the copy away and therefore works for a single call,
  // and the state must come from the hash the signature names.
  auto feed = [&](crypto::Hasher& h) { h = std::move(*copy); };
  if (auto st = openpgp::internal::verifySignature(*body, *info, feed, pub); !st) {
    v->Error = st.error().Message();
    return v;
  }
  v->Valid = true;
  v->SignerPublicKey = pub;
  return v;
}

// Compares size, modification time and change time down to the nanosecond. Programs can set the
// modification time back, but the kernel updates the change time on each write, so a rewrite that
// restores the former is still seen.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The magic is shared by all ar archives, static libraries among them, so a match says nothing yet
// about a package. Sign refuses other archives when it looks at the members.
std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (header.size() >= kArMagic.size() && base::AsText(header.first(kArMagic.size())) == kArMagic) return Format("deb");
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {"deb"}; }

// The package is parsed and judged before the key is asked for, and the key is ready before the
// temporary file is created. A refused package thus needs no key and leaves no output.
base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    // Only the member headers are read up front; the members are hashed and
    // copied from the file in chunks, so memory does not grow with the package.
    auto f = base::File::Open(path, O_RDONLY);
    if (!f) return base::Fail(NewFormatError("deb", path, f.error()));
    const int in = f->fd();
    struct stat before {};
    if (::fstat(in, &before) != 0) return base::Fail(NewFormatError("deb", path, base::PathErr("stat", path, errno)));
    uint64_t trailing = 0;
    auto members = parseArFile(in, before.st_size > 0 ? uint64_t(before.st_size) : 0, path, &trailing);
    if (!members) return base::Fail(NewFormatError("deb", path, members.error()));
    auto isSig = [](const fileMember& m) { return m.Name == kSigMember; };
    // With Force set, a signed package passes here, and its old signature members are dropped
    // further down so that the new one replaces them.
    if (std::any_of(members->begin(), members->end(), isSig) && !opts.Force) {
      return base::Fail(NewFormatError("deb", path, ErrAlreadySigned));
    }
    // What dpkg or a signature checker would refuse is not signed.
    if (std::string fault = structureFault(*members, trailing); !fault.empty()) {
      return base::Fail(NewFormatError("deb", path, base::Errorf("%w: %s", ErrUnsupportedInput, fault)));
    }
    // The members must not be added to, removed or reordered after this line, because signed_
    // holds pointers into the vector.
    std::erase_if(*members, isSig);
    // debian-binary, the first control.tar* and the first data.tar*, in that order.
    std::vector<const fileMember*> signed_;
    if (members->empty() || members->front().Name != "debian-binary") {
      return base::Fail(NewFormatError(
          "deb", path, base::Errorf("%w: first ar member must be debian-binary, as dpkg requires", ErrUnsupportedInput)));
    }
    signed_.push_back(&members->front());
    for (std::string_view prefix : {"control.tar", "data.tar"}) {
      auto it = std::find_if(members->begin(), members->end(),
                             [&](const fileMember& m) { return m.Name.starts_with(prefix); });
      if (it == members->end()) {
        return base::Fail(NewFormatError("deb", path, base::Errorf("%w: no %s.* member", ErrUnsupportedInput, prefix)));
      }
      signed_.push_back(&*it);
    }
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());
    const uint8_t hashAlgo = openpgp::HashAlgoForSigner(*id->Key);
    const uint8_t pubKeyAlgo = openpgp::PubKeyAlgoForSigner(*id->Key);
    auto hash = openpgp::internal::hashFor(hashAlgo);
    if (!hash) return base::Errorf("deb: create signature: %w", hash.error());
    auto hasher = crypto::Hasher::New(*hash);
    if (!hasher) return base::Errorf("deb: create signature: %w", hasher.error());

    // Written straight into the temporary output; the target is replaced only
    // when the whole archive is there.
    const std::string out = req.Output.empty() ? path : req.Output;
    // With no output named, the input itself is replaced. That works because the open descriptor
    // still reads the old file until the end.
    auto file = base::AtomicFile::Create(out, req.Landing());
    if (!file) return base::Errorf("deb: write output: %w", file.error());
    (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    pump p{in, path, file->fd(), file->TempPath()};
    // The members signed lie in the file in the order they are hashed in nearly
    // every package: then one pass hashes and copies them. Otherwise they are
    // hashed first and copied after, from a file that must not change meanwhile.
    const bool inOrder = signed_[0]->Offset < signed_[1]->Offset && signed_[1]->Offset < signed_[2]->Offset;
    if (!inOrder) {
      pump hashOnly{in, path, -1, file->TempPath()};
      for (const fileMember* m : signed_) {
        if (auto st = hashOnly.run(m->DataOffset(), m->Size, 0, &*hasher, m->DataOffset(), m->Size); !st) {
          return base::Fail(st.error());
        }
      }
    }
    uint64_t at = 0;
    if (auto w = base::PwriteAll(file->fd(), base::AsBytes(kArMagic), 0, file->TempPath()); !w) {
      return base::Errorf("deb: write output: %w", w.error());
    }
    at += kArMagic.size();
    static const uint8_t lf[1] = {'\n'};
    for (const fileMember& m : *members) {
      // Compared by address, not by name, so a second data.tar* member behind the first is copied
      // but not hashed.
      const bool hashed = inOrder && std::find(signed_.begin(), signed_.end(), &m) != signed_.end();
      // The whole member is copied, while the hash range covers its content alone.
      if (auto st = p.run(m.Offset, m.RawLen, at, hashed ? &*hasher : nullptr, m.DataOffset(), m.Size); !st) {
        return base::Fail(st.error());
      }
      at += m.RawLen;
      // The length is odd only when the input ended without its padding byte. The newline makes it
      // up: after a member of 65 bytes, at has grown by 66 and the signature header starts at an
      // even offset.
      if (m.RawLen % 2 == 1) {
        if (auto w = base::PwriteAll(file->fd(), lf, at, file->TempPath()); !w) return base::Errorf("deb: write output: %w", w.error());
        ++at;
      }
    }
    if (!inOrder) {
      struct stat after {};
      if (::fstat(in, &after) != 0 || !sameFile(before, after)) {
        return base::Fail(NewFormatError("deb", path, ErrChangedWhileSigning));
      }
    }
    // Taken before the hasher is moved into the signature call, which uses it up; checkSignature
    // needs the same state afterwards.
    auto check = hasher->Copy();
    if (!check) return base::Errorf("deb: create signature: %w", check.error());
    base::Bytes sig;
    auto st = openpgp::CreateDetachedSignatureHashed(
        [&](base::ByteSpan b) -> base::Status {
          // Replaces what an earlier call left, so the signature has to arrive in one piece.
          sig.assign(b.begin(), b.end());
          return {};
        },
        std::move(*hasher), *id->Key, 0, hashAlgo, pubKeyAlgo);
    if (!st) return base::Errorf("deb: create signature: %w", st.error());
    ArMember sm;
    sm.Name = std::string(kSigMember);
    // The raw bytes stay empty, so writeArEntry builds a new header and pads a signature of odd
    // length.
    sm.Data = sig;
    base::Bytes tail;
    (void)writeArEntry(
        [&](base::ByteSpan b) -> base::Status {
          tail.insert(tail.end(), b.begin(), b.end());
          return {};
        },
        sm);
    // The signature goes behind every other member, after the data member, where dpkg no longer
    // reads.
    if (auto w = base::PwriteAll(file->fd(), tail, at, file->TempPath()); !w) return base::Errorf("deb: write output: %w", w.error());
    if (auto c = file->Commit(); !c) return base::Errorf("deb: write output: %w", c.error());
    SignResult r;
    r.Format = "deb";
    r.File = out;
    r.Signed = true;
    r.Checked = checkSignature(sig, *check, id->Key->Public(), out);
    return r;
  });
}

namespace {

// The package's member headers, read from the file without its contents.
struct openedPackage {
  // Stays open so that the contents read later come from the file whose headers were parsed, even
  // if the path is replaced in between.
  base::File file;
  std::vector<fileMember> members;
  uint64_t trailing = 0;
};

base::Result<openedPackage> openPackage(const std::string& path) {
  auto f = base::File::Open(path, O_RDONLY);
  if (!f) return base::Fail(NewFormatError("deb", path, f.error()));
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return base::Fail(NewFormatError("deb", path, base::PathErr("stat", path, errno)));
  // The parser relies on the size from fstat, which describes the content only for a regular file,
  // so directories, pipes and devices are turned away first.
  if (!S_ISREG(st.st_mode)) return base::Fail(NewFormatError("deb", path, base::PathErr("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  openedPackage p;
  auto members = parseArFile(f->fd(), uint64_t(st.st_size), path, &p.trailing);
  if (!members) return base::Fail(NewFormatError("deb", path, members.error()));
  p.file = std::move(*f);
  p.members = std::move(*members);
  return p;
}

// A signature member larger than this is no signature.
constexpr uint64_t kMaxSignature = 1 << 20;

}  // namespace

// An error is returned only when the file cannot be opened, parsed, read or hashed. A package that
// was read but does not pass comes back as a normal result with Valid false and the reason in
// Error, so callers have to look at Valid.
base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts& opts) const {
  auto pkg = openPackage(path);
  if (!pkg) return base::Fail(pkg.error());
  VerifyResult r;
  r.Format = "deb";
  r.File = path;
  const auto isSig = [](const fileMember& m) { return m.Name == kSigMember; };
  auto sig = std::find_if(pkg->members.begin(), pkg->members.end(), isSig);
  if (sig == pkg->members.end()) {
    r.Error = "not signed";
    return r;
  }
  r.Signer = "DEB signature present (_gpgorigin)";
  // Has to come before the members are picked below, where the search results are used without a
  // check: an empty fault guarantees that all three are there.
  if (std::string fault = structureFault(pkg->members, pkg->trailing); !fault.empty()) {
    r.Error = fault;
    return r;
  }
  // Without the signer's key the signature cannot be checked, so the package is
  // not called valid; that it carries one is still said.
  const std::vector<crypto::PublicKey> keys =
      !opts.SignerKey.empty() ? std::vector<crypto::PublicKey>{opts.SignerKey} : opts.SignerKeys;
  // A key in SignerKey takes precedence, and the list SignerKeys is then not consulted.
  if (keys.empty()) {
    r.Error = std::string(kNoSignerKey);
    return r;
  }
  // Tested before the buffer is allocated, because the size comes from the member header and could
  // be nearly as large as the package.
  if (sig->Size > kMaxSignature) {
    r.Error = base::Sprintf("the signature member of %d bytes is too large", sig->Size);
    return r;
  }
  base::Bytes packet(size_t(sig->Size));
  auto got = preadFull(pkg->file.fd(), packet.data(), packet.size(), sig->DataOffset(), path);
  if (!got) return base::Fail(NewFormatError("deb", path, got.error()));
  if (*got != packet.size()) return base::Fail(NewFormatError("deb", path, base::ErrFileChanged));
  // debian-binary, then the first control.tar* and the first data.tar*, hashed
  // from the file as they are read.
  std::vector<const fileMember*> covered{&pkg->members.front()};
  for (std::string_view prefix : {"control.tar", "data.tar"}) {
    covered.push_back(&*std::find_if(pkg->members.begin(), pkg->members.end(),
                                     [&](const fileMember& m) { return m.Name.starts_with(prefix); }));
  }
  auto body = openpgp::internal::firstSignatureBody(packet);
  // A failure to find the packet is carried over into info, so the one check below covers both
  // steps.
  auto info = body ? openpgp::ReadSignature(*body) : base::Result<openpgp::SignatureInfo>(base::Fail(body.error()));
  if (!info) {
    r.Error = info.error().Message();
    return r;
  }
  // The feed function returns nothing, so a failed read is handed out through this variable. It
  // must be looked at before any key is tried, or a read error would be reported as a bad
  // signature.
  std::optional<base::Error> readErr;
  auto feed = [&](crypto::Hasher& h) {
    pump hashOnly{pkg->file.fd(), path, -1, path};
    for (const fileMember* m : covered) {
      if (info->SigType == openpgp::SigTypeText) {
        // Rare enough to read whole: a text signature canonicalises line ends.
        base::Bytes whole(size_t(m->Size));
        auto n = preadFull(pkg->file.fd(), whole.data(), whole.size(), m->DataOffset(), path);
        if (!n || *n != whole.size()) {
          readErr = n ? base::ErrFileChanged : n.error();
          return;
        }
        openpgp::internal::hashDocument(h, *info, whole);
        continue;
      }
      if (auto st = hashOnly.run(m->DataOffset(), m->Size, 0, &h, m->DataOffset(), m->Size); !st) {
        readErr = st.error();
        return;
      }
    }
  };
  // The members are hashed once, whatever the number of keys tried.
  auto hash = openpgp::internal::hashFor(info->HashAlgo);
  auto hashed = hash ? crypto::Hasher::New(*hash) : base::Result<crypto::Hasher>(base::Fail(hash.error()));
  if (!hashed) {
    r.Error = hashed.error().Message();
    return r;
  }
  feed(*hashed);
  if (readErr) return base::Fail(*readErr);
  std::optional<base::Error> firstErr;
  const crypto::PublicKey* by = nullptr;
  for (const crypto::PublicKey& key : keys) {
    // Finishing a hash uses up its state, so each key gets its own copy and the original stays
    // ready for the next one.
    auto copy = hashed->Copy();
    if (!copy) return base::Fail(copy.error());
    auto st = openpgp::internal::verifySignature(*body, *info, [&](crypto::Hasher& h) { h = std::move(*copy); }, key);
    if (st) {
      by = &key;
      break;
    }
    // Only the first failure is kept. The list of keys is not empty at this point, so firstErr has
    // a value whenever no key fits.
    if (!firstErr) firstErr = st.error();
  }
  if (!by) {
    // With one key its own failure is the useful answer; with several, no single failure explains
    // the outcome, so a common message is built.
    r.Error = keys.size() == 1 ? firstErr->Message() : openpgp::NoKeyMadeIt(keys.size(), packet);
    return r;
  }
  // Looked at only after a key has matched, so expiry is reported just for a signature that holds.
  // The moment of expiry itself counts as expired, and a signature without an expiry time passes.
  if (auto expires = openpgp::internal::signatureExpiry(*info); expires && base::Now() >= *expires) {
    r.Error = "openpgp: signature expired at " + base::FormatRFC3339(*expires);
    return r;
  }
  r.Valid = true;
  r.SignerPublicKey = *by;
  return r;
}

// Describes the package without judging it: Signed means only that a signature member exists, and
// neither the package structure nor the signature is checked.
base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path, const InspectOpts&) const {
  auto pkg = openPackage(path);
  if (!pkg) return base::Fail(pkg.error());
  InspectResult r;
  r.Format = "deb";
  r.File = path;
  base::Json names = base::Json::array();
  for (const fileMember& m : pkg->members) names.push_back(m.Name);
  r.Details["members"] = names;
  r.Details["memberCount"] = pkg->members.size();
  auto sig = std::find_if(pkg->members.begin(), pkg->members.end(), [](const fileMember& m) { return m.Name == kSigMember; });
  r.Signed = sig != pkg->members.end();
  if (r.Signed) {
    r.Details["signatureSize"] = sig->Size;
    // The key the signature names, so a verifier can find it in a keyring.
    if (sig->Size <= kMaxSignature) {
      base::Bytes packet(size_t(sig->Size));
      auto got = preadFull(pkg->file.fd(), packet.data(), packet.size(), sig->DataOffset(), path);
      if (got && *got == packet.size()) {
        // Zero stands for no issuer and is left out. The ID is padded to 16 hexadecimal digits, so
        // 0xABC is shown as 0000000000000ABC.
        if (uint64_t id = openpgp::SignatureIssuer(packet); id != 0) r.Details["signerKeyID"] = base::Sprintf("%016X", id);
      }
    }
  }
  return r;
}

}  // namespace tolvane::signing::deb
