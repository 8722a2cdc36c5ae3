// JAR manifests and signature files: the header text format, building both files
// for an archive, and the names of manifests, signature files and blocks.

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "signing/jar/internal.h"
#include "signing/jar/jar.h"

namespace tolvane::signing::jar {

namespace zip = base::zip;

namespace {

constexpr std::string_view kCRLF = "\r\n";
// The existing manifest is read whole; one this large is no manifest.
constexpr size_t kMaxManifest = 256u << 20;

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }
std::string upper(std::string_view s) { return base::ToUpperASCII(s); }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

void append(base::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::string digestB64(base::ByteSpan data) {
  auto d = crypto::Digest(crypto::Hash::SHA256, data);
  return d ? base::Base64Encode(*d) : std::string();
}

}  // namespace

// Cuts the suffix off and looks up the upper-cased remainder, so sha-256-digest with -Digest gives
// SHA-256. The suffix must end the name: SHA-256-Digest-Manifest yields nothing under -Digest.
// buildManifest relies on the empty result for SHA-1 and unknown algorithms to drop their lines.
std::optional<crypto::Hash> digestHash(std::string_view attrName, std::string_view suffix) {
  if (!endsWithFold(attrName, suffix)) return std::nullopt;
  std::string alg = upper(attrName.substr(0, attrName.size() - suffix.size()));
  // Java's names, and the spellings without a hyphen that Mozilla's XPI tools write.
  struct Name {
    std::string_view java, mozilla;
    crypto::Hash hash;
  };
  static constexpr Name kNames[] = {
      {"SHA-224", "SHA224", crypto::Hash::SHA224},         {"SHA-256", "SHA256", crypto::Hash::SHA256},
      {"SHA-384", "SHA384", crypto::Hash::SHA384},         {"SHA-512", "SHA512", crypto::Hash::SHA512},
      {"SHA-512/224", "", crypto::Hash::SHA512_224},       {"SHA-512/256", "", crypto::Hash::SHA512_256},
      {"SHA3-224", "", crypto::Hash::SHA3_224},            {"SHA3-256", "", crypto::Hash::SHA3_256},
      {"SHA3-384", "", crypto::Hash::SHA3_384},            {"SHA3-512", "", crypto::Hash::SHA3_512},
  };
  for (const Name& n : kNames) {
    // An empty mozilla field means the row has one spelling. Without the emptiness test a header
    // named just -Digest, whose algorithm is empty, would match SHA-512/224.
    if (alg == n.java || (!n.mozilla.empty() && alg == n.mozilla)) return n.hash;
  }
  return std::nullopt;
}

// Looks for a line feed followed directly by another line end, LF or CR LF, and keeps that blank
// line because the digest covers it. In "A: 1" CR LF CR LF the first line feed is at index 5, so 8
// bytes are returned. Input with no blank line is returned whole.
base::ByteSpan mainSection(base::ByteSpan mf) {
  for (size_t i = 0; i + 1 < mf.size(); ++i) {
    if (mf[i] != '\n') continue;
    if (mf[i + 1] == '\n') return mf.first(i + 2);
    if (mf[i + 1] == '\r' && i + 2 < mf.size() && mf[i + 2] == '\n') return mf.first(i + 3);
  }
  return mf;
}

std::string section::get(std::string_view name) const {
  for (const attribute& a : attrs) {
    if (equalFold(a.name, name)) return a.value;
  }
  return "";
}

void section::set(std::string_view name, std::string value) {
  for (attribute& a : attrs) {
    if (equalFold(a.name, name)) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(name), std::move(value)});
}

void writeHeader(base::Bytes& out, std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + 2 + value.size());
  text.append(name).append(": ").append(value);
  std::string_view rest = text;
  size_t limit = 72;
  // The byte tested below, rest[bp], would open the next line; it exists because rest is longer
  // than limit. With a two-byte character at indices 71 and 72 the cut moves from 72 to 71.
  while (rest.size() > limit) {
    // A UTF-8 character has at most three continuation bytes; a longer run is
    // not UTF-8 and is cut at the limit (backing off further could land the
    // break inside the name or its ": ").
    size_t bp = limit;
    while (bp > limit - 3 && (static_cast<unsigned char>(rest[bp]) & 0xC0) == 0x80) --bp;
    if ((static_cast<unsigned char>(rest[bp]) & 0xC0) == 0x80) bp = limit;
    append(out, rest.substr(0, bp));
    append(out, "\r\n ");
    rest.remove_prefix(bp);
    // The space that opens a continuation line counts towards its 72 bytes, leaving 71 for
    // content.
    limit = 71;
  }
  append(out, rest);
  append(out, kCRLF);
}

// A section without attributes still yields its blank line, so the end of main is marked even when
// it is empty. splitManifestSections depends on this layout.
base::Bytes manifest::marshal() const {
  base::Bytes out;
  auto put = [&](const section& s) {
    for (const attribute& a : s.attrs) writeHeader(out, a.name, a.value);
    append(out, kCRLF);
  };
  put(main);
  for (const section& s : entries) put(s);
  return out;
}

// Collects lines in cur and hands it to main or entries at each blank line and at the end of the
// input. The first section is main even when it is empty; later ones must open with Name. Folded
// values come out joined, and marshal folds them again.
base::Result<manifest> parseManifest(base::ByteSpan data) {
  std::string text = base::ToString(data);
  // CR LF has to go first: turning lone CRs into LF before that would make each CR LF two line
  // ends, and so a blank line that closes the section.
  text = base::ReplaceAll(text, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');

  manifest m;
  section cur;
  bool inMain = true;
  // The first blank line closes main even when it is empty. After that an empty cur is ignored, so
  // runs of blank lines, and the last call after a final line end, add no section.
  auto close = [&]() -> base::Status {
    if (inMain) {
      m.main = std::move(cur);
      inMain = false;
    } else if (!cur.attrs.empty()) {
      if (!equalFold(cur.attrs.front().name, "Name")) {
        return base::Errorf("manifest section starts with %q, not Name", cur.attrs.front().name);
      }
      m.entries.push_back(std::move(cur));
    }
    cur = section{};
    return {};
  };
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.empty()) {
      if (auto st = close(); !st) return base::Fail(st.error());
    } else if (line.front() == ' ') {
      if (cur.attrs.empty()) return base::Errorf("manifest continuation line %q follows no header", line);
      cur.attrs.back().value.append(line.substr(1));
    } else {
      // The first colon and space split the header, so a value may contain that pair itself or be
      // empty. "A:1", without the space, is refused.
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) return base::Errorf("invalid manifest line %q", line);
      cur.attrs.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (auto st = close(); !st) return base::Fail(st.error());
  return m;
}

// Cuts on CR LF CR LF only, the ending marshal writes, so it expects marshalled bytes and not the
// other line ends parseManifest accepts. The first piece, the main section, is dropped. The
// separator is put back on the others because a section's digest covers it.
std::vector<base::Bytes> splitManifestSections(base::ByteSpan manifestBytes) {
  std::vector<base::Bytes> out;
  std::string_view text = base::AsText(manifestBytes);
  constexpr std::string_view sep = "\r\n\r\n";
  bool first = true;
  for (;;) {
    size_t at = text.find(sep);
    std::string_view piece = text.substr(0, at);
    if (!first && !base::TrimSpace(piece).empty()) {
      base::Bytes b(piece.begin(), piece.end());
      append(b, sep);
      out.push_back(std::move(b));
    }
    first = false;
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + sep.size());
  }
  return out;
}

// The added CR LF reads as an empty main section, so the section's own lines become the first
// entry; without it parseManifest would take them as main. The parser also rejoins a name folded
// over several lines.
std::string extractSectionName(base::ByteSpan sectionBytes) {
  base::Bytes b = base::ToBytes(kCRLF);
  b.insert(b.end(), sectionBytes.begin(), sectionBytes.end());
  auto m = parseManifest(b);
  if (!m || m->entries.empty()) return "";
  return m->entries.front().get("Name");
}

bool isManifest(std::string_view name) { return equalFold(name, "META-INF/MANIFEST.MF"); }

bool isSignatureFile(std::string_view name) {
  std::string u = upper(name);
  if (!u.starts_with("META-INF/")) return false;
  std::string_view rest = std::string_view(u).substr(9);
  if (rest.find('/') != std::string_view::npos) return false;
  return rest.ends_with(".SF") || rest.ends_with(".RSA") || rest.ends_with(".DSA") || rest.ends_with(".EC") ||
         rest.starts_with("SIG-");
}

// Unlike isSignatureFile this accepts a further slash: META-INF/sub/A.RSA is a block for IsSigned,
// yet isDigested still counts it as content.
bool isSignatureBlock(std::string_view name) {
  std::string u = upper(name);
  return u.starts_with("META-INF/") && (u.ends_with(".RSA") || u.ends_with(".EC") || u.ends_with(".DSA"));
}

bool isDigested(const zip::Entry& e) {
  return !e.Header.IsDir() && !isManifest(e.Header.Name) && !isSignatureFile(e.Header.Name);
}

bool IsSigned(const zip::Reader& archive) {
  return std::any_of(archive.Entries().begin(), archive.Entries().end(),
                     [](const zip::Entry& e) { return isSignatureBlock(e.Header.Name); });
}

// Reads in steps of 64 KiB doubling up to 8 MiB, shrinking out to what each read delivered, until
// a read gives 0 bytes. The limit is tested on bytes actually read, so out can pass kMaxManifest
// by at most one chunk before the error.
base::Result<base::Bytes> readEntry(const zip::Reader& r, const zip::Entry& e) {
  auto rd = r.Open(e);
  if (!rd) return base::Errorf("jar: open %s: %w", e.Header.Name, rd.error());
  base::Bytes out;
  size_t chunk = 64 << 10;
  for (;;) {
    size_t have = out.size();
    out.resize(have + chunk);
    auto n = (*rd)->Read(std::span<uint8_t>(out.data() + have, chunk));
    if (!n) return base::Errorf("jar: read %s: %w", e.Header.Name, n.error());
    out.resize(have + *n);
    if (*n == 0) return out;
    if (out.size() > kMaxManifest) {
      return base::Errorf("jar: read %s: %w", e.Header.Name,
                          base::Errorf("%w (more than %d bytes)", base::ErrTooLarge, kMaxManifest).error());
    }
    chunk = std::min<size_t>(chunk * 2, 8 << 20);
  }
}

// Position i means the same entry in which, hashes and out, so hashes needs a list for each
// element of which. Each task writes only its own slot of out, so no lock is needed. A slot that
// no task reached keeps its initial error.
std::vector<base::Result<std::vector<std::string>>> digestEntriesWith(
    const zip::Reader& r, const std::vector<size_t>& which, const std::vector<std::vector<crypto::Hash>>& hashes,
    unsigned workers) {
  std::vector<base::Result<std::vector<std::string>>> out(which.size(), base::Fail("jar: not digested"));
  zip::ForEachParallel(which.size(), workers, [&](size_t i) {
    const zip::Entry& e = r.Entries()[which[i]];
    auto fail = [&](base::Failure f) {
      out[i] = std::move(f);
      return false;
    };
    auto rd = r.Open(e);
    if (!rd) return fail(base::Errorf("jar: open %s: %w", e.Header.Name, rd.error()));
    std::vector<crypto::Hasher> hs;
    for (crypto::Hash hash : hashes[i]) {
      auto h = crypto::Hasher::New(hash);
      if (!h) return fail(base::Errorf("jar: read %s: %w", e.Header.Name, h.error()));
      hs.push_back(std::move(*h));
    }
    // Per worker, so that the pool's memory stays bounded whatever the entries.
    thread_local base::Bytes buf(256 << 10);
    for (;;) {
      auto n = (*rd)->Read(buf);
      if (!n) return fail(base::Errorf("jar: read %s: %w", e.Header.Name, n.error()));
      if (*n == 0) break;
      for (crypto::Hasher& h : hs) h.Update(base::ByteSpan(buf.data(), *n));
    }
    std::vector<std::string> got;
    for (crypto::Hasher& h : hs) got.push_back(base::Base64Encode(h.Finish()));
    out[i] = std::move(got);
    return true;
  });
  return out;
}

std::vector<base::Result<std::string>> digestEntries(const zip::Reader& r, const std::vector<size_t>& which,
                                                     unsigned workers) {
  std::vector<std::vector<crypto::Hash>> hashes(which.size(), {crypto::Hash::SHA256});
  std::vector<base::Result<std::string>> out;
  out.reserve(which.size());
  for (auto& d : digestEntriesWith(r, which, hashes, workers)) {
    if (d) {
      out.emplace_back(std::move(d->front()));
    } else {
      out.emplace_back(base::Fail(d.error()));
    }
  }
  return out;
}

base::Result<base::Bytes> BuildManifest(const zip::Reader& archive) { return buildManifest(archive, 0); }

// Takes over or creates the manifest, hashes the content entries in parallel, writes the digests
// into their sections in archive order, then prunes. Existing sections keep their place and new
// ones follow.
base::Result<base::Bytes> buildManifest(const zip::Reader& archive, unsigned workers) {
  manifest m;
  m.main.attrs = {{"Manifest-Version", "1.0"}, {"Created-By", "tolvane"}};
  const auto& entries = archive.Entries();
  for (const zip::Entry& e : entries) {
    if (!isManifest(e.Header.Name)) continue;
    auto data = readEntry(archive, e);
    if (!data) return base::Fail(data.error());
    auto parsed = parseManifest(*data);
    if (!parsed) return base::Errorf("jar: %s: %w", e.Header.Name, parsed.error());
    m = std::move(*parsed);
    if (m.main.get("Manifest-Version").empty()) {
      // Placed in front because the JAR format wants this header first; set would append a missing
      // one.
      m.main.attrs.insert(m.main.attrs.begin(), attribute{"Manifest-Version", "1.0"});
    }
    break;
  }

  // Digests first, on the pool; then applied in archive order, so that the
  // result and the first error are those of one pass in order.
  auto badName = [](std::string_view name) { return name.find_first_of(std::string_view("\r\n\0", 3)) != name.npos; };
  // which lists the entries to apply and toHash those to hash; they differ only when a refused
  // name ends which. The explicit length 3 above keeps the NUL in the search set.
  std::vector<size_t> which, toHash;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!isDigested(entries[i])) continue;
    which.push_back(i);
    if (badName(entries[i].Header.Name)) break;  // nothing after a refused name matters
    toHash.push_back(i);
  }
  std::vector<base::Result<std::string>> digests = digestEntries(archive, toHash, workers);

  std::map<std::string, size_t, std::less<>> index;
  // These positions stay valid while digests are applied, as that loop only appends to m.entries;
  // pruning waits until afterwards.
  for (size_t i = 0; i < m.entries.size(); ++i) index[m.entries[i].get("Name")] = i;
  std::set<std::string, std::less<>> digested;
  size_t next = 0;
  for (size_t i : which) {
    const std::string& name = entries[i].Header.Name;
    if (badName(name)) {
      return base::Errorf("jar: entry name %q has a line break or NUL, which a manifest cannot hold: %w", name,
                          ErrUnsupportedInput);
    }
    // next runs in step with which, because a refused name, the one element without a digest,
    // returns before this line.
    base::Result<std::string>& d = digests[next++];
    if (!d) return base::Fail(d.error());
    digested.insert(name);
    if (auto it = index.find(name); it != index.end()) {
      section& s = m.entries[it->second];
      // Any other digest line of a signed entry would be stale beside the fresh
      // one: the SHA-256 one under Mozilla's spelling gets the same value, the
      // rest go.
      std::erase_if(s.attrs, [](const attribute& a) {
        return endsWithFold(a.name, "-Digest") && digestHash(a.name, "-Digest") != crypto::Hash::SHA256;
      });
      for (attribute& a : s.attrs) {
        if (equalFold(a.name, "SHA256-Digest")) a.value = *d;
      }
      // The digest is moved out here, so the loop that copies it to the other spelling has to run
      // first.
      s.set("SHA-256-Digest", std::move(*d));
    } else {
      section s;
      s.attrs = {{"Name", name}, {"SHA-256-Digest", std::move(*d)}};
      m.entries.push_back(std::move(s));
      index[name] = m.entries.size() - 1;
    }
  }

  std::vector<section> kept;
  // A section whose name was not digested loses its digest lines and stays only if something
  // besides Name is left, such as Content-Type.
  for (section& s : m.entries) {
    if (digested.count(s.get("Name"))) {
      kept.push_back(std::move(s));
      continue;
    }
    std::erase_if(s.attrs, [](const attribute& a) { return endsWithFold(a.name, "-Digest"); });
    if (s.attrs.size() != 1) kept.push_back(std::move(s));
  }
  m.entries = std::move(kept);
  return m.marshal();
}

// Hashes the manifest's bytes as given, so those same bytes must go into the archive. The per-name
// digests are over manifest sections, not file contents; contents are bound through the digest
// line inside each section.
base::Bytes BuildSignatureFile(base::ByteSpan manifestBytes) {
  base::Bytes out;
  writeHeader(out, "Signature-Version", "1.0");
  writeHeader(out, "SHA-256-Digest-Manifest", digestB64(manifestBytes));
  // Verifiers that check section by section (a manifest grown since) still see
  // a changed Main-Class or agent attribute.
  writeHeader(out, "SHA-256-Digest-Manifest-Main-Attributes", digestB64(mainSection(manifestBytes)));
  writeHeader(out, "Created-By", "tolvane");
  append(out, kCRLF);
  for (const base::Bytes& piece : splitManifestSections(manifestBytes)) {
    std::string name = extractSectionName(piece);
    if (name.empty()) continue;
    writeHeader(out, "Name", name);
    writeHeader(out, "SHA-256-Digest", digestB64(piece));
    append(out, kCRLF);
  }
  return out;
}

}  // namespace tolvane::signing::jar
