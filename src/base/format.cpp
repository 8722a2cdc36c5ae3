/*
 * Turns a printf-style template and a span of captured arguments into text. Format walks the
 * template once from left to right, parses each directive into a Directive and hands it with the
 * next argument to formatOne, which chooses the text by verb and argument kind and passes most
 * results through pad. A directive that cannot be satisfied leaves a marker in the output and the
 * walk goes on. The only state that outlives a call is the caller's list of wrapped errors, which
 * %w appends to. Quote is usable on its own and also supplies the text of %q.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>

#include "base/utf8.h"

namespace tolvane::base {

namespace {

using fmtdetail::Arg;

// Zs spaces other than ASCII space, format characters and separators show escaped,
// as do private-use code points and non-characters.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  // Covers the C1 controls and, at 0xa0, the no-break space.
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x2064) || (r >= 0x2066 && r <= 0x206f) || r == 0x3000 || r == 0xfeff) {
    return false;
  }
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Matches the last two code points of every plane: 0x1ffff & 0xfffe is 0xfffe, just as for
  // 0xfffe itself.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xf0000) return false;
  if (r == 0xe0001 || (r >= 0xe0020 && r <= 0xe007f)) return false;
  return true;
}

const char* typeName(Arg::Kind k) {
  switch (k) {
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Err: return "error";
    case Arg::Kind::Bytes: return "[]uint8";
    case Arg::Kind::Ptr: return "pointer";
  }
  return "?";
}

// The text behind a string, error or byte argument. The view may point into the argument, so it
// must not outlive it.
std::string_view textOf(const Arg& a) {
  if (a.kind == Arg::Kind::Err) return a.err->Message();
  if (a.kind == Arg::Kind::Bytes) {
    return std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  }
  // An empty owned text falls through to str, which MakeArg leaves empty whenever it fills owned,
  // so the result is still the empty text.
  if (!a.owned.empty()) return a.owned;
  return a.str;
}

std::string formatFloat(double f, char verb, int prec) {
  char buf[64];
  if (verb == 'v' || (verb == 'g' && prec < 0)) {
    // Shortest text that reads back to the same value.
    for (int p = 1; p <= 17; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, f);
      if (std::strtod(buf, nullptr) == f) break;
    }
    return buf;
  }
  // The verb is spliced into the pattern, so it must be a floating-point conversion that snprintf
  // knows; 'v' has already returned above. A precision of -1 means none was given and becomes 6.
  char pattern[8] = {'%', '.', '*', verb, 0};
  std::snprintf(buf, sizeof buf, pattern, prec < 0 ? 6 : prec, f);
  return buf;
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  // The bytes are taken as unsigned because a negative char would shift to a negative index into
  // the digit table. 0xde splits into 13 and 14, giving "de".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string uintText(uint64_t v, int base, bool upper) {
  // Zero needs its own answer, since the loop below would produce no digits for it.
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    // The lowest digit comes out first, so each one goes in front of those before it. The digit
    // table limits base to 16.
    out.insert(out.begin(), d[v % base]);
    v /= base;
  }
  return out;
}

std::string valueText(const Arg& a);

std::string bytesList(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Plain text of an argument without flags, width or precision. It serves %v as well as the
// mismatch and surplus markers, so it has to cover every kind.
std::string valueText(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Str: return std::string(textOf(a));
    case Arg::Kind::Int: return std::to_string(a.i);
    case Arg::Kind::Uint: return std::to_string(a.u);
    case Arg::Kind::Float: return formatFloat(a.f, 'v', -1);
    case Arg::Kind::Bool: return a.b ? "true" : "false";
    case Arg::Kind::Err: return a.err->Message();
    case Arg::Kind::Bytes: return bytesList(a.bytes);
    case Arg::Kind::Ptr: return "0x" + uintText(a.u, 16, false);
  }
  return {};
}

std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + typeName(a.kind) + "=" + valueText(a) + ")";
}

// Width and precision use -1 for "not given", which differs from an explicit 0: %.0f asks for no
// decimals, while %f gets the default of 6.
struct Directive {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

std::string pad(std::string s, const Directive& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t w = static_cast<size_t>(sp.width);
  // Width counts code points, not bytes, so a two-byte letter fills one column.
  size_t len = Utf8RuneCount(s);
  if (len >= w) return s;
  size_t n = w - len;
  // Left alignment is tested first and so wins over the zero flag, as zeros on the right would
  // change a number.
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign and the hex prefix: "-0xff" at width 8 has at = 3 and n = 3, giving
    // "-0x000ff".
    size_t at = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) at = 1;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    return s.insert(at, n, '0');
  }
  return std::string(n, ' ') + s;
}

std::string formatInt(const Arg& a, const Directive& sp) {
  bool neg = a.kind == Arg::Kind::Int && a.i < 0;
  // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart; this way it yields 2^63 without signed overflow.
  uint64_t mag = a.kind == Arg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  std::string digits;
  switch (sp.verb) {
    case 'x': digits = uintText(mag, 16, false); break;
    case 'X': digits = uintText(mag, 16, true); break;
    case 'o': digits = uintText(mag, 8, false); break;
    case 'b': digits = uintText(mag, 2, false); break;
    default: digits = uintText(mag, 10, false); break;
  }
  // Precision is a minimum digit count. These zeros go in before the prefix and the sign, so each
  // later insert at the front lands in the right order: -5 with precision 3 becomes "005", then
  // "-005".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  if (sp.sharp && (sp.verb == 'x' || sp.verb == 'X')) digits.insert(0, sp.verb == 'x' ? "0x" : "0X");
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  return pad(std::move(digits), sp, true);
}

std::string formatOne(const Arg& a, const Directive& sp, std::vector<Error>* wrapped) {
  const char v = sp.verb;
  const bool isInt = a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint;
  const bool isText = a.kind == Arg::Kind::Str || a.kind == Arg::Kind::Err || a.kind == Arg::Kind::Bytes;
  switch (v) {
    case 'w':
      if (a.kind != Arg::Kind::Err) return badVerb(v, a);
      // The list is null when called through Sprintf; %w then only prints the message. Errors are
      // appended in argument order, and a non-error argument adds nothing.
      if (wrapped) wrapped->push_back(*a.err);
      return pad(a.err->Message(), sp, false);
    case 'v':
      if (isInt) return formatInt(a, sp);
      if (a.kind == Arg::Kind::Float) return pad(formatFloat(a.f, 'v', -1), sp, true);
      return pad(valueText(a), sp, false);
    case 's':
      if (isText) {
        std::string_view t = textOf(a);
        if (sp.prec >= 0 && t.size() > static_cast<size_t>(sp.prec)) t = t.substr(0, sp.prec);
        return pad(std::string(t), sp, false);
      }
      return badVerb(v, a);
    case 'q':
      if (isText) return pad(Quote(textOf(a)), sp, false);
      if (isInt) {
        std::string r;
        Utf8AppendRune(r, static_cast<char32_t>(a.kind == Arg::Kind::Int ? a.i : a.u));
        return "'" + r + "'";
      }
      return badVerb(v, a);
    case 'd':
    case 'o':
    case 'b':
      if (isInt) return formatInt(a, sp);
      if (a.kind == Arg::Kind::Bytes && v == 'd') return bytesList(a.bytes);
      return badVerb(v, a);
    case 'x':
    case 'X':
      // A pointer keeps its address in the unsigned field, so formatInt can treat it as an
      // unsigned integer.
      if (isInt || a.kind == Arg::Kind::Ptr) return formatInt(a, sp);
      if (isText) {
        std::string h = hexOf(textOf(a), v == 'X');
        if (sp.sharp) h.insert(0, v == 'x' ? "0x" : "0X");
        return pad(std::move(h), sp, false);
      }
      return badVerb(v, a);
    case 'c':
      if (isInt) {
        std::string r;
        Utf8AppendRune(r, static_cast<char32_t>(a.kind == Arg::Kind::Int ? a.i : a.u));
        return pad(std::move(r), sp, false);
      }
      return badVerb(v, a);
    case 't':
      if (a.kind == Arg::Kind::Bool) return pad(a.b ? "true" : "false", sp, false);
      return badVerb(v, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == Arg::Kind::Float) return pad(formatFloat(a.f, v, sp.prec), sp, true);
      return badVerb(v, a);
    default:
      return badVerb(v, a);
  }
}

}  // namespace

std::string fmtdetail::Format(std::string_view f, std::span<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so %08X sets zero and
    // leaves 8 as the width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // The first digit replaces the -1 marker with 0 before accumulating, so "12" runs through 1
      // to 12.
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, not the default.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // A literal percent sign uses up no argument, and any flags or width before it are dropped.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    // The argument is consumed even when the verb does not fit it, so one mismatch does not shift
    // the arguments of later directives.
    out += formatOne(args[argi++], sp, wrapped);
  }
  // Leftover arguments are listed with type and value, so a call with "hi" and 3 ends in "%!(EXTRA
  // int=3)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += std::string(typeName(args[k].kind)) + "=" + valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Utf8DecodeRune(s.substr(i));
    // kRuneError with a length of at most 1 marks undecodable input. The same code point properly
    // encoded in the text has a greater length and is handled as a normal character. Stepping one
    // byte guarantees progress and escapes each bad byte separately.
    if (r == kRuneError && n <= 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    i += n;
    // The position has already moved on, so continue here goes straight to the next character of
    // the outer loop.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      Utf8AppendRune(out, r);
    } else if (r < 0x80) {
      // Only control characters without a short escape get here, and two digits hold them: 0x1b
      // becomes \x1b.
      out += "\\x";
      out += hex[(r >> 4) & 15];
      out += hex[r & 15];
    } else if (r <= 0xffff) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      // Eight digits from the top nibble down, zeros included: 0xe0001 becomes \U000e0001.
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

}  // namespace tolvane::base
