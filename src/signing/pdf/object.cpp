// PDF object syntax: values, the parser and the serializer.

#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "signing/pdf/internal.h"

namespace tolvane::signing::pdf {

namespace {

// Turns PDF object text into immutable values and writes such values back as text. Parsing runs
// over one shared position: a dispatcher looks at the first byte, hands strings, names and
// containers to their own readers, and containers call back into it with a nesting depth. An
// indirect object adds a numbered header in front and, after a dictionary, possibly stream data
// whose extent comes from /Length. Numbers keep their source text, so writing them back does not
// alter them. Dictionary lookups that find nothing return a reference to the null value declared
// here, which outlives the callers' use of it.
const Value kNull;

// Signs are refused, so "+1" can never open a reference or an object header. Empty text fails too,
// which is what a token cut short by a delimiter or the end of data looks like.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign first, at least one digit, at most one dot.
bool isNumberText(std::string_view s) {
  size_t i = 0, digits = 0, dots = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.') {
      ++dots;
    } else {
      // Exponents and stray letters end up here, so "1e5" is not a number.
      return false;
    }
  }
  // "-.5" and "4." pass; a lone sign or a lone dot has no digit and fails.
  return digits > 0 && dots <= 1;
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another byte, which callers
// test before combining two digits.
int hexVal(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isWhite(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool isDelim(uint8_t c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%': return true;
    default: return false;
  }
}

// The reference points into this dictionary when the key exists, so it must not be used after the
// dictionary is gone. With duplicate keys the earliest entry wins.
const Value& Dict::get(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return e.val;
  }
  return kNull;
}

Dict Dict::with(std::string_view key, Value v) const {
  Dict out = *this;
  bool found = false;
  for (auto& e : out.entries) {
    if (e.key == key) {
      // Copied rather than moved, because a duplicate key further on needs the same value again.
      // The move below happens only when no entry took it.
      e.val = v;
      found = true;
    }
  }
  if (!found) out.entries.push_back({std::string(key), std::move(v)});
  return out;
}

// Removes duplicates of a listed key as well and keeps the remaining entries in their order.
Dict Dict::without(std::initializer_list<std::string_view> keys) const {
  Dict out;
  for (const auto& e : entries) {
    bool drop = false;
    for (auto k : keys) drop = drop || e.key == k;
    if (!drop) out.entries.push_back(e);
  }
  return out;
}

// This and the accessors below return null when the value holds another kind, so a caller can test
// and use the result in one step. The pointer is borrowed and stays valid only while some copy of
// the value keeps the shared array alive.
const Array* Value::array() const {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v);
  return p ? p->get() : nullptr;
}
const Dict* Value::dict() const {
  auto p = std::get_if<std::shared_ptr<const Dict>>(&v);
  return p ? p->get() : nullptr;
}
const Stream* Value::stream() const {
  auto p = std::get_if<std::shared_ptr<const Stream>>(&v);
  return p ? p->get() : nullptr;
}
const Ref* Value::ref() const { return std::get_if<Ref>(&v); }
const Name* Value::name() const { return std::get_if<Name>(&v); }
const String* Value::string() const { return std::get_if<String>(&v); }
const Number* Value::number() const { return std::get_if<Number>(&v); }
bool Value::isName(std::string_view n) const {
  const Name* p = name();
  return p && p->bytes == n;
}

std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus sign, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12.0" stops at the dot and gives nothing, as does a number
  // beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only numbers held as text qualify, which is how the parser stores them. A value built directly
// from an int64_t yields nothing.
std::optional<int64_t> asInt(const Value& v) {
  const Number* n = v.number();
  if (!n) return std::nullopt;
  return parseInt(n->text);
}

// ---- Serializer ----

void serialize(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, Number>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, Name>) {
          out += '/';
          for (unsigned char c : x.bytes) {
            // Escapes each byte that would end the name or be misread on parsing, '#' included, so
            // that reading the output restores the same bytes. The name bytes "A B" become
            // "/A#20B".
            if (c < 0x21 || c > 0x7E || c == '#' || isDelim(c)) {
              out += base::Sprintf("#%02X", static_cast<int>(c));
            } else {
              out += static_cast<char>(c);
            }
          }
        } else if constexpr (std::is_same_v<T, String>) {
          // Strings go out in hexadecimal form whatever form they were read from, so parentheses,
          // backslashes and line ends need no escaping. "Hi" becomes <4869>.
          out += '<';
          out += base::HexEncode(base::AsBytes(x.bytes));
          out += '>';
        } else if constexpr (std::is_same_v<T, Ref>) {
          out += std::to_string(x.num) + " " + std::to_string(x.gen) + " R";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Array>>) {
          out += '[';
          for (size_t i = 0; i < x->size(); ++i) {
            if (i) out += ' ';
            serialize(out, (*x)[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Dict>>) {
          out += "<<";
          for (const auto& e : x->entries) {
            out += ' ';
            // Wraps the key as a name so that it gets the same escaping as name values.
            serialize(out, Value(Name{e.key}));
            out += ' ';
            serialize(out, e.val);
          }
          out += " >>";
        } else {
          // Streams are never rewritten.
          out += "null";
        }
      },
      v.v);
}

// ---- Parser ----

base::Error Parser::errorf(const std::string& msg) const {
  // Reports the position at the time of the call, so a reader that has already consumed a token
  // reports the offset after it.
  return base::Errorf("pdf: offset %d: %s", static_cast<uint64_t>(pos_), msg).error();
}

void Parser::skipSpace() {
  while (pos_ < data_.size()) {
    uint8_t c = data_[pos_];
    if (isWhite(c)) {
      // Also consumes the line end at which the comment loop below stops.
      ++pos_;
    } else if (c == '%') {
      while (pos_ < data_.size() && data_[pos_] != '\r' && data_[pos_] != '\n') ++pos_;
    } else {
      return;
    }
  }
}

// Returns a view into the data, empty when a delimiter or the end comes next. Since it stops
// before delimiters, "obj<<" gives "obj" and leaves the dictionary unread.
std::string_view Parser::token() {
  skipSpace();
  size_t start = pos_;
  while (pos_ < data_.size() && !isWhite(data_[pos_]) && !isDelim(data_[pos_])) ++pos_;
  return std::string_view(reinterpret_cast<const char*>(data_.data()) + start, pos_ - start);
}

base::Status Parser::expect(std::string_view keyword) {
  std::string_view t = token();
  if (t != keyword) return base::Fail(errorf(base::Sprintf("expected %q, found %q", keyword, t)));
  return {};
}

base::Result<Value> Parser::object() { return object(0); }

// `depth` counts the containers already open around this object. Each array or dictionary passes
// depth + 1 to its elements, so 256 nested levels parse and the next one is refused, which bounds
// the recursion.
base::Result<Value> Parser::object(int depth) {
  skipSpace();
  if (pos_ >= data_.size()) return base::Fail(errorf("unexpected end of data"));
  uint8_t c = data_[pos_];
  switch (c) {
    case '(': ++pos_; return literalString();
    case '/': ++pos_; return name();
    case '[':
      if (depth >= kMaxNesting) return base::Fail(errorf(base::Sprintf("objects nested deeper than %d", kMaxNesting)));
      ++pos_;
      return array(depth + 1);
    case '<':
      // Two angle brackets open a dictionary and a single one a hex string, so the second byte has
      // to be checked before anything is consumed.
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
        if (depth >= kMaxNesting) {
          return base::Fail(errorf(base::Sprintf("objects nested deeper than %d", kMaxNesting)));
        }
        pos_ += 2;
        return dict(depth + 1);
      }
      ++pos_;
      return hexString();
    default: break;
  }
  std::string_view t = token();
  if (t == "true") return Value(true);
  if (t == "false") return Value(false);
  if (t == "null") return Value();
  if (allDigits(t)) {
    // A number may be the start of a reference, which takes two more tokens to find out. In "[12 0
    // R]" all three become one Ref; in "[12 0 5]" the third token is not R, so the position
    // returns to just after 12 and 0 is read again as its own element.
    size_t mark = pos_;
    std::string_view t2 = token();
    if (allDigits(t2)) {
      if (token() == "R") {
        auto num = parseInt(t), gen = parseInt(t2);
        // The tokens are all digits here, so this fails only when one exceeds 64 bits.
        if (!num || !gen) return base::Fail(errorf(base::Sprintf("bad reference %s %s R", t, t2)));
        return Value(Ref{*num, *gen});
      }
    }
    pos_ = mark;
    return Value(Number{std::string(t)});
  }
  if (isNumberText(t)) return Value(Number{std::string(t)});
  return base::Fail(errorf(base::Sprintf("unexpected token %q", t)));
}

// Expects the position to be after the slash. A slash with nothing behind it gives an empty name.
base::Result<Value> Parser::name() {
  std::string out;
  while (pos_ < data_.size() && !isWhite(data_[pos_]) && !isDelim(data_[pos_])) {
    uint8_t c = data_[pos_];
    // "#41" decodes to 4 * 16 + 1 = 65, the letter A. When two hexadecimal digits do not follow,
    // the '#' is kept as an ordinary character.
    if (c == '#' && pos_ + 2 < data_.size()) {
      int h = hexVal(data_[pos_ + 1]), l = hexVal(data_[pos_ + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        pos_ += 3;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++pos_;
  }
  return Value(Name{std::move(out)});
}

base::Result<Value> Parser::literalString() {
  std::string out;
  // Counts open parentheses, starting with the one the caller consumed. Balanced inner pairs stay
  // in the text, so "(a(b)c)" yields "a(b)c".
  int depth = 1;
  for (;;) {
    if (pos_ >= data_.size()) return base::Fail(errorf("unterminated string"));
    uint8_t c = data_[pos_++];
    if (c == '\r') {
      // CR LF and a lone CR both become a single line feed.
      if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
      out += '\n';
      continue;
    }
    if (c == '(') {
      ++depth;
      out += '(';
      continue;
    }
    if (c == ')') {
      if (--depth == 0) return Value(String{std::move(out)});
      out += ')';
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (pos_ >= data_.size()) return base::Fail(errorf("unterminated string"));
    uint8_t e = data_[pos_++];
    switch (e) {
      // A backslash before a line end continues the line: neither is added to the string.
      case '\n': break;
      case '\r':
        if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
        break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          // Takes up to two more octal digits, so "\101" gives 65 and "\0533" gives byte 43
          // followed by the character 3.
          for (int i = 0; i < 2 && pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '7'; ++i) {
            v = v * 8 + (data_[pos_++] - '0');
          }
          // Three digits can reach 511; only the low eight bits are kept.
          out += static_cast<char>(v & 0xFF);
        } else {
          // An unknown escape drops the backslash and keeps the character, which also covers
          // escaped parentheses and the backslash itself.
          out += static_cast<char>(e);
        }
    }
  }
}

base::Result<Value> Parser::hexString() {
  size_t end = pos_;
  while (end < data_.size() && data_[end] != '>') ++end;
  if (end >= data_.size()) return base::Fail(errorf("unterminated hex string"));
  std::string digits;
  for (size_t i = pos_; i < end; ++i) {
    if (!isWhite(data_[i])) digits += static_cast<char>(data_[i]);
  }
  // A missing last digit counts as zero: <901FA> reads as the bytes 90 1F A0.
  if (digits.size() % 2) digits += '0';
  std::string out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    int h = hexVal(static_cast<uint8_t>(digits[i])), l = hexVal(static_cast<uint8_t>(digits[i + 1]));
    if (h < 0 || l < 0) {
      std::string bad(1, h < 0 ? digits[i] : digits[i + 1]);
      return base::Fail(errorf(base::Sprintf("bad hex string: %v", base::Sprintf("invalid byte %q", bad))));
    }
    out += static_cast<char>(h * 16 + l);
  }
  // The position moves only on success, so the errors above report the offset just after the
  // opening bracket.
  pos_ = end + 1;
  return Value(String{std::move(out)});
}

base::Result<Value> Parser::array(int depth) {
  Array out;
  for (;;) {
    skipSpace();
    if (pos_ < data_.size() && data_[pos_] == ']') {
      ++pos_;
      return Value(std::move(out));
    }
    // Running out of data fails inside this call, which is what ends the loop for an unclosed
    // array.
    auto v = object(depth);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
}

base::Result<Value> Parser::dict(int depth) {
  Dict out;
  for (;;) {
    skipSpace();
    if (pos_ + 1 < data_.size() && data_[pos_] == '>' && data_[pos_ + 1] == '>') {
      pos_ += 2;
      return Value(std::move(out));
    }
    if (pos_ >= data_.size() || data_[pos_] != '/') return base::Fail(errorf("expected a name as dictionary key"));
    ++pos_;
    auto key = name();
    if (!key) return base::Fail(key.error());
    auto v = object(depth);
    if (!v) return base::Fail(v.error());
    // Appends without looking for an earlier entry, which preserves duplicates and file order.
    out.entries.push_back({key->name()->bytes, std::move(*v)});
  }
}

// Accepts a direct integer, or a reference when the parser was given a callback to look it up.
// Without the callback an indirect length is an error.
base::Result<int64_t> Parser::streamLength(const Dict& d) {
  const Value& l = d.get("Length");
  if (auto n = asInt(l)) return *n;
  if (const Ref* r = l.ref(); r && lengthOf_) return lengthOf_(*r);
  return base::Fail("pdf: stream has no usable /Length");
}

base::Result<Parser::Indirect> Parser::indirect(Ref* header) {
  std::string_view a = token();
  std::string_view b = token();
  if (!allDigits(a) || !allDigits(b)) {
    return base::Fail(errorf(base::Sprintf("expected an object header, found %q %q", a, b)));
  }
  auto num = parseInt(a), gen = parseInt(b);
  if (!num || !gen) return base::Fail(errorf(base::Sprintf("expected an object header, found %q %q", a, b)));
  Indirect out;
  out.ref = Ref{*num, *gen};
  // Set before the "obj" keyword is checked, so the caller has the number even if that check
  // fails.
  if (header) *header = out.ref;
  if (auto st = expect("obj"); !st) return base::Fail(st.error());
  auto v = object();
  if (!v) return base::Fail(v.error());
  out.value = std::move(*v);
  if (const Dict* d = out.value.dict()) {
    // Only a dictionary can be followed by stream data. If the next token is something else, such
    // as "endobj", the position is restored and that token is left to the caller.
    size_t mark = pos_;
    if (token() == "stream") {
      // Skips one line end, CR LF or either byte alone, so that the data starts at its first byte.
      if (pos_ < data_.size() && data_[pos_] == '\r') ++pos_;
      if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
      auto len = streamLength(*d);
      if (!len) return base::Fail(len.error());
      // The sign is tested first because a negative length cast to unsigned would turn huge.
      // Comparing with the bytes that remain avoids an addition that could overflow.
      if (*len < 0 || static_cast<uint64_t>(*len) > data_.size() - pos_) {
        return base::Fail(errorf(base::Sprintf("stream /Length %d runs past the end of the file", *len)));
      }
      // Copies the dictionary but only views the bytes, so the parsed data must outlive the
      // stream.
      Stream s{*d, data_.subspan(pos_, static_cast<size_t>(*len))};
      pos_ += static_cast<size_t>(*len);
      // Confirms the length: after it, only white space or comments may precede the keyword.
      if (auto st = expect("endstream"); !st) return base::Fail(st.error());
      // Replaces the value that `d` points into, so `d` must not be used after this.
      out.value = Value(std::move(s));
    } else {
      pos_ = mark;
    }
  }
  return out;
}

}  // namespace tolvane::signing::pdf
