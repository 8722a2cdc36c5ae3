// The PDF object syntax reader and writer and the cross-reference loader that the
// signing update is built on. Values are immutable once made, so arrays,
// dictionaries and streams are shared between copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::signing::pdf {

// Arrays and dictionaries nested deeper than this are refused.
inline constexpr int kMaxNesting = 256;
// Cross-reference sections followed at most.
inline constexpr int kMaxSections = 4096;
// Bound of subsection and /Index numbers.
inline constexpr int64_t kMaxXrefNumber = int64_t{1} << 30;
// Bytes one stream may inflate to.
inline constexpr size_t kMaxInflated = size_t{1} << 28;

struct Value;
struct DictEntry;
using Array = std::vector<Value>;

// Entry order is the file's; duplicate keys are kept.
struct Dict {
  std::vector<DictEntry> entries;

  // The value of the first entry with this key, or null.
  const Value& get(std::string_view key) const;
  // A copy in which every entry with `key` holds `v`; appended when none does.
  Dict with(std::string_view key, Value v) const;
  // A copy without any entry whose key is in `keys`.
  Dict without(std::initializer_list<std::string_view> keys) const;
};

struct Ref {
  int64_t num = 0;
  int64_t gen = 0;
  bool operator==(const Ref&) const = default;
};
struct Number {
  std::string text;  // as it stood in the file
};
struct Name {
  std::string bytes;  // escapes decoded
};
struct String {
  std::string bytes;  // decoded
};
struct Stream {
  Dict dict;
  base::ByteSpan raw;  // a view into the parsed data, undecoded
};

struct Value {
  std::variant<std::monostate, bool, int64_t, Number, Name, String, std::shared_ptr<const Array>,
               std::shared_ptr<const Dict>, Ref, std::shared_ptr<const Stream>>
      v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(Number n) : v(std::move(n)) {}
  Value(Name n) : v(std::move(n)) {}
  Value(String s) : v(std::move(s)) {}
  Value(Array a) : v(std::make_shared<const Array>(std::move(a))) {}
  Value(Dict d) : v(std::make_shared<const Dict>(std::move(d))) {}
  Value(Ref r) : v(r) {}
  Value(Stream s) : v(std::make_shared<const Stream>(std::move(s))) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  const Array* array() const;
  const Dict* dict() const;
  const Ref* ref() const;
  const Stream* stream() const;
  const Name* name() const;
  const String* string() const;
  const Number* number() const;
  // The name's bytes equal `n`.
  bool isName(std::string_view n) const;
};

struct DictEntry {
  std::string key;
  Value val;
};

// The integer of a `number` whose text is one (within 64 bits).
std::optional<int64_t> asInt(const Value& v);
// A decimal integer text with an optional sign, within 64 bits.
std::optional<int64_t> parseInt(std::string_view s);

// Appends the value's PDF text (streams are never written).
void serialize(std::string& out, const Value& v);

// Reads object syntax from `data` at `pos`. Messages carry "pdf: offset %d: ".
class Parser {
 public:
  using LengthOf = std::function<base::Result<int64_t>(const Ref&)>;
  explicit Parser(base::ByteSpan data, size_t pos = 0, LengthOf lengthOf = nullptr)
      : data_(data), pos_(pos), lengthOf_(std::move(lengthOf)) {}

  void skipSpace();
  std::string_view token();
  base::Status expect(std::string_view keyword);
  base::Result<Value> object();
  struct Indirect {
    Ref ref;
    Value value;
  };
  // The header's reference is filled in also when the value fails to parse.
  base::Result<Indirect> indirect(Ref* header = nullptr);

  size_t pos() const { return pos_; }
  void setPos(size_t p) { pos_ = p; }
  base::ByteSpan data() const { return data_; }
  base::Error errorf(const std::string& msg) const;

 private:
  base::Result<Value> object(int depth);
  base::Result<Value> name();
  base::Result<Value> literalString();
  base::Result<Value> hexString();
  base::Result<Value> array(int depth);
  base::Result<Value> dict(int depth);
  base::Result<int64_t> streamLength(const Dict& d);

  base::ByteSpan data_;
  size_t pos_ = 0;
  LengthOf lengthOf_;
};

bool isWhite(uint8_t c);
bool isDelim(uint8_t c);

// The cross-reference entry of one object number.
struct XrefEntry {
  int kind = 0;  // 0 free, 1 at offset a (generation b), 2 in object stream a (index b)
  int64_t a = 0;
  int64_t b = 0;
};

struct ObjStm {
  base::Bytes data;
  int64_t first = 0;
  std::unordered_map<int64_t, int64_t> offsets;
};

// One loaded file. `data` must outlive it.
class Document {
 public:
  base::ByteSpan data;
  int64_t startxref = 0;
  Dict trailer;
  bool xrefIsStm = false;
  std::unordered_map<int64_t, XrefEntry> entries;
  int64_t maxNum = -1;
  // The offset of each cross-reference section of the /Prev chain, newest
  // first: one per revision (each incremental update adds one).
  std::vector<int64_t> sections;

  base::Result<Value> resolve(const Ref& r);
  base::Result<Value> deref(const Value& v);
  base::Result<int64_t> length(const Ref& r);
  base::Result<const ObjStm*> objStm(int64_t num);

  struct Section {
    std::map<int64_t, XrefEntry> entries;
    Dict trailer;
    bool isStream = false;
  };
  base::Result<Section> readSection(int64_t offset);
  base::Result<Section> readXrefStream(int64_t offset);

 private:
  std::unordered_map<int64_t, ObjStm> objStms_;
  std::set<int64_t> resolving_;
};

[[nodiscard]] base::Result<std::unique_ptr<Document>> loadDocument(base::ByteSpan data);

[[nodiscard]] base::Result<base::Bytes> decodeStream(const Stream& s);
[[nodiscard]] base::Result<base::Bytes> unpredictPNG(base::ByteSpan data, const Dict& parms);
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c);

}  // namespace tolvane::signing::pdf
