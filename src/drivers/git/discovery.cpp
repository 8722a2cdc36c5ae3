// Finding the OpenPGP key of a signer that is not in the cache: the e-mail
// addresses of the signed text, looked up on the repository's key server
// (HKP) and in each address's Web Key Directory.

#include <locale.h>
#include <wctype.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "crypto/hash.h"
#include "drivers/git/internal.h"
#include "internal/http/httputil.h"
#include "trace/trace.h"

namespace tolvane::drivers::git {

namespace openpgp = signing::openpgp;
namespace zolhsm = keyring::zolhsm;

namespace {

// Full Unicode lower case, whatever the process's locale.
std::string lowerUnicode(std::string_view s) {
  // Created once, on first use, and kept for the life of the process. If the locale cannot be had
  // the pointer is null and characters pass through without lower-casing.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  while (!s.empty()) {
    auto [r, n] = base::Utf8DecodeRune(s);
    // A decode that consumes nothing would otherwise loop forever.
    if (n == 0) break;
    char32_t lower = r;
    if (utf8 && r != base::kRuneError) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    if (r == base::kRuneError) {
      // Bad bytes stay as they are: the hash is of the text as written.
      out.append(s.substr(0, n));
    } else {
      base::Utf8AppendRune(out, lower);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Accepts the server's base address, its /pks path or the full lookup path, with or without
// trailing slashes: a setting ending in "/pks/" is trimmed to "/pks" and gets "/lookup" appended.
std::string lookupURL(const std::string& pksURL) {
  std::string base = trimSlashes(pksURL);
  if (base.ends_with("/pks/lookup")) return base;
  if (base.ends_with("/pks")) return base + "/lookup";
  return base + "/pks/lookup";
}

// The address split at its last "@"; none when either side is empty.
std::optional<std::pair<std::string, std::string>> splitEmail(std::string_view email) {
  // Splitting at the last "@" leaves earlier ones in the local part: "a@b@c" gives "a@b" and "c".
  size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return std::nullopt;
  return std::pair{std::string(email.substr(0, at)), std::string(email.substr(at + 1))};
}

std::shared_ptr<zolhsm::HTTPClient> wkdClient() {
  // System roots only (no trust list, no question), TLS 1.2 or later, the
  // environment's proxy, 15 seconds a request.
  auto hook = std::make_shared<zolhsm::VerifyHook>(nullptr, nullptr);
  return std::make_shared<zolhsm::HTTPClient>(
      std::make_shared<zolhsm::CurlTransport>(std::move(hook), zolhsm::chooseProxy(), wkdTimeout));
}

}  // namespace

// Form-style escaping, one byte at a time: "a b@c" becomes "a+b%40c", and a multi-byte UTF-8
// character becomes one %XX group per byte.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and the
  // shift below would give a negative index.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// Emits five bits per character, highest first, without padding. The byte 0xFF gives the groups
// 11111 and 11100, that is indexes 31 and 28, hence "9h"; a 20-byte SHA-1 digest gives exactly 32
// characters.
std::string zbase32(base::ByteSpan data) {
  static const char* alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Old bits fall off the top of the accumulator, which is harmless: at most 4 are left pending,
    // so no more than 12 are needed after a new byte.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(acc >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // Leftover bits are moved to the top of a last group, with zeros below them.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

// Admits ASCII letters, digits, hyphens and dots only, so a port, path or user part cannot slip
// into the URL built from the domain. The length limits are those of DNS names.
bool validMailDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::vector<std::string> labels = base::Split(domain, ".");
  // At least one dot is required, so "localhost" is refused.
  if (labels.size() < 2) return false;
  for (const std::string& l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (unsigned char c : l) {
      if (!std::isalnum(c) && c != '-') return false;
    }
  }
  // A last label of digits alone makes an IPv4 literal, never a domain.
  const std::string& tld = labels.back();
  return std::any_of(tld.begin(), tld.end(), [](unsigned char c) { return std::isalpha(c); });
}

base::Result<std::vector<openpgp::Entity>> hkpFetchKeys(const std::string& pksURL, const std::string& search) {
  if (pksURL.empty()) return base::Errorf("git: no public key server configured");
  zolhsm::Request req;
  req.URL = base::Sprintf("%s?op=get&search=%s", lookupURL(pksURL), queryEscape(search));
  req.MaxResponseBytes = kMaxKeyResponseBytes;
  const base::Time start = base::Now();
  auto client = zolhsm::NewHTTPClient(config::DefaultStore(), nullptr);
  auto resp = client->Do(base::Context::Background(), req);
  if (!resp) return base::Errorf("git: pks lookup %q: %w", search, resp.error());
  if (resp->StatusCode != 200) return base::Errorf("git: pks lookup %q: HTTP %d", search, resp->StatusCode);
  auto keys = parseGPGKeys(resp->Body);
  // A reply that cannot be parsed is traced with its error and then returned as the failure.
  // Transport errors and other statuses have already returned above, before this trace.
  std::optional<base::Error> err;
  if (!keys) err = keys.error();
  trace::Log("git", "pks-fetch", trace::Args("search", search, "url", pksURL),
             trace::Args("keys", keys ? keys->size() : 0), base::Now() - start, err);
  return keys;
}

base::Result<std::vector<openpgp::Entity>> wkdFetchKeys(const std::string& email) {
  auto parts = splitEmail(email);
  // The domain becomes the host of the request: a host name and nothing else.
  if (!parts || !validMailDomain(parts->second)) return base::Errorf("git: invalid email %q", email);
  const auto& [local, domain] = *parts;
  // Lower-casing applies to the hash only; the `l` parameter below carries the local part as it
  // was written. SHA-1 is fixed by the Web Key Directory scheme, where it only forms a file name.
  auto digest = crypto::Digest(crypto::Hash::SHA1, base::AsBytes(lowerUnicode(local)));
  if (!digest) return base::Fail(digest.error());
  const std::string hash = zbase32(*digest);
  const std::string l = queryEscape(local);
  // The dedicated openpgpkey host comes first and the mail domain itself second. The second is
  // tried after any failure of the first: no response, a status other than 200, or a body without
  // keys.
  const std::string urls[2] = {
      base::Sprintf("https://openpgpkey.%s/.well-known/openpgpkey/%s/hu/%s?l=%s", domain, domain, hash, l),
      base::Sprintf("https://%s/.well-known/openpgpkey/hu/%s?l=%s", domain, hash, l),
  };
  const base::Time start = base::Now();
  auto client = wkdClient();
  // Each pass either returns or sets this, so the final error describes the second URL's failure;
  // the first one's is overwritten.
  base::Error last("");
  for (const std::string& url : urls) {
    zolhsm::Request req;
    req.URL = url;
    req.MaxResponseBytes = kMaxKeyResponseBytes;
    auto resp = client->Do(base::Context::Background(), req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->StatusCode != 200) {
      last = base::Error(base::Sprintf("HTTP %d", resp->StatusCode));
      continue;
    }
    auto keys = parseGPGKeys(resp->Body);
    // An empty key list counts as a failure, so a success from this function holds at least one
    // key.
    if (keys && !keys->empty()) {
      trace::Log("git", "wkd-fetch", trace::Args("email", email), trace::Args("keys", keys->size()), base::Now() - start);
      return keys;
    }
    last = base::Error(base::Sprintf("%s: response is not an OpenPGP key", url));
  }
  base::Error err = base::Errorf("git: wkd lookup %q: %w", email, last);
  trace::Log("git", "wkd-fetch", trace::Args("email", email), nullptr, base::Now() - start, err);
  return base::Fail(err);
}

std::vector<openpgp::Entity> discoverKeysByEmail(const std::string& pksURL, const std::string& email) {
  std::vector<openpgp::Entity> out;
  // An address whose domain is no host name is no address to look up at all.
  auto parts = splitEmail(email);
  if (!parts || !validMailDomain(parts->second)) return out;
  if (!pksURL.empty()) {
    // Errors of either source are dropped, so an empty result can mean "not found" or "lookup
    // failed". Key server results come first, and a key found in both places appears twice.
    if (auto keys = hkpFetchKeys(pksURL, email)) out = std::move(*keys);
  }
  if (auto keys = wkdFetchKeys(email)) {
    for (auto& k : *keys) out.push_back(std::move(k));
  }
  return out;
}

// Collects the texts between "<" and ">" that contain an "@", in order of first appearance: "A
// <a@x> B <b@y> C <a@x>" gives a@x and b@y. Duplicates are compared exactly, so a difference in
// case makes a new entry. The domain is not checked here; discoverKeysByEmail does that.
std::vector<std::string> emailsFromText(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string cand(base::TrimSpace(s.substr(lt + 1, gt - lt - 1)));
    if (!cand.empty() && cand.find('@') != std::string::npos &&
        std::find(out.begin(), out.end(), cand) == out.end()) {
      out.push_back(std::move(cand));
    }
    // Resumes after the closing bracket, so the search always advances and no bracket is used
    // twice.
    pos = gt + 1;
  }
  return out;
}

}  // namespace tolvane::drivers::git
