// The "jar" format: Sign, Verify and Inspect of JAR and XPI archives.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "signing/cms/cms.h"
#include "signing/internal/zipcopy/zipcopy.h"
#include "signing/jar/internal.h"
#include "signing/jar/jar.h"
#include "signing/signercommon.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::signing::jar {

namespace zip = base::zip;

namespace {

// Also put into SignResult, VerifyResult and InspectResult, and it prefixes the errors that
// formatError makes, so callers and tests match on this exact text.
constexpr const char* kFormat = "jar";
constexpr std::string_view kManifestName = "META-INF/MANIFEST.MF";
constexpr std::string_view kSigFileName = "META-INF/SIGNER.SF";
// The default block name: the overload of RewriteZIPWithSignature without a name uses it, and so
// does blockNameFor for the key kinds that have no name of their own.
constexpr std::string_view kSigBlockName = "META-INF/SIGNER.RSA";
// isAPK compares these with the 16 bytes right before the central directory, which is where an APK
// signing block ends.
constexpr uint8_t apkSigBlockMagic[16] = {'A', 'P', 'K', ' ', 'S', 'i', 'g', ' ',
                                          'B', 'l', 'o', 'c', 'k', ' ', '4', '2'};
// A signature block or signature file is small; anything larger is not one.
constexpr size_t kMaxSigPart = 16u << 20;
// Signature blocks checked per archive at most.
constexpr size_t kMaxSignatureBlocks = 64;

// Built once and shared by Sign and Verify, so the event trace, the key step and the signer
// description all work from the same format name and common name.
const SignerConventions kConventions = [] {
  SignerConventions c;
  c.Format = kFormat;
  c.EphemeralCommonName = "ephemeral-jar-signer";
  return c;
}();

// Used where the input itself cannot be taken: it does not open, is an APK, is already signed or
// repeats a name. Callers can tell these by the FormatError type; later failures of Sign carry a
// plain "jar: ..." text instead.
base::Failure formatError(const std::string& path, base::Error err) {
  return base::Fail(NewFormatError(kFormat, path, std::move(err)));
}

// Ignores case and takes in deeper folders too, so meta-inf/a/b counts. It only groups and counts
// entries; whether one is part of a signature is for isManifest and isSignatureFile to say.
bool inMetaInf(std::string_view name) { return base::HasPrefixFold(name, "META-INF/"); }

// The block's name by key kind, as Java names it: .EC for ECDSA and for EdDSA
// (its own choice for Ed25519 and Ed448), .RSA for RSA. Java has no block name
// for the post-quantum kinds; they keep .RSA, which Java reads as any other.
std::string_view blockNameFor(const crypto::PublicKey& pub) {
  // The switch has no default, so a compiler that warns about unhandled enum values points here
  // when a key kind is added.
  switch (pub.kind()) {
    case crypto::PublicKey::Kind::ECDSA:
    case crypto::PublicKey::Kind::ECExtra:
    case crypto::PublicKey::Kind::Ed25519:
    case crypto::PublicKey::Kind::Ed448:
      return "META-INF/SIGNER.EC";
    case crypto::PublicKey::Kind::RSA:
    case crypto::PublicKey::Kind::MLDSA:
    case crypto::PublicKey::Kind::SLHDSA:
    case crypto::PublicKey::Kind::None:
      break;
  }
  return kSigBlockName;
}

// The first name two entries share, ignoring entries the signature replaces.
std::optional<std::string> duplicateEntry(const zip::Reader& r) {
  // Names are compared byte for byte, so A.txt and a.txt are two names. Manifest and signature
  // files are passed over because RewriteZIPWithSignature leaves the old ones out, and a repeat
  // among them cannot reach the output.
  std::set<std::string, std::less<>> seen;
  for (const zip::Entry& e : r.Entries()) {
    const std::string& n = e.Header.Name;
    if (isManifest(n) || isSignatureFile(n)) continue;
    if (!seen.insert(n).second) return n;
  }
  return std::nullopt;
}

// The central directory's offset as the last end record in the final 65557
// bytes gives it, when it does not lie past that record.
std::optional<uint64_t> centralDirOffset(const zip::Source& src) {
  uint64_t size = src.Size();
  if (size < 22) return std::nullopt;
  // An end record has 22 fixed bytes and a comment of at most 65535, together 65557. For an
  // archive of 100000 bytes the search starts at 34443; a smaller archive than the limit is read
  // whole.
  uint64_t lowest = size > 65557 ? size - 65557 : 0;
  base::Bytes tail(static_cast<size_t>(size - lowest));
  if (!src.ReadAt(lowest, tail)) return std::nullopt;
  // Runs backwards from the last place where 22 bytes still fit, so the indexes up to i + 19 stay
  // inside the tail and the record nearest the end wins. The offset is the little-endian number at
  // bytes 16 to 19 of the record.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (tail[i] != 0x50 || tail[i + 1] != 0x4B || tail[i + 2] != 0x05 || tail[i + 3] != 0x06) continue;
    uint64_t off = static_cast<uint64_t>(tail[i + 16]) | (static_cast<uint64_t>(tail[i + 17]) << 8) |
                   (static_cast<uint64_t>(tail[i + 18]) << 16) | (static_cast<uint64_t>(tail[i + 19]) << 24);
    // The directory comes before its end record, so a larger offset is not usable. The search
    // stops here rather than trying an earlier record.
    if (off > lowest + i) return std::nullopt;
    return off;
  }
  return std::nullopt;
}

// The pointer leads into the reader's entries and must not outlive the reader. With fold set,
// ASCII case is ignored; with several matches the first in the archive's order is returned.
const zip::Entry* findEntry(const zip::Reader& r, std::string_view name, bool fold) {
  for (const zip::Entry& e : r.Entries()) {
    if (fold ? base::EqualFoldASCII(e.Header.Name, name) : e.Header.Name == name) return &e;
  }
  return nullptr;
}

std::string digestB64(crypto::Hash h, base::ByteSpan data) {
  auto d = crypto::Digest(h, data);
  return d ? base::Base64Encode(*d) : std::string();
}

// The digest lines of one section that this verifier can check.
struct DigestLine {
  crypto::Hash hash;
  std::string value;
};
// Keeps the order of the attributes. checkSignature relies on this when it pairs computed digests
// with these lines by position.
std::vector<DigestLine> digestLines(const section& s, std::string_view suffix) {
  std::vector<DigestLine> out;
  for (const attribute& a : s.attrs) {
    if (auto h = digestHash(a.name, suffix)) out.push_back({*h, a.value});
  }
  return out;
}

// The names of a section's digest lines that are not checked (SHA1-Digest...).
std::string uncheckedDigests(const section& s, std::string_view suffix) {
  std::string out;
  for (const attribute& a : s.attrs) {
    // The length test keeps substr from starting before the name and also drops a name that is
    // nothing but the suffix. For "-Digest", SHA1-Digest has 11 characters against 7, so its last
    // 7 are compared, ignoring case.
    if (a.name.size() <= suffix.size() || digestHash(a.name, suffix)) continue;
    if (!base::EqualFoldASCII(std::string_view(a.name).substr(a.name.size() - suffix.size()), suffix)) continue;
    out += (out.empty() ? "" : ", ") + a.name;
  }
  return out;
}

// The first line of `lines` whose digest of `data` differs, or nothing.
const DigestLine* firstMismatch(const std::vector<DigestLine>& lines, base::ByteSpan data) {
  // An empty list gives nullptr, the same as a full match. Callers for which a missing digest
  // matters must test for an empty list themselves, as checkSignatureFile does for the whole
  // manifest and for each section.
  for (const DigestLine& l : lines) {
    if (digestB64(l.hash, data) != l.value) return &l;
  }
  return nullptr;
}

// Whether the signature file vouches for the manifest: its whole-manifest
// digests all hold, or else every manifest section (and the main attributes,
// when they have a digest) matches the digests given for it.
std::optional<base::Error> checkSignatureFile(const manifest& sfParsed, const std::string& sfName,
                                              base::ByteSpan mfBytes) {
  // The short way: when every known whole-manifest digest holds, no section needs a look. A
  // mismatch is not yet a failure, because a manifest that has since gained or lost sections can
  // still match section by section below.
  std::vector<DigestLine> whole = digestLines(sfParsed.main, "-Digest-Manifest");
  if (!whole.empty() && !firstMismatch(whole, mfBytes)) return std::nullopt;

  std::vector<DigestLine> mainAttrs = digestLines(sfParsed.main, "-Digest-Manifest-Main-Attributes");
  if (const DigestLine* bad = firstMismatch(mainAttrs, mainSection(mfBytes))) {
    return base::Errorf("jar: the manifest's main attributes do not match their %s digest in %s",
                         crypto::ToString(bad->hash), sfName);
  }
  std::map<std::string, const section*, std::less<>> sfSections;
  for (const section& s : sfParsed.entries) sfSections[s.get("Name")] = &s;
  // Each piece is the raw bytes of one manifest section, since the digests in the signature file
  // cover the bytes as written and not the parsed attributes. The loop goes by the manifest's
  // sections, so one that the signature file does not name is refused, while a section named only
  // in the signature file is ignored.
  for (const base::Bytes& piece : splitManifestSections(mfBytes)) {
    std::string name = extractSectionName(piece);
    auto it = sfSections.find(name);
    if (name.empty() || it == sfSections.end()) {
      return base::Errorf("jar: the manifest section %q is not signed by %s", name, sfName);
    }
    std::vector<DigestLine> lines = digestLines(*it->second, "-Digest");
    if (lines.empty()) {
      std::string other = uncheckedDigests(*it->second, "-Digest");
      // Digests that exist but are of an unknown kind are reported with ErrUnsupportedInput.
      // Verify uses that mark to tell "could not be checked" from "does not hold".
      if (!other.empty()) {
        return base::Errorf("jar: the manifest section %q has only digests that are not supported in %s (%s): %w",
                            name, sfName, other, ErrUnsupportedInput);
      }
      return base::Errorf("jar: the manifest section %q is not signed by %s", name, sfName);
    }
    if (const DigestLine* bad = firstMismatch(lines, piece)) {
      return base::Errorf("jar: the manifest section %q does not match its %s digest in %s", name,
                           crypto::ToString(bad->hash), sfName);
    }
  }
  return std::nullopt;
}

// Why the signature does not hold, or nothing when it does. `verified` gets the
// certificate whose key verified the block.
std::optional<base::Error> checkSignature(const zip::Reader& r, const zip::Entry& blockEntry, base::ByteSpan block,
                                          std::optional<keyring::xverify::Certificate>& verified) {
  const std::string& blockName = blockEntry.Header.Name;
  // The block and its signature file share a base name: META-INF/SIGNER.EC leads to
  // META-INF/SIGNER.SF. The lookup ignores case, so signer.sf is found as well.
  std::string sfName = blockName.substr(0, blockName.rfind('.')) + ".SF";
  const zip::Entry* sfEntry = findEntry(r, sfName, true);
  if (!sfEntry) return base::Errorf("jar: no signature file %s beside %s", sfName, blockName);
  auto sf = readEntry(r, *sfEntry);
  if (!sf) return sf.error();
  // The chain of proof starts here: the block signs the signature file's bytes, the signature file
  // vouches for the manifest, and the manifest holds the digests of the entries. Nothing in the
  // signature file is parsed before the block has verified over it.
  auto cert = cms::VerifyDetachedAny(block, *sf);
  if (!cert) return cert.error();
  // Set before the manifest and entry checks, so that Verify can still name the signer when the
  // key verified the block but the content has changed.
  verified = std::move(*cert);

  const zip::Entry* mfEntry = nullptr;
  for (const zip::Entry& e : r.Entries()) {
    if (isManifest(e.Header.Name)) {
      mfEntry = &e;
      break;
    }
  }
  if (!mfEntry) return base::Error("jar: the archive has no manifest");
  auto mfBytes = readEntry(r, *mfEntry);
  if (!mfBytes) return mfBytes.error();
  auto sfParsed = parseManifest(*sf);
  if (!sfParsed) return base::Errorf("jar: %s: %w", sfEntry->Header.Name, sfParsed.error());
  auto mf = parseManifest(*mfBytes);
  if (!mf) return base::Errorf("jar: %s: %w", mfEntry->Header.Name, mf.error());
  if (auto bad = checkSignatureFile(*sfParsed, sfEntry->Header.Name, *mfBytes)) return bad;

  // Every digest line of an entry that this verifier knows is checked: a stale
  // one beside a fresh one is a changed entry, whichever a peer reads.
  std::map<std::string, const section*, std::less<>> wanted;
  for (const section& s : mf->entries) wanted.emplace(s.get("Name"), &s);
  // which, lines and hashes run in parallel: position k stands for one entry to digest in all
  // three. Entries without a usable digest line return an error above the push, so none is left
  // out silently.
  std::vector<size_t> which;
  std::vector<std::vector<DigestLine>> lines;
  for (size_t i = 0; i < r.Entries().size(); ++i) {
    const zip::Entry& e = r.Entries()[i];
    if (!isDigested(e)) continue;
    auto it = wanted.find(e.Header.Name);
    std::vector<DigestLine> l;
    if (it != wanted.end()) l = digestLines(*it->second, "-Digest");
    if (l.empty()) {
      std::string other = it == wanted.end() ? std::string() : uncheckedDigests(*it->second, "-Digest");
      if (!other.empty()) {
        return base::Errorf("jar: the entry %q has only digests that are not supported in the manifest (%s): %w",
                            e.Header.Name, other, ErrUnsupportedInput);
      }
      return base::Errorf("jar: the entry %q has no SHA-256 digest in the manifest", e.Header.Name);
    }
    which.push_back(i);
    lines.push_back(std::move(l));
  }
  std::vector<std::vector<crypto::Hash>> hashes;
  for (const auto& l : lines) {
    std::vector<crypto::Hash> hs;
    for (const DigestLine& d : l) hs.push_back(d.hash);
    hashes.push_back(std::move(hs));
  }
  // One call digests all the entries, each with the hashes its own lines ask for. An entry with
  // two digest lines gets two results, and result j is compared with line j. Errors are looked at
  // in archive order, so the first entry in the archive that fails is the one reported.
  auto digests = digestEntriesWith(r, which, hashes);
  for (size_t k = 0; k < which.size(); ++k) {
    const std::string& name = r.Entries()[which[k]].Header.Name;
    if (!digests[k]) return digests[k].error();
    for (size_t j = 0; j < lines[k].size(); ++j) {
      if ((*digests[k])[j] != lines[k][j].value) {
        return base::Errorf("jar: the entry %q does not match its %s digest in the manifest", name,
                            crypto::ToString(lines[k][j].hash));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool isAPK(const zip::Reader& r) {
  // The offset must be at least 16, or the subtraction would wrap around below zero. When the
  // offset or the magic cannot be read, the decision falls to the entry names.
  if (auto off = centralDirOffset(r.source()); off && *off >= 16) {
    uint8_t magic[16];
    if (r.source().ReadAt(*off - 16, magic) && std::memcmp(magic, apkSigBlockMagic, 16) == 0) return true;
  }
  // Without a signing block both signs are needed: AndroidManifest.xml and either classes.dex or
  // resources.arsc, all at the top level. A file such as lib/classes.dex does not count.
  bool manifest = false, code = false;
  for (const zip::Entry& e : r.Entries()) {
    const std::string& n = e.Header.Name;
    if (n == "AndroidManifest.xml") manifest = true;
    if (n == "classes.dex" || n == "resources.arsc") code = true;
  }
  return manifest && code;
}

std::string jarCertKeyType(const X509* cert) { return CertKeyTypeText(cert); }

base::Status RewriteZIPWithSignature(const zip::Reader& archive, zip::Writer& w, base::ByteSpan manifestBytes,
                                     base::ByteSpan sigFile, base::ByteSpan sigBlock) {
  return RewriteZIPWithSignature(archive, w, manifestBytes, sigFile, sigBlock, kSigBlockName);
}

base::Status RewriteZIPWithSignature(const zip::Reader& archive, zip::Writer& w, base::ByteSpan manifestBytes,
                                     base::ByteSpan sigFile, base::ByteSpan sigBlock, std::string_view blockName) {
  if (auto st = w.SetComment(archive.Comment()); !st) return base::Errorf("jar: %w", st.error());
  struct NewEntry {
    std::string_view name;
    base::ByteSpan data;
    const char* what;
  };
  // The manifest is written first, as Java's JarInputStream looks for it at the start of the
  // archive. Each format string names the part that failed; the headers get no date, so the time
  // of signing does not show in them.
  for (const NewEntry& n : {NewEntry{kManifestName, manifestBytes, "jar: write manifest: %w"},
                            NewEntry{kSigFileName, sigFile, "jar: write sig file: %w"},
                            NewEntry{blockName, sigBlock, "jar: write sig block: %w"}}) {
    zip::FileHeader h;
    h.Name = n.name;
    h.Method = zip::kDeflate;
    auto ew = w.Create(std::move(h));
    if (!ew) return base::Errorf(n.what, ew.error());
    if (auto st = (*ew)->Write(n.data); !st) return base::Errorf(n.what, st.error());
  }
  // Two passes over the same entries: first what remains of META-INF, then everything else, each
  // in its old order. The old manifest and signature files are skipped in both, because the three
  // entries above replace them. The copied entries are not compressed again.
  for (bool metaPass : {true, false}) {
    for (const zip::Entry& e : archive.Entries()) {
      const std::string& name = e.Header.Name;
      if (inMetaInf(name) != metaPass || isManifest(name) || isSignatureFile(name)) continue;
      if (auto st = internal::zipcopy::Entry(w, archive, e); !st) return base::Errorf("jar: %w", st.error());
    }
  }
  return w.Close();
}

std::optional<Format> Signer::DetectFormat(base::ByteSpan header, std::string_view path) const {
  // Both the local file header signature and the name must fit. An empty ZIP archive starts with
  // an end record instead and is therefore not detected.
  if (header.size() < 4 || header[0] != 0x50 || header[1] != 0x4B || header[2] != 0x03 || header[3] != 0x04) {
    return std::nullopt;
  }
  std::string lower = base::ToLowerASCII(path);
  if (lower.ends_with(".jar") || lower.ends_with(".xpi")) return Format(kFormat);
  return std::nullopt;
}

std::vector<Format> Signer::Formats() const { return {kFormat}; }

base::Result<SignResult> Signer::Sign(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                      const SignOpts& opts) const {
  const std::string& path = req.Input;
  return TracedSign(kConventions, path, [&]() -> base::Result<SignResult> {
    auto archive = zip::Reader::OpenFile(path);
    if (!archive) return formatError(path, archive.error());
    if (isAPK(*archive)) {
      return formatError(path, base::Errorf("this is an Android APK; a JAR signature would drop its v2/v3 signing "
                                            "block and alignment, use apksigner: %w",
                                            ErrUnsupportedInput)
                                   .error());
    }
    // Force lets a signed archive through. Its earlier signatures are then replaced, not added to,
    // since the rewrite drops the old signature files.
    if (IsSigned(*archive) && !opts.Force) return formatError(path, ErrAlreadySigned);

    if (auto dup = duplicateEntry(*archive)) {
      return formatError(path, base::Errorf("the archive holds two entries named %q; Java's readers refuse such an "
                                            "archive, so it is not signed",
                                            *dup));
    }

    // The key is asked for only after the checks on the archive, so a refused input never prompts
    // for a key or uses one.
    auto id = TakeSigningKey(ctx, keyFunc, kConventions);
    if (!id) return base::Fail(id.error());

    // The order is fixed: the signature file holds digests of the finished manifest, and the CMS
    // block signs the finished signature file. Changing the bytes of either afterwards breaks the
    // signature.
    auto mf = BuildManifest(*archive);
    if (!mf) return base::Fail(mf.error());
    base::Bytes sf = BuildSignatureFile(*mf);

    cms::SignedData sd = cms::NewSignedData(sf);
    sd.AddSigner(id->Cert.get(), id->Key.get());
    for (const crypto::X509Ptr& c : id->Chain) sd.AddCertificate(c.get());
    // The time stamp is fetched as part of Finish, so a service that cannot be reached fails the
    // signing before an output file is created.
    if (!opts.TimestampURL.empty()) sd.SetTimestamper(timestamp::TimestamperForURL(ctx, opts.TimestampURL));
    auto block = sd.Finish();
    if (!block) return base::Errorf("jar: build CMS: %w", block.error());

    // The new archive goes to a temporary file beside the target, which replaces
    // the target only once it stands complete.
    const std::string& target = req.Output.empty() ? path : req.Output;
    base::AtomicOptions ao;
    ao.Mode = 0644;
    auto out = base::AtomicFile::Create(target, req.Landing(ao));
    if (!out) return base::Errorf("jar: write output: %w", out.error());
    zip::FileSink sink(out->fd(), out->TempPath());
    zip::Writer w(sink);
    // Some keys may not give their public half; the certificate's key then decides the block name.
    // The name follows the key that signs, not the kind of key an earlier signature used.
    crypto::PublicKey pub = id->Key->Public();
    if (pub.empty()) pub = crypto::CertPublicKey(id->Cert.get());
    // The input archive is still being read here while the entries are copied, which works for
    // signing in place because the target keeps its old content until Commit.
    if (auto st = RewriteZIPWithSignature(*archive, w, *mf, sf, *block, blockNameFor(pub)); !st) {
      return base::Fail(st.error());
    }
    if (auto st = out->Commit(); !st) return base::Errorf("jar: write output: %w", st.error());

    SignResult r;
    r.Format = kFormat;
    r.File = target;
    r.Signed = true;
    // Asking for a time stamp is enough to report one, because Finish would have failed without
    // it.
    r.Timestamp = !opts.TimestampURL.empty();
    return r;
  });
}

// Only an archive that cannot be opened gives an error. An unsigned or broken one gives a result
// with Valid false and the reason in Error.
base::Result<VerifyResult> Signer::Verify(const base::Context&, const std::string& path, const VerifyOpts&) const {
  auto archive = zip::Reader::OpenFile(path);
  if (!archive) return formatError(path, archive.error());
  VerifyResult r;
  r.Format = kFormat;
  r.File = path;
  if (!IsSigned(*archive)) {
    r.Error = "not signed";
    return r;
  }
  // A placeholder that stays when no block verifies; DescribeSigner replaces it once one does.
  r.Signer = "JAR signature present";
  // Every signature file must hold: a second signer that is broken makes the
  // archive not valid, as for Java's verifier.
  struct Failed {
    std::string block;
    base::Error err;
  };
  std::vector<Failed> failed;
  bool described = false;
  size_t blocks = 0;
  for (const zip::Entry& e : archive->Entries()) {
    // Java reads the blocks directly in META-INF only.
    if (!isSignatureBlock(e.Header.Name) || !isSignatureFile(e.Header.Name)) continue;
    // The 65th block ends the loop and is recorded as a failure, so an archive with too many
    // blocks is never reported valid on the strength of the first 64.
    if (++blocks > kMaxSignatureBlocks) {
      failed.push_back({"", base::Error(base::Sprintf("jar: more than %d signature blocks; the rest are not checked",
                                                      kMaxSignatureBlocks),
                                        {ErrUnsupportedInput})});
      break;
    }
    auto b = archive->ReadAll(e, kMaxSigPart);
    if (!b) {
      failed.push_back({e.Header.Name, base::Errorf("jar: the signature block cannot be read: %w", b.error())});
      continue;
    }
    std::optional<keyring::xverify::Certificate> verified;
    std::optional<base::Error> failure = checkSignature(*archive, e, *b, verified);
    // Only a certificate whose key verified the block speaks for it.
    if (verified && !described) {
      DescribeSigner(r, *verified, kConventions);
      r.Timestamp = VerifiedTimestampText(*b);
      described = true;
    }
    if (auto note = TimestampNote(*b)) r.Notes.push_back(e.Header.Name + ": " + *note);
    if (failure) failed.push_back({e.Header.Name, std::move(*failure)});
  }
  // IsSigned may have said yes although no block was checked above. Without this line the list of
  // failures would be empty and the archive would count as valid.
  if (blocks == 0) failed.push_back({"", base::Error("jar: no signature block directly in META-INF")});
  r.Valid = failed.empty();
  if (r.Valid) return r;
  std::vector<std::string> texts;
  // One outright failure clears this. With one block using an unsupported digest and another not
  // matching, Cause stays unset and the archive is reported as not holding.
  bool allUnsupported = true;
  for (const Failed& f : failed) {
    // With several blocks each failure names its own.
    texts.push_back(blocks > 1 && !f.block.empty() ? f.block + ": " + f.err.Message() : f.err.Message());
    allUnsupported = allUnsupported && f.err.Is(ErrUnsupportedInput);
  }
  r.Error = base::JoinStrings(texts, "; ");
  // Not checked rather than not holding only when nothing failed outright.
  if (allUnsupported) r.Cause = base::Error(r.Error, {ErrUnsupportedInput});
  return r;
}

base::Result<InspectResult> Signer::Inspect(const base::Context&, const std::string& path,
                                            const InspectOpts&) const {
  auto archive = zip::Reader::OpenFile(path);
  if (!archive) return formatError(path, archive.error());
  InspectResult r;
  r.Format = kFormat;
  r.File = path;
  // Tells only that a signature is present. Nothing is verified here; that is left to Verify.
  r.Signed = IsSigned(*archive);
  // Counts folders as well, and leaves out everything below META-INF, including content such as
  // META-INF/services.
  r.Details["entries"] = static_cast<int64_t>(std::count_if(archive->Entries().begin(), archive->Entries().end(),
                                                            [](const zip::Entry& e) { return !inMetaInf(e.Header.Name); }));
  return r;
}

}  // namespace tolvane::signing::jar
