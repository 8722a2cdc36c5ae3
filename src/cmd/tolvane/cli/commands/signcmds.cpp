// What the sign, verify and inspect commands share: format names, the keyring
// key as a signing key, the key match's outcome, and the recognition of
// detached and raw signatures.

#include "cmd/tolvane/cli/commands/signcmds.h"

#include <unistd.h>

#include <climits>
#include <map>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/keyringcmds.h"
#include "crypto/der/der.h"
#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "signing/allformats/allformats.h"
#include "signing/openpgp/openpgp.h"
#include "xverify/xverify.h"

namespace tolvane::cli {

namespace der = crypto::der;

// A test can supply the whole registry through the options; otherwise each call builds a new one
// with the formats of allformats.
signing::Registry newSignRegistry(const SignOptions& so) {
  if (so.registryForTest) return so.registryForTest();
  return signing::allformats::NewRegistry();
}

// Maps the spellings a user may type to the one name the registry is given: " Mach-O " is trimmed
// and lower-cased to "mach-o" and becomes "apple". Both "" and "auto" give an empty name, which
// leaves the format to detection.
signing::Format canonicalFormat(std::string_view text) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> table = {
      {{"", "auto"}, ""},
      {{"pe", "windows", "authenticode"}, "authenticode"},
      {{"apple", "macho", "mach-o"}, "apple"},
      {{"gpg", "pgp", "openpgp"}, "gpg"},
      {{"rpm"}, "rpm"},
      {{"deb", "debian"}, "deb"},
      {{"cab", "cabinet"}, "cab"},
      {{"msi"}, "msi"},
      {{"jar", "xpi"}, "jar"},
      {{"nuget", "nupkg"}, "nuget"},
      {{"pdf"}, "pdf"},
      {{"odf", "odt", "ods", "odp"}, "odf"},
      {{"powershell", "ps1", "psm1", "psd1"}, "powershell"},
      {{"apk", "android"}, "apk"},
      {{"raw"}, "raw"},
  };
  std::string key = base::ToLowerASCII(base::TrimSpace(text));
  for (const auto& [spellings, name] : table) {
    for (std::string_view s : spellings) {
      if (key == s) return std::string(name);
    }
  }
  // An unknown name goes back exactly as typed, neither trimmed nor lower-cased.
  return std::string(text);
}

namespace {

// Lexical clean-up of an absolute path: no ".", "..", or doubled slashes.
std::string cleanAbsolute(std::string_view p) {
  // Kept segments act as a stack: "/a/./b//../c" pushes a and b, ".." pops b, then c is pushed,
  // giving "/a/c". The file system is not consulted, so symbolic links are not followed.
  std::vector<std::string> parts;
  for (std::string_view seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root has nothing to pop and is dropped, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(seg);
  }
  std::string out;
  for (const std::string& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Gives an absolute path for a leading "~" or a relative path. When the home or working directory
// can't be found, the path comes back unchanged, so a caller may still get a relative one.
std::string expandPathLocal(const std::string& path) {
  if (path.starts_with("~")) {
    auto home = base::UserHomeDir();
    if (!home) return path;
    std::string rest = path.substr(1);
    return rest.empty() ? *home : base::JoinPath(*home, rest);
  }
  if (path.starts_with("/")) return cleanAbsolute(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return cleanAbsolute(std::string(buf) + "/" + path);
}

std::string shellQuote(std::string_view s) { return base::ShellQuote(s); }

// Turns the user's text for a key into a reference with a single field set. Objects found directly
// by name are tried first, and the whole keyring is listed only when there are none.
base::Result<keyring::CryptokiObjectRef> keyRefFor(const keyring::KeyRing& kr, const std::string& key,
                                                   const std::string& keyringName) {
  keyring::CryptokiObjectRef ref;
  std::vector<keyring::CryptokiObject> named =
      kr.Provider() ? objectsNamedBy(*kr.Provider(), key, nullptr) : std::vector<keyring::CryptokiObject>{};
  auto objs = named.empty() ? kr.ListObjects(base::Context::Background())
                            : base::Result<std::vector<keyring::CryptokiObject>>(std::move(named));
  if (!objs) return base::Fail(objs.error());
  // No key text means the first object listed. Raw signing rejects an empty key before it gets
  // here for that reason.
  if (key.empty()) {
    if (objs->empty()) return base::Fail(base::Error("no keys found in keyring", {keyring::ErrKeyNotFound}));
    ref.ID = objs->front().ID;
    return ref;
  }
  // Whatever a listing prints names the key: label, ID or fingerprint.
  auto target = resolveKeyText(*objs, key, keyringName);
  if (!target) return base::Fail(target.error());
  // The lookup itself worked but matched nothing. A key file that exists but can't be used gets
  // its own reason before the general "not found".
  if (!*target) {
    if (auto why = unusableKeyFile(*kr.Provider(), key)) return base::Fail(*why);
    return base::Fail(
        base::Error(base::Sprintf("key %q not found in keyring %q", key, keyringName), {keyring::ErrKeyNotFound}));
  }
  const keyring::CryptokiObject& o = **target;
  // The ID is preferred, then the fingerprint; the label comes last because several objects may
  // share one.
  if (!o.ID.empty()) {
    ref.ID = o.ID;
  } else if (!o.Fingerprint.empty()) {
    ref.Fingerprint = o.Fingerprint;
  } else {
    ref.Label = o.Label;
  }
  return ref;
}

std::string keyTypeOf(const crypto::PublicKey& pub) {
  if (std::string extra = keyring::xverify::KeyTypeName(pub); !extra.empty()) return extra;
  return crypto::KeyTypeText(pub);
}

// The object's own public key wins over its certificate's. With neither, the result is empty, and
// callers must test for that before comparing or verifying.
crypto::PublicKey objectPublicKey(const keyring::CryptokiObject& obj) {
  if (!obj.PublicKey.empty()) return obj.PublicKey;
  if (obj.Certificate) return crypto::CertPublicKey(obj.Certificate.get());
  return {};
}

// Expects names as canonicalFormat returns them: "debian" would not match.
bool checksAgainstSignerKey(std::string_view format) { return format == "rpm" || format == "deb"; }

// A match by prefix, ignoring case. Raw signing relies on it to decide whether a signature is
// re-encoded as DER.
bool isECDSAParamSet(std::string_view keyParam) {
  std::string kp = base::ToLowerASCII(keyParam);
  return kp.starts_with("ecdsa") || kp.starts_with("brainpool") || kp.starts_with("sec ");
}

// True for a SEQUENCE holding exactly two INTEGERs, r and s; a third element makes it false.
bool isDERECDSASignature(base::ByteSpan sig) {
  auto el = der::ParseElement(sig);
  if (!el || el->tag != der::kSequence) return false;
  der::Reader r(el->content);
  if (!r.ReadIntegerBytes() || !r.ReadIntegerBytes()) return false;
  return r.empty();
}

// Turns a signature made of r and s side by side into DER: of 64 bytes, the first 32 are r and the
// last 32 are s. The DER test comes first because a DER signature can have an even length too and
// would be cut in half. Empty or odd-length input is returned unchanged.
base::Bytes ecdsaSignatureToDER(base::ByteSpan sig) {
  if (isDERECDSASignature(sig) || sig.empty() || sig.size() % 2 != 0) return base::Bytes(sig.begin(), sig.end());
  const int half = static_cast<int>(sig.size() / 2);
  crypto::ECDSASigPtr es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + half, half, nullptr);
  // On success the signature object takes ownership of r and s, so they are freed here only on
  // failure. BN_free accepts null, which covers a failed allocation.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    crypto::ClearOpenSSLErrors();
    return base::Bytes(sig.begin(), sig.end());
  }
  return crypto::EncodeDER(i2d_ECDSA_SIG, es.get());
}

// Only a comparison that was made and found another key counts as an invalid signature. A key
// without a certificate is not an error in itself, and an undetermined result passes although it
// has a message.
base::Status keyMatchResult::failure() const {
  if (err && !err->Is(errKeyHasNoCertificate)) return base::Errorf("couldn't compare with the selected key: %w", *err);
  if (msg.empty() || matches || undetermined) return {};
  return codedErrorf(kCodeInvalidSignature, "%s", msg);
}

base::Error verificationFailed(std::string_view reason) {
  return NewCodedError(kCodeInvalidSignature,
                       base::Sprintf("verification failed: %s", reason.empty() ? "signature is invalid" : reason));
}

namespace {

bool contains(base::ByteSpan b, std::string_view needle) {
  // The view has an explicit length, so zero bytes in binary input don't end the search.
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.find(needle) != std::string_view::npos;
}

}  // namespace

bool isOpenPGPSignature(base::ByteSpan b) {
  if (contains(b, "-----BEGIN PGP SIGNATURE-----")) return true;
  if (b.empty()) return false;
  // First bytes of a signature packet: old-format headers with a one-, two- or four-byte length,
  // then the new format. Nothing after that byte is checked.
  return b[0] == 0x88 || b[0] == 0x89 || b[0] == 0x8A || b[0] == 0xC2;
}

bool isCMSSignature(base::ByteSpan b) {
  if (contains(b, "-----BEGIN PKCS7-----") || contains(b, "-----BEGIN CMS-----")) return true;
  // 0x30 opens any DER SEQUENCE, so a certificate passes as well; this sorts input and does not
  // validate it.
  return !b.empty() && b[0] == 0x30;
}

base::Result<base::Bytes> dearmorOpenPGP(base::ByteSpan b) {
  if (!contains(b, "-----BEGIN PGP")) return base::Bytes(b.begin(), b.end());
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  size_t begin = s.find("-----BEGIN PGP ");
  // The search starts after the 15 characters of "-----BEGIN PGP ", so it finds the dashes that
  // close the header line. For "-----BEGIN PGP SIGNATURE-----" that is offset 24, and the 13
  // characters from offset 11 give "PGP SIGNATURE".
  size_t end = s.find("-----", begin + 15);
  if (end == std::string_view::npos) return base::Errorf("decode OpenPGP armor: %w", base::Error("no armor header line"));
  std::string_view blockType = s.substr(begin + 11, end - (begin + 11));
  auto body = signing::openpgp::Dearmor(b, blockType);
  if (!body) return base::Errorf("decode OpenPGP armor: %w", body.error());
  return body;
}

base::Bytes decodeCMS(base::ByteSpan b) {
  if (!contains(b, "-----BEGIN ")) return base::Bytes(b.begin(), b.end());
  crypto::BIOPtr bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Starts as a copy of the input, so text that fails to parse as PEM is returned as it came and
  // is left for the caller's own parser to refuse.
  base::Bytes out(b.begin(), b.end());
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) out.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A failed PEM read leaves errors queued in OpenSSL, which a later call could report as its own.
  crypto::ClearOpenSSLErrors();
  return out;
}

// A raw signature can begin with 0x30 by chance, so the first element must also parse before the
// answer is "DER".
std::string detectSigEncoding(base::ByteSpan b) {
  if (b.size() < 3 || b[0] != 0x30) return "raw";
  return der::ParseFirst(b) ? "DER" : "raw";
}

void printLabelLine(std::string_view label, std::string_view value) {
  std::string line = "  " + dimStyle.Render(label, tui::style::Stream::Stdout) + " " + EscapeControls(value) + "\n";
  std::fputs(line.c_str(), stdout);
}

void printStyledLine(const tui::style::Style& style, std::string_view text) {
  // Escaping comes before styling; the other way round, the style's own control sequences would be
  // escaped too.
  std::string line = "  " + style.Render(EscapeControls(text, true), tui::style::Stream::Stdout) + "\n";
  std::fputs(line.c_str(), stdout);
}

// Puts any JSON value on one line, nested values included: {"b":[1,2],"a":null} gives "map[a:<nil>
// b:[1 2]]". Keys are sorted, whatever their order in the input.
std::string detailValueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += " ";
      out += detailValueText(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::map<std::string, std::string> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = detailValueText(it.value());
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, s] : sorted) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + s;
    }
    return out + "]";
  }
  // Numbers and booleans. Strings were handled above because dump would put them in quotes.
  return v.dump();
}

namespace {

bool isCompound(const base::Json& v) { return v.is_array() || v.is_object(); }

// Adds lines in printing order: a heading with an empty value, then its members one level deeper.
// The recursion goes as deep as the JSON does.
void appendDetail(std::vector<DetailLine>& out, int depth, std::string label, const base::Json& v) {
  if (!isCompound(v)) {
    out.push_back({depth, std::move(label), detailValueText(v)});
    return;
  }
  if (v.empty()) {
    out.push_back({depth, std::move(label), "(none)"});
    return;
  }
  out.push_back({depth, std::move(label), ""});
  if (v.is_object()) {
    // Points at the members instead of copying them, which holds because v outlives the loop.
    std::map<std::string, const base::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    for (const auto& [k, member] : sorted) appendDetail(out, depth + 1, k + ":", *member);
    return;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // A list item: a scalar on its own line; a record or list under its number.
    if (isCompound(v[i])) {
      // Numbered from 1 by position in the whole list, scalars included.
      appendDetail(out, depth + 1, base::Sprintf("[%d]", i + 1), v[i]);
    } else {
      out.push_back({depth + 1, "-", detailValueText(v[i])});
    }
  }
}

}  // namespace

// For key "certs" and ["x", {"n":1}] the lines are "certs:" at depth 0, "-" with "x" and "[2]" at
// depth 1, and "n:" with "1" at depth 2.
std::vector<DetailLine> detailLines(std::string_view key, const base::Json& v) {
  std::vector<DetailLine> out;
  appendDetail(out, 0, std::string(key) + ":", v);
  return out;
}

}  // namespace tolvane::cli
