#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/writebehind.h"
#include "crypto/x509.h"
#include "signing/apple/apple.h"
#include "signing/apple/internal.h"
#include "signing/cms/cms.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing::apple {

const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = "apple";
  c.StrictChain = true;
  c.EphemeralCommonName = "tolvane";
  c.EphemeralLifetime = std::chrono::hours(87600);
  c.EphemeralFailureFails = true;
  c.TraceSign = false;
  return c;
}();

namespace {

constexpr uint32_t kReserve = 256;
constexpr uint32_t kReserveTimestamp = 12544;

uint32_t be32(base::ByteSpan b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

base::Bytes WrapCMSBlob(base::ByteSpan der) {
  base::Bytes b(8 + der.size());
  uint32_t len = uint32_t(der.size() + 8);
  b[0] = 0xFA, b[1] = 0xDE, b[2] = 0x0B, b[3] = 0x01;
  b[4] = uint8_t(len >> 24), b[5] = uint8_t(len >> 16), b[6] = uint8_t(len >> 8), b[7] = uint8_t(len);
  std::copy(der.begin(), der.end(), b.begin() + 8);
  return b;
}

std::string firstOrganizationalUnit(const X509* cert) {
  X509_NAME* n = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(n, NID_organizationalUnitName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), size_t(len));
  OPENSSL_free(utf8);
  return out;
}

cms::Timestamper machOTimestamper(const base::Context& ctx, const SignOpts& opts) {
  if (opts.TimestampURL.empty()) return nullptr;
  return timestamp::Timestamper(ctx, opts.TimestampURL, crypto::Hash::SHA256);
}

base::Result<base::Bytes> buildCMS(base::ByteSpan codeDir, const signingKey& key, cms::Timestamper ts) {
  cms::SignedData sd = cms::NewSignedData(codeDir);
  sd.SetDetached(true);
  sd.AddSigner(key.cert.get(), key.signer.get());
  for (const auto& c : key.chain) sd.AddCertificate(c.get());
  if (ts) sd.SetTimestamper(std::move(ts));
  auto der = sd.Finish();
  if (!der) return base::Errorf("build CMS: %w", der.error());
  return der;
}

// Code read, hashed and handed on at a time; a whole number of pages.
constexpr uint64_t kHashChunk = 4 << 20;

// Receives the signed slice's code (its first csOffset bytes) in order: each
// piece is read and hashed in a buffer of kHashChunk bytes from `acquire`,
// then handed to `submit` with its length and offset, which owns it again (a
// length of 0: a piece given up on).
struct codeSink {
  std::function<uint8_t*()> acquire;
  std::function<base::Status(uint8_t* buf, size_t len, uint64_t off)> submit;
};

// Signs one slice: the code (rewritten load commands, the image's bytes, zeros
// to the signature's offset) goes to `sink` as its pages are hashed, in chunks,
// so the image is never held whole; the embedded signature is returned.
base::Result<base::Bytes> signMachO(const MachOFile& m, const signingKey& key, const std::string& identifier,
                                    const CodeDirOpts& cdOpts, cms::Timestamper ts, const codeSink& sink) {
  CodeDirOpts opts = cdOpts;
  auto [base, limit] = m.textSegment();
  opts.ExecSegBase = base;
  opts.ExecSegLimit = limit;
  if (m.isExecutable()) opts.ExecSegFlags = 1;
  auto md = m.existingMetadata();
  if (!md) return base::Fail(md.error());
  opts.Flags |= md->flags;
  opts.Runtime = md->runtime;
  opts.ExecSegFlags |= md->execSegFlags;
  opts.Entitlements = md->entitlements;
  opts.EntitlementsDER = md->entitlementsDER;
  if (opts.TeamID.empty()) opts.TeamID = firstOrganizationalUnit(key.cert.get());

  const uint32_t csOffset = (m.codeSize + 15) & ~uint32_t(15);
  // A damaged signature command can point before the load commands end or past
  // the image; the code then cannot hold what has to be rewritten.
  if (csOffset < m.headerSize + m.sizeOfCmds || m.codeSize > m.data.size()) {
    return base::Errorf("%w: the existing code signature lies outside the image's code (offset %d)",
                        ErrUnsupportedInput, m.codeSize);
  }

  // Measure: the load commands must announce the signature's size before it
  // exists. The directory's length does not depend on the page hashes.
  base::Bytes dummy = BuildCodeDirectory({}, csOffset, identifier, opts);
  auto probe = buildCMS(dummy, key, nullptr);
  if (!probe) return base::Fail(probe.error());
  base::Bytes estimated = WrapCMSBlob(*probe);
  estimated.resize(estimated.size() + (ts ? kReserveTimestamp : kReserve), 0);
  const uint32_t csSize = uint32_t(buildSuperBlob(dummy, estimated, opts).size());

  // Only the first pages change: those holding the load commands, with room for
  // a new one. Commands that reach further than they should (a damaged image)
  // take the whole code into memory, as the rewrite then may touch any of it.
  auto [extent, met] = m.commandsExtent();
  uint64_t headLen = (std::max<uint64_t>(extent, uint64_t(m.headerSize) + m.sizeOfCmds) + 64 + 4095) & ~uint64_t(4095);
  if (met != m.ncmds || m.ncmds > headLen || headLen >= csOffset || headLen > m.codeSize) headLen = csOffset;
  base::Bytes head(size_t(headLen), 0);
  if (auto st = m.readAt(head.data(), 0, size_t(std::min<uint64_t>(headLen, m.codeSize))); !st) return base::Fail(st.error());
  if (auto st = m.updateLoadCommands(std::span<uint8_t>(head.data(), head.size()), csOffset, csSize); !st) {
    return base::Fail(st.error());
  }
  // A directory without page hashes (no data given), then filled chunk by chunk.
  base::Bytes codeDir = BuildCodeDirectory({}, csOffset, identifier, opts);
  const uint32_t hashOffset = uint32_t(codeDir[16]) << 24 | uint32_t(codeDir[17]) << 16 | uint32_t(codeDir[18]) << 8 |
                              uint32_t(codeDir[19]);
  for (uint64_t at = 0; at < csOffset; at += kHashChunk) {
    const uint64_t len = std::min<uint64_t>(kHashChunk, csOffset - at);
    uint8_t* buf = sink.acquire();
    // [at, at+len) of head ++ image[headLen, codeSize) ++ zeros.
    uint64_t filled = 0;
    if (at < headLen) {
      filled = std::min<uint64_t>(len, headLen - at);
      std::copy_n(head.begin() + ptrdiff_t(at), filled, buf);
    }
    if (at + filled < m.codeSize && filled < len) {
      uint64_t n = std::min<uint64_t>(len - filled, m.codeSize - (at + filled));
      if (auto st = m.readAt(buf + filled, at + filled, size_t(n)); !st) {
        (void)sink.submit(buf, 0, at);
        return base::Fail(st.error());
      }
      filled += n;
    }
    std::fill(buf + filled, buf + len, uint8_t(0));
    const uint64_t pages = (len + 4095) / 4096;
    uint8_t* slots = codeDir.data() + hashOffset + 32 * (at / 4096);
    hashPages(size_t(pages), [&](size_t i) {
      uint64_t start = 4096 * uint64_t(i);
      return std::make_pair(base::ByteSpan(buf + start, size_t(std::min<uint64_t>(4096, len - start))), slots + 32 * i);
    });
    if (auto st = sink.submit(buf, size_t(len), at); !st) return base::Fail(st.error());
  }
  auto der = buildCMS(codeDir, key, std::move(ts));
  if (!der) return base::Fail(der.error());
  base::Bytes cmsBlob = WrapCMSBlob(*der);
  if (cmsBlob.size() > estimated.size()) {
    return base::Errorf("apple: signature (%d) exceeds reserved size (%d)", cmsBlob.size(), estimated.size());
  }
  cmsBlob.resize(estimated.size(), 0);
  return buildSuperBlob(codeDir, cmsBlob, opts);
}

// The signed slice whole in memory.
base::Result<base::Bytes> signMachOBytes(const MachOFile& m, const signingKey& key, const std::string& identifier,
                                         const CodeDirOpts& cdOpts, cms::Timestamper ts) {
  base::Bytes out, buf;
  codeSink sink{[&] {
                  buf.resize(kHashChunk);
                  return buf.data();
                },
                [&](uint8_t* b, size_t len, uint64_t) -> base::Status {
                  out.insert(out.end(), b, b + len);
                  return {};
                }};
  auto sb = signMachO(m, key, identifier, cdOpts, std::move(ts), sink);
  if (!sb) return base::Fail(sb.error());
  out.insert(out.end(), sb->begin(), sb->end());
  return out;
}

// The first certificate that is not a CA, else the first.
const X509* findLeafCert(const std::vector<crypto::X509Ptr>& certs) {
  for (const auto& c : certs) {
    if (X509_check_ca(c.get()) == 0) return c.get();
  }
  return certs.empty() ? nullptr : certs.front().get();
}

bool allZero(base::ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

base::Error sliceError(const std::optional<std::vector<FatArch>>& arches, size_t i, const base::Error& err) {
  if (!arches) return err;
  return base::Errorf("fat slice %d: %w", i, err);
}

base::Result<signingKey> loadKey(const base::Context& ctx, const KeyFunc& keyFunc) {
  auto id = TakeSigningKey(ctx, keyFunc, kConventions);
  if (!id) return base::Fail(id.error());
  signingKey k;
  k.signer = id->Key;
  k.cert = std::move(id->Cert);
  k.chain = std::move(id->Chain);
  if (!k.cert) return base::Errorf("apple: generate ephemeral cert: no certificate");
  return k;
}

namespace {

// The images of the file `all`; `file`, when the bytes are an ImageFile's.
base::Result<parsedImage> parseImageBytes(base::ByteSpan all, const std::shared_ptr<const base::Bytes>& owner,
                                          const std::shared_ptr<const ImageFile>& file) {
  parsedImage p;
  std::vector<base::ByteSpan> slices;
  if (IsFat(all)) {
    auto arches = ParseFatHeader(all);
    if (!arches) return base::Fail(arches.error());
    for (size_t i = 0; i < arches->size(); ++i) {
      const FatArch& a = (*arches)[i];
      if (uint64_t(a.Offset) + a.Size > all.size()) return base::Errorf("fat slice %d extends beyond file", i);
      slices.push_back(all.subspan(a.Offset, a.Size));
    }
    p.arches = std::move(*arches);
  } else {
    slices.push_back(all);
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    auto m = parseMachOSpan("", slices[i], owner);
    if (!m) return base::Fail(sliceError(p.arches, i, m.error()));
    if (file) {
      m->file = file;
      m->fileOffset = uint64_t(m->data.data() - all.data());
    }
    p.images.push_back(std::move(*m));
  }
  return p;
}

}  // namespace

base::Result<parsedImage> parseImage(std::shared_ptr<const base::Bytes> data) {
  base::ByteSpan all(*data);
  return parseImageBytes(all, data, nullptr);
}

base::Result<parsedImage> parseImage(std::shared_ptr<const ImageFile> file) {
  return parseImageBytes(file->Data(), nullptr, file);
}

base::Status checkStructure(const parsedImage& p) {
  if (p.arches) {
    const std::vector<FatArch>& a = *p.arches;
    for (size_t i = 0; i < a.size(); ++i) {
      for (size_t j = i + 1; j < a.size(); ++j) {
        if (uint64_t(a[i].Offset) < uint64_t(a[j].Offset) + a[j].Size &&
            uint64_t(a[j].Offset) < uint64_t(a[i].Offset) + a[i].Size) {
          return base::Errorf("malformed: fat slices %d and %d overlap (offsets %d and %d)", i, j, a[i].Offset,
                              a[j].Offset);
        }
      }
      if (i < p.images.size() && p.images[i].cpuType() != a[i].CPU) {
        return base::Errorf("malformed: fat slice %d: the fat record's cputype %d is not the slice's (%d)", i, a[i].CPU,
                            p.images[i].cpuType());
      }
    }
  }
  for (size_t i = 0; i < p.images.size(); ++i) {
    if (auto st = p.images[i].checkStructure(); !st) return base::Fail(sliceError(p.arches, i, st.error()));
  }
  return {};
}

base::Status checkSignable(const parsedImage& p, const SignOpts& opts) {
  if (auto st = checkStructure(p); !st) return st;
  for (size_t i = 0; i < p.images.size(); ++i) {
    if (p.images[i].HasCodeSignature() && !opts.Force) return base::Fail(ErrAlreadySigned);
    if (auto st = p.images[i].checkSignable(); !st) return base::Fail(sliceError(p.arches, i, st.error()));
  }
  return {};
}

base::Result<parsedImage> checkImage(std::shared_ptr<const base::Bytes> data, const SignOpts& opts) {
  auto p = parseImage(std::move(data));
  if (!p) return base::Fail(p.error());
  if (auto st = checkSignable(*p, opts); !st) return base::Fail(st.error());
  return p;
}

base::Result<base::Bytes> signImage(const base::Context& ctx, std::shared_ptr<const base::Bytes> data,
                                    const signingKey& key, const std::string& identifier, const CodeDirOpts& cdOpts,
                                    const SignOpts& opts) {
  auto p = checkImage(std::move(data), opts);
  if (!p) return base::Fail(p.error());
  std::vector<base::Bytes> signedSlices;
  for (size_t i = 0; i < p->images.size(); ++i) {
    auto s = signMachOBytes(p->images[i], key, identifier, cdOpts, machOTimestamper(ctx, opts));
    if (!s) return base::Fail(sliceError(p->arches, i, s.error()));
    signedSlices.push_back(std::move(*s));
  }
  if (!p->arches) return std::move(signedSlices.front());
  return BuildFatBinary(*p->arches, signedSlices);
}

imageCheck checkSignedImage(const MachOFile& m, const std::optional<base::Bytes>& infoPlist,
                            const std::optional<base::Bytes>& codeResources, bool requireCodeResources,
                            VerifyResult* describe) {
  imageCheck out;
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return out;
  };
  if (!m.HasCodeSignature()) return fail("not signed");
  auto [off, size] = m.FindCodeSignatureLC();
  if (off == 0) return fail("LC_CODE_SIGNATURE not found");
  if (uint64_t(off) + size > m.data.size()) return fail("signature extends beyond file");
  if (size < 12) return fail("superblob too small");
  base::ByteSpan sb = m.data.subspan(off, size);
  if (uint32_t magic = be32(sb, 0); magic != 0xFADE0CC0) return fail(base::Sprintf("bad superblob magic 0x%08X", magic));
  auto cd = FindBlobInSuperBlob(sb, 0);
  if (!cd) return fail("CodeDirectory not found in SuperBlob");
  // The code is read from the file a chunk at a time; failing to read it is no
  // answer about the signature.
  base::Bytes scratch;
  std::optional<base::Error> readErr;
  auto st = verifyCodeDirectory(*cd, off, [&](uint64_t at, size_t len) -> base::Result<base::ByteSpan> {
    auto v = m.viewAt(at, len, scratch);
    if (!v) readErr = v.error();
    return v;
  });
  if (readErr) {
    out.readError = readErr;
    return fail(readErr->Message());
  }
  if (!st) return fail(st.error().Message());
  return checkSignatureBlobs(out, sb, *cd, infoPlist, codeResources, requireCodeResources, describe);
}

imageCheck checkSignatureBlobs(imageCheck out, base::ByteSpan sb, base::ByteSpan codeDir,
                               const std::optional<base::Bytes>& infoPlist, const std::optional<base::Bytes>& codeResources,
                               bool requireCodeResources, VerifyResult* describe) {
  auto fail = [&](std::string e) {
    out.error = std::move(e);
    return out;
  };
  out.codeDirectory.assign(codeDir.begin(), codeDir.end());

  // The files bound through special slots: a slot that holds a hash must match.
  const uint32_t hashOffset = be32(codeDir, 16), special = be32(codeDir, 24);
  auto slot = [&](uint32_t n) -> std::optional<base::ByteSpan> {
    if (n > special || codeDir.size() < 40 || codeDir[36] != 32 || uint64_t(hashOffset) < 32ull * n ||
        hashOffset > codeDir.size()) {
      return std::nullopt;
    }
    return codeDir.subspan(hashOffset - 32 * n, 32);
  };
  auto matches = [&](uint32_t n, base::ByteSpan content) {
    auto s = slot(n);
    uint8_t h[32];
    SHA256(content.data(), content.size(), h);
    return s && std::equal(s->begin(), s->end(), h);
  };
  if (auto s = slot(2); s && !allZero(*s)) {
    auto req = FindBlobInSuperBlob(sb, 2);
    if (!req || !matches(2, *req)) return fail("the requirements do not match the code directory");
  }
  if (auto s = slot(1); s && !allZero(*s)) {
    if (!infoPlist) return fail("the code directory binds an Info.plist, but the bundle has none");
    if (!matches(1, *infoPlist)) return fail("Info.plist does not match the code directory");
  }
  if (requireCodeResources) {
    auto s = slot(3);
    if (!s || allZero(*s)) return fail("the code directory does not bind the bundle's resources (CodeResources)");
    if (!codeResources) return fail("_CodeSignature/CodeResources is missing");
    if (!matches(3, *codeResources)) return fail("CodeResources does not match the code directory");
  }

  // Anyone can write an ad hoc signature after any change: it proves nothing,
  // but that the hashes above hold still tells it from a changed file.
  auto cmsBlob = FindBlobInSuperBlob(sb, 0x10000);
  if (!cmsBlob || cmsBlob->size() <= 8) return fail(std::string(kAdHocIntact));
  base::ByteSpan der = cmsBlob->subspan(8);
  auto signer = cms::VerifyDetached(der, codeDir);
  if (describe) {
    // The identity is the certificate that verified; without one, the leaf carried.
    std::vector<crypto::X509Ptr> carried = cms::ParseSignerCerts(der);
    const X509* c = signer ? signer->get() : findLeafCert(carried);
    if (c) DescribeSigner(*describe, c, kConventions);
    describe->Timestamp = VerifiedTimestampText(der);
  }
  if (!signer) return fail(signer.error().Message());
  out.valid = true;
  return out;
}

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view) const {
  if (isMachO(header)) return Format("apple");
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {"apple"}; }

namespace {

// Buffers in flight between hashing and writing: bound the memory used.
constexpr size_t kWriteBuffers = 4;
constexpr uint64_t kFlushEvery = 8 << 20;

// Signs the images `p` of the file `path` into `out`: each slice's code is read
// and hashed in chunks that a thread of its own writes where the signed file
// has them, then each slice's signature and a fat file's header go after.
// Returns each slice's signature. (Direct I/O measured slower: one write at a
// time keeps the disk less busy than write-back does.) A missing or failed
// output is reported once the signing is done, so that errors come in the
// order that signing in memory and then writing the file gave.
base::Result<std::vector<base::Bytes>> signInto(const base::Context& ctx, const std::string& path, const parsedImage& p,
                                                const signingKey& key, const SignOpts& opts,
                                                base::Result<base::AtomicFile>& out) {
  const std::string identifier = base::BaseName(path);
  const bool writing = out.has_value();
  const int fd = writing ? out->fd() : -1;
  const std::string tmp = writing ? out->TempPath() : "";
  std::optional<base::WriteBehind> writer;
  base::Bytes spare;
  uint64_t unflushed = 0;
  if (writing) {
    writer.emplace(kWriteBuffers, size_t(kHashChunk), [&](base::ByteSpan data, uint64_t off) -> base::Status {
      if (auto st = base::PwriteAll(fd, data, off, tmp); !st) return st;
      // Write-back starts while the rest is hashed, so the flush at the end
      // waits for little.
      unflushed += data.size();
      if (unflushed >= kFlushEvery) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed = 0;
      }
      return {};
    });
    if (!writer->ok()) return base::Errorf("apple: out of memory for the write buffers");
  }

  std::vector<base::Bytes> sigs;
  std::vector<uint64_t> offsets, sizes, sigAt;
  std::optional<base::Error> tooFar;
  uint64_t pos = p.arches ? 8 + 20 * uint64_t(p.arches->size()) : 0;
  for (size_t i = 0; i < p.images.size(); ++i) {
    const uint64_t at = p.arches ? fatSliceOffset(pos, (*p.arches)[i].Align) : 0;
    uint64_t end = at;
    // A fat file too large to describe is still signed through, for the
    // errors that would come first, but not written.
    const bool skip = !writing || tooFar || at > UINT32_MAX;
    codeSink sink{[&]() -> uint8_t* {
                    if (skip) {
                      spare.resize(size_t(kHashChunk));
                      return spare.data();
                    }
                    return writer->Acquire();
                  },
                  [&](uint8_t* buf, size_t len, uint64_t off) -> base::Status {
                    end = at + off + len;
                    if (!skip) (void)writer->Submit(buf, len, at + off);
                    return {};
                  }};
    auto sb = signMachO(p.images[i], key, identifier, CodeDirOpts{}, machOTimestamper(ctx, opts), sink);
    if (!sb) return base::Fail(NewFormatError("apple", path, sliceError(p.arches, i, sb.error())));
    const uint64_t size = end - at + sb->size();
    pos = at + size;
    if (p.arches && !tooFar) tooFar = fatSliceTooFar(i, at, size, pos);
    offsets.push_back(at);
    sizes.push_back(size);
    sigAt.push_back(end);
    sigs.push_back(std::move(*sb));
  }
  if (tooFar) return base::Fail(NewFormatError("apple", path, *tooFar));
  if (!writing) return base::Errorf("apple: write output: %w", out.error());
  if (auto st = writer->Drain(); !st) return base::Errorf("apple: write output: %w", st.error());
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (auto w = base::PwriteAll(fd, sigs[i], sigAt[i], tmp); !w) return base::Errorf("apple: write output: %w", w.error());
  }
  if (p.arches) {
    // The gaps that alignment leaves read as zeros, as the whole-file rebuild wrote them.
    if (auto w = base::PwriteAll(fd, fatHeader(*p.arches, offsets, sizes), 0, tmp); !w) {
      return base::Errorf("apple: write output: %w", w.error());
    }
  }
  return sigs;
}

// The written file's check, as Verify would give it, from the signatures just
// made: their page hashes were taken from the very bytes written.
std::shared_ptr<const VerifyResult> checkWritten(const parsedImage& p, const std::vector<base::Bytes>& sigs,
                                                 const std::string& out) {
  auto v = std::make_shared<VerifyResult>();
  v->Format = "apple";
  v->File = out;
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto cd = FindBlobInSuperBlob(sigs[i], 0);
    if (!cd) return nullptr;
    imageCheck c = checkSignatureBlobs({}, sigs[i], *cd, std::nullopt, std::nullopt, false, i == 0 ? v.get() : nullptr);
    if (!c.valid) {
      v->Error = p.arches && i > 0 ? base::Sprintf("fat slice %d: %s", i, c.error) : c.error;
      return v;
    }
  }
  v->Valid = true;
  return v;
}

}  // namespace

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(NewFormatError("apple", path, base::PathErr("stat", path, errno)));
  if (S_ISDIR(st.st_mode)) return signBundle(ctx, req, keyFunc, opts);
  // Only the headers and old signatures are read here; the code is read as it
  // is hashed and written, so memory does not grow with the image.
  auto img = ImageFile::Open(path);
  if (!img) return base::Fail(NewFormatError("apple", path, img.error()));
  return signFile(ctx, req, *img, keyFunc, opts);
}

base::Result<SignResult> signFile(const base::Context& ctx, const SignRequest& req,
                                  const std::shared_ptr<const ImageFile>& img, const KeyFunc& keyFunc,
                                  const SignOpts& opts) {
  const std::string& path = req.Input;
  auto key = loadKey(ctx, keyFunc);
  if (!key) return base::Fail(key.error());
  auto p = parseImage(img);
  if (!p) return base::Fail(NewFormatError("apple", path, p.error()));
  if (auto c = checkSignable(*p, opts); !c) return base::Fail(NewFormatError("apple", path, c.error()));

  const std::string out = req.Output.empty() ? path : req.Output;
  base::AtomicOptions ao;
  ao.Mode = 0755;
  auto file = base::AtomicFile::Create(out, req.Landing(ao));
  auto sigs = signInto(ctx, path, *p, *key, opts, file);
  if (!sigs) return base::Fail(sigs.error());
  // A file that grew or shrank meanwhile was not signed as it now is.
  if (auto u = img->unchanged(); !u) return base::Fail(NewFormatError("apple", path, u.error()));
  if (auto c = file->Commit(); !c) return base::Errorf("apple: write output: %w", c.error());
  SignResult r;
  r.Format = "apple";
  r.File = out;
  r.Signed = true;
  r.Timestamp = !opts.TimestampURL.empty();
  r.Checked = checkWritten(*p, *sigs, out);
  return r;
}

base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto exe = ResolveAppBundle(path);
  if (!exe) return base::Fail(NewFormatError("apple", path, exe.error()));
  auto img = ImageFile::Open(*exe);
  if (!img) return base::Fail(NewFormatError("apple", path, img.error()));
  return verifyFile(path, *exe, *img);
}

base::Result<VerifyResult> verifyFile(const std::string& path, const std::string& exe,
                                      const std::shared_ptr<const ImageFile>& img) {
  auto p = parseImage(img);
  if (!p) return base::Fail(NewFormatError("apple", path, p.error()));
  VerifyResult r;
  r.Format = "apple";
  r.File = path;

  const bool bundle = exe != path;
  std::string contents = base::JoinPath(path, "Contents");
  std::optional<base::Bytes> infoPlist, codeResources;
  if (bundle) {
    if (auto b = base::ReadFileLimited(base::JoinPath(contents, "Info.plist"), 16 << 20)) infoPlist = std::move(*b);
    if (auto b = base::ReadFileLimited(base::JoinPath(contents, "_CodeSignature", "CodeResources"), 64 << 20)) {
      codeResources = std::move(*b);
    }
  }
  // A malformed file is not valid, whatever its signatures say.
  if (auto st = checkStructure(*p); !st) {
    r.Error = st.error().Message();
    return r;
  }
  // Every slice is checked; the details describe the first.
  for (size_t i = 0; i < p->images.size(); ++i) {
    imageCheck c = checkSignedImage(p->images[i], infoPlist, codeResources, bundle, i == 0 ? &r : nullptr);
    if (c.readError) return base::Fail(NewFormatError("apple", path, *c.readError));
    if (!c.valid) {
      r.Error = p->arches && i > 0 ? base::Sprintf("fat slice %d: %s", i, c.error) : c.error;
      return r;
    }
  }
  if (auto u = img->unchanged(); !u) return base::Fail(NewFormatError("apple", path, u.error()));
  if (bundle) {
    std::string exeRel = exe.substr(contents.size() + 1);
    if (std::string e = checkBundleResources(contents, exeRel, *codeResources); !e.empty()) {
      r.Error = e;
      return r;
    }
  }
  r.Valid = true;
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path, const InspectOpts&) const {
  auto m = ParseMachO(path);
  if (!m) return base::Fail(NewFormatError("apple", path, m.error()));
  InspectResult r;
  r.Format = "apple";
  r.File = path;
  r.Signed = m->HasCodeSignature();
  r.Details["is64"] = m->is64;
  r.Details["codeSize"] = m->codeSize;
  r.Details["ncmds"] = m->ncmds;
  if (r.Signed) {
    auto [off, size] = m->FindCodeSignatureLC();
    r.Details["csOffset"] = off;
    r.Details["csSize"] = size;
  }
  return r;
}

}  // namespace tolvane::signing::apple
