// The one list of secret names and the one scrubber: the trace log, the HTTP
// client and every other writer of diagnostics redact through these.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "trace/trace.h"

namespace tolvane::trace {

namespace {

// Deeper values are replaced, so that neither sorting nor redaction recurses without bound.
constexpr int kMaxValueDepth = 64;

// A name folded to lower case without "_" and "-": "client_secret", "clientSecret"
// and "Client-Secret" are one name.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    // Folds ASCII letters only, independent of locale; other bytes pass unchanged. "X-Api-Key"
    // becomes "xapikey".
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

base::Json scrub(const base::Json& v, int depth) {
  // The root is depth 0, so a value at depth 64 is still copied and one at 65 is replaced, scalars
  // included.
  if (depth > kMaxValueDepth) return "[TRUNCATED]";
  if (v.is_object()) {
    // Holds pointers into `v`, which outlives this call, so sorting moves no subtrees.
    std::vector<std::pair<std::string, const base::Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::Json out = base::Json::object();
    for (const auto& [k, val] : items) {
      // A secret name replaces its whole value, even an object or array, without descending into
      // it.
      out[k] = IsSecretKey(k) ? base::Json(kRedacted) : scrub(*val, depth + 1);
    }
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(scrub(e, depth + 1));
    return out;
  }
  // Scalars are kept as they are: the key above decides, never the content.
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2 and fails, "%41" has size 3 and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& SecretKeyNames() {
  static const std::vector<std::string_view> names = {
      "password",   "passphrase",   "pin",           "soPin",         "keyPassword", "privateKeyPassword",
      "token",      "accessToken",  "refreshToken",  "idToken",       "deviceCode",  "privateKey",
      "secret",     "clientSecret", "apiKey",        "authorization", "proxyAuthorization",
      "cookie",     "setCookie",    "xApiKey",       "assertion",     "clientAssertion",
  };
  return names;
}

bool IsSecretKey(std::string_view name) {
  // Folded once, on first use; the list's own spellings need the same folding as the names looked
  // up.
  static const std::vector<std::string> folded = [] {
    std::vector<std::string> out;
    for (std::string_view n : SecretKeyNames()) out.push_back(foldName(n));
    return out;
  }();
  const std::string k = foldName(name);
  // Compares whole folded names, not substrings.
  return std::find(folded.begin(), folded.end(), k) != folded.end();
}

base::Json Scrub(const base::Json& v) { return scrub(v, 0); }

// Returns nothing when the text is not a well-formed form body, leaving that case to the caller.
std::optional<base::Json> ScrubForm(std::string_view text) {
  if (text.empty() || text.find('=') == std::string_view::npos) return std::nullopt;
  for (char c : text) {
    // Encoded forms are printable ASCII without blanks. Bytes from 0x80 up fail one of the two
    // tests whether char is signed or not.
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  base::Json obj = base::Json::object();
  for (const std::string& part : base::Split(text, "&")) {
    size_t eq = part.find('=');
    // Splits at the first "=", so "k=a=b" has the value "a=b". One part without a name or "="
    // rejects the whole text, as in "a=1&b".
    if (eq == 0 || eq == std::string::npos) return std::nullopt;
    auto k = formUnescape(std::string_view(part).substr(0, eq));
    auto v = formUnescape(std::string_view(part).substr(eq + 1));
    if (!k || !v) return std::nullopt;
    // Names are stored decoded, so "pass%77ord" is recognised as "password" by Scrub. Escapes such
    // as %FF can yield invalid UTF-8, hence the sanitizing. A repeated name keeps its last value.
    obj[base::Utf8Sanitize(*k)] = base::Utf8Sanitize(*v);
  }
  return Scrub(obj);
}

}  // namespace tolvane::trace
