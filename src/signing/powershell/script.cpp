// Script encodings, the digested text, and finding and writing the signature block.

#include "signing/powershell/script.h"

#include <array>
#include <cstring>
#include <string>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/der/der.h"
#include "signing/signing.h"
#include "signing/spc/spc.h"

namespace tolvane::signing::powershell {

namespace {

namespace der = crypto::der;

// {603BCC1F-4B59-4E08-B724-D2C6297EF351} as stored (little-endian fields).
constexpr std::array<uint8_t, 16> kPSSipGUID{0x1F, 0xCC, 0x3B, 0x60, 0x59, 0x4B, 0x08, 0x4E,
                                             0xB7, 0x24, 0xD2, 0xC6, 0x29, 0x7E, 0xF3, 0x51};

// Both markers are matched byte for byte, including case, once widened to the script's encoding.
constexpr std::string_view kBegin = "# SIG # Begin signature block";
constexpr std::string_view kEnd = "# SIG # End signature block";

size_t unitSize(scriptEncoding enc) { return enc == scriptEncoding::UTF16LE ? 2 : 1; }

// ASCII text in the script's encoding.
base::Bytes encode(scriptEncoding enc, std::string_view ascii) {
  base::Bytes out;
  out.reserve(ascii.size() * unitSize(enc));
  for (char ch : ascii) {
    out.push_back(static_cast<uint8_t>(ch));
    if (enc == scriptEncoding::UTF16LE) out.push_back(0);
  }
  return out;
}

// The encoding's units back to ASCII; a unit that is not ASCII gives 0xFF.
std::string decodeASCII(scriptEncoding enc, base::ByteSpan data) {
  // UTF-8 bytes are passed through unchanged, even those above 0x7F; the 0xFF replacement applies
  // to UTF-16LE units.
  std::string out;
  if (enc == scriptEncoding::UTF8) return std::string(data.begin(), data.end());
  out.reserve(data.size() / 2);
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    // Checking the high byte keeps a wide character from passing for ASCII: U+0123 is stored as 23
    // 01 and would otherwise read as '#'.
    out.push_back(data[i + 1] == 0 && data[i] < 0x80 ? static_cast<char>(data[i]) : static_cast<char>(0xFF));
  }
  return out;
}

// For UTF-16LE the mark is assumed, not checked, because `detectEncoding` returns that encoding
// only when FF FE is there.
size_t bomLen(scriptEncoding enc, base::ByteSpan data) {
  if (enc == scriptEncoding::UTF16LE) return 2;
  return data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
}

// Looks at data[0, end), not at the end of `data`. The size test comes first so that the
// subtraction cannot go below zero.
bool endsWith(base::ByteSpan data, size_t end, base::ByteSpan suffix) {
  return end >= suffix.size() && std::memcmp(data.data() + end - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// A line starts right after the byte order mark, at offset 0 if there is none, or after an LF. A
// lone CR does not start one.
bool lineStart(scriptEncoding enc, base::ByteSpan data, size_t i) {
  return i == bomLen(enc, data) || endsWith(data, i, encode(enc, "\n"));
}

// The last occurrence of `sep` in data[0, end), at a unit boundary.
std::optional<size_t> lastIndex(scriptEncoding enc, base::ByteSpan data, size_t end, base::ByteSpan sep) {
  if (sep.size() > end) return std::nullopt;
  // The decrement happens in the condition, so the unsigned index stops at 0 without wrapping.
  // With end 10 and a 4-byte `sep`, offsets 6 down to 0 are tried.
  for (size_t i = end - sep.size() + 1; i-- > 0;) {
    if (enc == scriptEncoding::UTF16LE && i % 2 != 0) continue;
    if (std::memcmp(data.data() + i, sep.data(), sep.size()) == 0) return i;
  }
  return std::nullopt;
}

}  // namespace

base::Result<scriptEncoding> detectEncoding(base::ByteSpan d) {
  // Must come before the UTF-16LE test, because a UTF-32LE mark also begins with FF FE.
  if (d.size() >= 4 && ((d[0] == 0xFF && d[1] == 0xFE && d[2] == 0 && d[3] == 0) ||
                        (d[0] == 0 && d[1] == 0 && d[2] == 0xFE && d[3] == 0xFF))) {
    return base::Errorf("%w: UTF-32 scripts cannot be signed; save the script as UTF-8 or UTF-16LE",
                        ErrUnsupportedInput);
  }
  if (d.size() >= 2 && d[0] == 0xFE && d[1] == 0xFF) {
    return base::Errorf("%w: UTF-16BE scripts cannot be signed; save the script as UTF-8 or UTF-16LE",
                        ErrUnsupportedInput);
  }
  if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xFE) {
    if (d.size() % 2 != 0) return base::Errorf("UTF-16LE script has an odd number of bytes");
    return scriptEncoding::UTF16LE;
  }
  std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (!base::Utf8Valid(text)) {
    return base::Errorf("%w: the script is not valid UTF-8; save it as UTF-8 or UTF-16LE", ErrUnsupportedInput);
  }
  bool bom = d.size() >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF;
  // True for an empty script too, which is therefore accepted as UTF-8.
  bool ascii = std::all_of(d.begin(), d.end(), [](uint8_t b) { return b < 0x80; });
  if (!bom && !ascii) {
    return base::Errorf(
        "%w: Windows reads a UTF-8 script without a byte order mark in the machine's code page, so the signature "
        "would not verify there; save it as UTF-8 with a BOM, or as UTF-16LE",
        ErrUnsupportedInput);
  }
  return scriptEncoding::UTF8;
}

// Content must have passed `detectEncoding`, so that it is valid UTF-8 here. No mark is added
// where the script has none: "a" alone is digested as 61 00.
base::Bytes hashInput(scriptEncoding enc, base::ByteSpan content) {
  if (enc == scriptEncoding::UTF16LE) return base::Bytes(content.begin(), content.end());
  return base::Utf8ToUtf16LE(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

base::Bytes signatureBlock(scriptEncoding enc, base::ByteSpan pkcs7) {
  std::string b64 = base::Base64Encode(pkcs7);
  std::string text = "\r\n" + std::string(kBegin) + "\r\n";
  // `substr` shortens the last piece to what is left, and empty input writes no "# " line at all.
  for (size_t off = 0; off < b64.size(); off += 64) text += "# " + b64.substr(off, 64) + "\r\n";
  text += std::string(kEnd) + "\r\n";
  return encode(enc, text);
}

// Works backwards from the end of the script. Every early return leaves Found false and Content as
// the whole input. Content is a view into `data`, which the caller must keep alive.
Split splitSignature(scriptEncoding enc, base::ByteSpan data) {
  Split s;
  s.Content = data;
  const size_t unit = unitSize(enc);
  const base::Bytes lf = encode(enc, "\n"), cr = encode(enc, "\r"), crlf = encode(enc, "\r\n");
  size_t end = data.size() - data.size() % unit;
  // Half a UTF-16LE unit at the end means no block; in UTF-8 this cannot happen.
  if (end != data.size()) return s;
  while (end >= unit && (endsWith(data, end, lf) || endsWith(data, end, cr))) end -= unit;

  const base::Bytes endMarker = encode(enc, kEnd), beginMarker = encode(enc, kBegin);
  if (!endsWith(data, end, endMarker)) return s;
  const size_t endAt = end - endMarker.size();
  if (!lineStart(enc, data, endAt)) return s;
  // Takes the begin marker nearest to the end marker, so an earlier block stays part of the
  // content. If that marker is not at a line start, the search does not go further back.
  auto beginAt = lastIndex(enc, data, endAt, beginMarker);
  if (!beginAt || !lineStart(enc, data, *beginAt)) return s;

  std::string body = decodeASCII(enc, data.subspan(*beginAt + beginMarker.size(), endAt - *beginAt - beginMarker.size()));
  std::string b64;
  // The text "\r\n# AQIDBAU=\r\n" splits into "\r", "# AQIDBAU=\r" and "". Trimming empties the
  // first, so just "AQIDBAU=" is collected, which decodes to the bytes 1 to 5.
  for (std::string_view piece : base::Split(body, "\n")) {
    std::string_view line = base::TrimSpace(piece);
    if (line.empty()) continue;
    if (line[0] != '#') return s;
    b64 += base::TrimSpace(line.substr(1));
  }

  // Set before decoding, so a damaged block still counts as present and signing asks for Force.
  s.Found = true;
  if (auto decoded = base::Base64Decode(b64)) {
    s.Signature = std::move(*decoded);
  } else {
    s.DecodeError = decoded.error();
  }
  // Removes one line end at most, the one `signatureBlock` put there. CRLF is tried first, since
  // removing just its LF would leave a CR in the content and change the digest.
  size_t contentEnd = *beginAt;
  if (endsWith(data, contentEnd, crlf)) {
    contentEnd -= crlf.size();
  } else if (endsWith(data, contentEnd, lf)) {
    contentEnd -= lf.size();
  }
  s.Content = data.first(contentEnd);
  return s;
}

// The algorithm is fixed to SHA-256 and the digest's length is not checked, so the caller must
// pass a SHA-256 digest.
base::Result<base::Bytes> marshalIndirectData(base::ByteSpan digest) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& data) {
      data.OIDValue(spc::OIDSPCSipInfo);
      data.Sequence([](der::Builder& sip) {
        sip.Integer(0x10000);
        sip.OctetString(kPSSipGUID);
        // The order and number of these fields are part of the signed bytes; each zero is encoded
        // as 02 01 00.
        for (int i = 0; i < 5; ++i) sip.Integer(0);
      });
    });
    s.Sequence([&](der::Builder& di) {
      di.Sequence([](der::Builder& alg) {
        alg.OIDValue(spc::OIDSHA256);
        alg.Null();
      });
      di.OctetString(digest);
    });
  });
  return std::move(b).Finish();
}

}  // namespace tolvane::signing::powershell
