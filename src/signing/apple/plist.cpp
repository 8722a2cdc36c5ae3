/*
 * Turns an XML property list into a tree of PlistValue and looks up strings in it. The input is
 * first flattened into a list of tokens, then a recursive reader walks that list with one forward
 * cursor, and parsePlist drives both. The reader depends on ErrEndOfInput doing double duty: a
 * closing tag yields that very error, and a container takes it as its normal end. The lookup
 * functions sit on top of parsePlist, while the escaping at the end shares nothing with the
 * reader.
 */
#include "signing/apple/plist.h"

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/modules/xml.h"
#include "signing/signing.h"

namespace tolvane::signing::apple {
namespace {

// Deeper nesting than any real property list; the reader refuses it rather than
// recursing without end.
constexpr int kMaxDepth = 128;

// Compared by identity in the dict and array loops. Once wrapped in another message it no longer
// counts as the end of a container but as a failure.
inline const base::Error ErrEndOfInput("end of input");

// The document as a sequence of tokens, collected by the tokenizer; its error
// stands as the last token, so it is reported only when the reader gets there.
struct Token {
  enum Kind { Start, End, Chars, Error } kind;
  std::string text;  // local name (Start), character data (Chars), message (Error)
};

struct Collector : platform::xml::TokenSink {
  std::vector<Token> tokens;

  void Start(std::string_view name) override { tokens.push_back(Token{Token::Start, localName(name)}); }
  // An end token carries no name; the reader pairs it with its start by recursion or by counting.
  void End() override { tokens.push_back(Token{Token::End, {}}); }
  void Chars(std::string_view s) override {
    // Text delivered in several calls grows the last token, so a run of character data between
    // tags stays one token.
    if (!tokens.empty() && tokens.back().kind == Token::Chars) {
      tokens.back().text.append(s);
    } else {
      tokens.push_back(Token{Token::Chars, std::string(s)});
    }
  }

 private:
  static std::string localName(std::string_view n) {
    // Elements are matched by local name, so "x:dict" is read as "dict".
    if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return std::string(n);
  }
};

std::vector<Token> tokenize(base::ByteSpan data) {
  Collector c;
  if (data.size() > size_t(INT32_MAX)) {
    c.tokens.push_back(Token{Token::Error, "document too large"});
    return c.tokens;
  }
  auto r = platform::xml::Tokenize(data, c);
  // A failed result means the tokenizer itself gave up; a successful one may still hold a syntax
  // error. Either way the tokens gathered before it stay in front, so a value that ends earlier
  // can still be read.
  if (!r) {
    c.tokens.push_back(Token{Token::Error, r.error().Message()});
  } else if (*r) {
    c.tokens.push_back(Token{Token::Error, base::Sprintf("XML syntax error on line %d: %s", (*r)->Line, (*r)->Message)});
  }
  return c.tokens;
}

// Every successful read leaves the cursor just past what it read. plistElement is entered with its
// start tag already consumed and returns with its end tag consumed too.
class reader {
 public:
  explicit reader(std::vector<Token> t) : t_(std::move(t)) {}

  // The next start or end token, passing over character data.
  base::Result<const Token*> nextElementToken() {
    while (pos_ < t_.size()) {
      const Token& tok = t_[pos_++];
      if (tok.kind == Token::Error) return base::Fail(base::Error(tok.text));
      // The pointer refers into t_, which is not changed after construction, so it outlives later
      // reads.
      if (tok.kind != Token::Chars) return &tok;
    }
    return base::Fail(ErrEndOfInput);
  }

  // The next value; at the end of the enclosing element, the end-of-input error
  // itself (not one that merely wraps it, which is a failure inside the value).
  base::Result<PlistValue> plistValue(int depth) {
    auto tok = nextElementToken();
    if (!tok) return base::Fail(tok.error());
    // The closing tag consumed here belongs to the enclosing container, which is why the dict and
    // array loops return without skipping anything.
    if ((*tok)->kind == Token::End) return base::Fail(ErrEndOfInput);
    return plistElement((*tok)->text, depth + 1);
  }

  base::Result<PlistValue> plistElement(const std::string& name, int depth) {
    static_assert(kMaxDepth == 128, "ErrPlistTooDeep names the depth");
    // The outermost value has depth 1, so 128 nested arrays are read and the 129th is refused, as
    // is a plain value inside the 128th.
    if (depth > kMaxDepth) return base::Fail(ErrPlistTooDeep);
    if (name == "dict") {
      PlistMap m;
      for (;;) {
        auto k = plistValue(depth);
        if (!k) {
          if (k.error().SameAs(ErrEndOfInput)) return PlistValue(std::move(m));
          return base::Fail(k.error());
        }
        const plistKey* key = std::get_if<plistKey>(&k->V);
        if (!key) return base::Errorf("dict entry without a <key>");
        auto v = plistValue(depth);
        // Wrapping keeps the enclosing loop from taking a key without a value for its own end:
        // <dict><key>k</key></dict> fails with: value of "k": end of input.
        if (!v) return base::Errorf("value of %q: %w", key->Text, v.error());
        // A repeated key replaces the earlier value.
        m[key->Text] = std::move(*v);
      }
    }
    if (name == "array") {
      PlistList l;
      for (;;) {
        auto v = plistValue(depth);
        if (!v) {
          if (v.error().SameAs(ErrEndOfInput)) return PlistValue(std::move(l));
          return base::Fail(v.error());
        }
        l.push_back(std::move(*v));
      }
    }
    if (name == "true" || name == "false") {
      // The end tag has to be consumed even for <true/>, or the enclosing container would stop at
      // it.
      if (auto st = skipToEnd(); !st) return base::Fail(st.error());
      return PlistValue(name == "true");
    }
    // The text is read before the name is judged, so a syntax error inside an unknown element is
    // reported ahead of the unknown name.
    auto text = content();
    if (!text) return base::Fail(text.error());
    if (name == "key") return PlistValue(plistKey{std::move(*text)});
    // Numbers and dates stay as written, with no conversion or range check, and surrounding blanks
    // are kept.
    if (name == "string" || name == "integer" || name == "real" || name == "date") return PlistValue(std::move(*text));
    if (name == "data") {
      std::string compact;
      for (char ch : *text) {
        // Line breaks and indents inside <data> are dropped first: "aGVs", a newline and "bG8="
        // decode as "aGVsbG8=", which is "hello".
        if (!base::IsSpaceRune(static_cast<unsigned char>(ch))) compact += ch;
      }
      auto b = base::Base64Decode(compact);
      if (!b) return base::Fail(b.error());
      return PlistValue(std::move(*b));
    }
    return base::Errorf("unknown element <%s>", name);
  }

 private:
  // Consumes tokens up to the end of the element just opened.
  base::Status skipToEnd() {
    // Counts the start tag the caller has consumed, so nested pairs cancel out and the element's
    // own end brings the count to 0.
    int open = 1;
    while (pos_ < t_.size()) {
      const Token& tok = t_[pos_++];
      if (tok.kind == Token::Error) return base::Fail(base::Error(tok.text));
      if (tok.kind == Token::Start) ++open;
      if (tok.kind == Token::End && --open == 0) return {};
    }
    return base::Fail(ErrEndOfInput);
  }
  // The element's own character data; elements nested in it are passed over.
  base::Result<std::string> content() {
    std::string out;
    int open = 1;
    while (pos_ < t_.size()) {
      const Token& tok = t_[pos_++];
      if (tok.kind == Token::Error) return base::Fail(base::Error(tok.text));
      if (tok.kind == Token::Start) ++open;
      // For <string>a<b>x</b>c</string> the count is 2 at "x", so the result is "ac".
      if (tok.kind == Token::Chars && open == 1) out += tok.text;
      if (tok.kind == Token::End && --open == 0) return out;
    }
    return base::Fail(ErrEndOfInput);
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<PlistValue> parsePlist(base::ByteSpan data) {
  if (data.size() >= 6 && base::AsText(data.first(6)) == "bplist") {
    return base::ErrorfIs(ErrUnsupportedInput, "binary property lists are not supported");
  }
  reader r(tokenize(data));
  auto root = r.nextElementToken();
  if (!root) return base::Errorf("property list: %w", root.error());
  if ((*root)->kind != Token::Start) return base::Errorf("property list: %w", ErrEndOfInput);
  if ((*root)->text != "plist") return base::Errorf("property list: root element is <%s>", (*root)->text);
  // An empty <plist> makes this return ErrEndOfInput straight from the root's closing tag; here
  // that is a failure, not an end.
  auto v = r.plistValue(0);
  if (!v) return base::Errorf("property list: %w", v.error());
  return v;
}

std::string infoPlistString(base::ByteSpan data, std::string_view key) {
  auto v = parsePlist(data);
  if (!v || !v->Map()) return "";
  auto it = v->Map()->find(std::string(key));
  // Booleans, lists, maps and data have no Text() and read as empty, while an integer gives its
  // digits.
  if (it == v->Map()->end() || !it->second.Text()) return "";
  return std::string(base::TrimSpace(*it->second.Text()));
}

base::Result<std::string> infoPlistStringChecked(base::ByteSpan data, std::string_view key) {
  auto v = parsePlist(data);
  // Other parse failures still come back as an empty string, through the second parse below.
  if (!v && v.error().Is(ErrPlistTooDeep)) return base::Errorf("%w: Info.plist: %w", signing::ErrUnsupportedInput, v.error());
  return infoPlistString(data, key);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = base::Utf8DecodeRune(s.substr(i));
    // A genuine U+FFFD in the input decodes to the same code point but is three bytes long; the
    // length tells it from a broken byte.
    bool invalid = cp == base::kRuneError && n <= 1;
    // Advancing by at least one byte guarantees that the loop ends.
    i += n == 0 ? 1 : n;
    if (invalid) {
      out += "\uFFFD";
      continue;
    }
    // Each continue goes on with the while loop, so the range test below does not see tab, newline
    // or carriage return. Those are written as references because an XML parser would otherwise
    // normalize them in attribute values.
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // The characters XML allows: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF]
    bool allowed = (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) {
      out += "\uFFFD";
      continue;
    }
    base::Utf8AppendRune(out, cp);
  }
  return out;
}

}  // namespace tolvane::signing::apple
