// The text form of trace entries: a header line, one line or block per
// argument and result, and the error line.

#include "cmd/tolvane/cli/tracetext.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/format.h"
#include "base/utf8.h"
#include "cli/core/styles.h"
#include "tui/style/style.h"

namespace tolvane::cli {

namespace {

constexpr std::string_view kKVIndent = "         ";     // nine: arrows and the error line
constexpr std::string_view kJSONIndent = "           ";  // eleven: JSON blocks

std::string R(const Style& s, std::string_view text, bool color) { return s.Render(text, color); }

// The lower rank prints first. Keys without a rank of their own get 5, which puts them between the
// request line's keys and "body", whose block can be long.
int keyRank(std::string_view k) {
  if (k == "method" || k == "status") return 0;
  if (k == "host" || k == "path") return 1;
  if (k == "body") return 9;
  return 5;
}

// Shortest text that reads back to `v`; exponent form (two exponent digits at
// least) when the decimal exponent is below -4 or 6 and more.
std::string numberText(double v) {
  // The scientific form comes first because its exponent decides which form is used. 1048576 gives
  // "1.048576e+06", exponent 6, and is returned as it is; 123456 gives "1.23456e+05", exponent 5,
  // and is written again as "123456".
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    // from_chars accepts a minus but no plus. With the sign of "+06" left in, the parse would
    // fail, `exp` would stay 0 and a million would print in fixed form.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (exp < -4 || exp >= 6) return std::string(s);
  // Just exponents from -4 to 5 get here, so the fixed form is short and 64 bytes are enough.
  char fixed[64];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(f.ptr - fixed));
}

std::string localFormat(base::Time t, const char* layout, bool millis) {
  // Rounding down rather than towards zero keeps the remainder below from being negative: half a
  // second before the epoch becomes second -1 plus 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  std::string out(buf, n);
  if (millis) {
    // The cast cuts, so 589999999 ns gives 589. The value lies in 0 to 999, and ".589" with its
    // terminator fits `frac`.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

}  // namespace

std::string safeText(std::string_view s, bool oneLine) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::Utf8DecodeRune(s);
    // A step of at least one byte guarantees that the loop ends.
    if (n == 0) n = 1;
    char buf[16];
    // Line ends and tabs pass unless `oneLine`; the other C0 controls and DEL are written out. An
    // escape byte becomes the four characters \x1b, which a terminal just prints.
    if ((r < 0x20 && ((r != '\n' && r != '\t') || oneLine)) || r == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if (r >= 0x80 && r <= 0x9f && n > 1) {
      // These are the C1 controls, two bytes each in UTF-8. U+009B, for one, can open a control
      // sequence without any escape byte.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string clockMillis(base::Time t) { return localFormat(t, "%H:%M:%S", true); }
std::string clockSeconds(base::Time t) { return localFormat(t, "%H:%M:%S", false); }
std::string dateTimeMillis(base::Time t) { return localFormat(t, "%Y-%m-%d %H:%M:%S", true); }

std::vector<std::string> sortedMapKeys(const base::Json& m) {
  std::vector<std::string> keys;
  if (!m.is_object()) return keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // Rank decides first, and equal ranks fall back to byte order, where capitals precede small
  // letters: "Zeta" comes before "alg".
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    int ra = keyRank(a), rb = keyRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return keys;
}

std::optional<std::string> isJSONString(const base::Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // The test of the first byte keeps scalars out: a text such as 12 or true is well-formed JSON
  // too, but should print as a plain value. It also turns away most texts before the costlier
  // parse.
  if (s.size() < 2 || (s[0] != '{' && s[0] != '[')) return std::nullopt;
  if (!base::ParseJSON(s)) return std::nullopt;
  return s;
}

std::optional<std::string> indentJSON(std::string_view s, std::string_view prefix, std::string_view indent) {
  // The scan below checks no syntax itself. It relies on this parse for balanced brackets and
  // closed strings, and drops the parsed value, since working on the text is what preserves key
  // order and spellings such as 1.50.
  if (!base::ParseJSON(s)) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  bool opened = false;  // just after "{" or "[": the line break waits for an empty pair
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Blanks between tokens go, as the layout makes its own. Blanks inside strings don't get here,
    // because the string case consumes a string whole.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The first element after an opening bracket raises the depth here, not at the bracket itself,
    // so that "{ }" can still close up as "{}".
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // `j` looks for the closing quote and steps over a backslash together with the character
        // after it, so an escaped quote doesn't end the string. Commas, colons and brackets in the
        // string are passed over as well.
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s.substr(i, std::min(j, s.size() - 1) - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        opened = true;
        break;
      case '}':
      case ']':
        // An empty pair didn't raise the depth, so it must not lower it either.
        if (opened) {
          opened = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string traceValueText(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return "<nil>";
    case base::Json::value_t::number_integer:
      // Integers take the same path through double as fractions, which gives one number format for
      // all; beyond 2^53 the last digits can therefore differ from the log's.
      return numberText(static_cast<double>(v.get<int64_t>()));
    case base::Json::value_t::number_unsigned:
      return numberText(static_cast<double>(v.get<uint64_t>()));
    case base::Json::value_t::number_float:
      return numberText(v.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += traceValueText(v[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      // Plain byte order applies inside a value; the ranks of sortedMapKeys are for the top-level
      // keys of an entry.
      std::vector<std::string> keys;
      for (const auto& [k, x] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + traceValueText(v.at(keys[i]));
      }
      return out + "]";
    }
    case base::Json::value_t::binary:
      break;
  }
  return "";
}

std::string traceKVText(std::string_view arrow, const std::string& key, const base::Json& val, bool color) {
  std::string head = std::string(kKVIndent) + R(traceStyle, arrow, color) + " " + safeText(key);
  if (auto text = isJSONString(val)) {
    if (auto block = indentJSON(*text, kJSONIndent, "  ")) {
      // indentJSON puts the prefix after each line break but not before the first line, so it is
      // added here. safeText runs on the finished block and, without `oneLine`, keeps the breaks
      // just inserted.
      return head + ":\n" + std::string(kJSONIndent) + safeText(*block) + "\n";
    }
  }
  return head + "=" + safeText(traceValueText(val)) + "\n";
}

std::string traceEntryText(const trace::Entry& e, bool color) {
  // A source wider than its column is shown whole rather than wrapped.
  const std::string source = safeText(e.Source, true);
  Style src = tui::style::DisplayWidth(source) > traceSrc.width() ? traceSrc.Width(0) : traceSrc;
  std::string out = "  " + R(traceStyle, clockMillis(e.Timestamp), color) + " " + R(src, source, color) + " " +
                    R(traceOp, safeText(e.Op, true), color);
  // Source, operation and duration are cleaned with `oneLine`, so the header can't spill onto a
  // second line.
  if (!e.Duration.empty()) out += "  " + R(traceStyle, safeText(e.Duration, true), color);
  out += "\n";
  for (const std::string& k : sortedMapKeys(e.Args)) out += traceKVText("→", k, e.Args.at(k), color);
  for (const std::string& k : sortedMapKeys(e.Result)) out += traceKVText("←", k, e.Result.at(k), color);
  if (!e.Error.empty()) out += std::string(kKVIndent) + R(traceErr, "✗ " + safeText(e.Error), color) + "\n";
  return out;
}

void printTraceEntry(const trace::Entry& e) {
  std::string s = traceEntryText(e, tui::style::ColorEnabled(tui::style::Stream::Stdout));
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Leaves the text in the stdio buffer, where printTraceEntry flushes after writing.
void printTraceKV(std::string_view arrow, const std::string& key, const base::Json& val) {
  std::string s = traceKVText(arrow, key, val, tui::style::ColorEnabled(tui::style::Stream::Stdout));
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace tolvane::cli
