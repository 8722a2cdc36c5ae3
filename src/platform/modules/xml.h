// The XML readers: documents read as a tree with their canonical form, in
// libtolvane-xml.so (over libxml2), and a document's tokens, in
// libtolvane-xmltokens.so (over expat), which spares a property list ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

struct tolvane_xml_v1;

namespace tolvane::platform::xml {

// A node of a Document, valid while the document lives; null is none.
using Node = const void*;

enum class C14N { V1_0, Exclusive1_0, V1_1 };

class Document {
 public:
  // A document without network access or entity expansion. A document that
  // does not parse fails with the parser's text ("" when it gave none); a
  // reader that cannot be loaded with an error that Is base::ErrModuleUnavailable.
  static base::Result<Document> Parse(base::ByteSpan data);

  Document(Document&& o) noexcept : t_(o.t_), doc_(o.doc_) { o.doc_ = nullptr; }
  Document& operator=(Document&&) = delete;
  Document(const Document&) = delete;
  ~Document();

  bool HasDTD() const;
  Node Root() const;
  Node FirstChild(Node n) const;
  Node Next(Node n) const;
  bool IsElement(Node n) const;
  std::string_view Name(Node n) const;       // local name
  std::string_view Namespace(Node n) const;  // its namespace's URI, or ""
  std::optional<std::string> Attribute(Node n, const char* name) const;  // without namespace
  std::string Content(Node n) const;
  // The canonical form of the subtree at `apex`, or of the whole document when null.
  base::Result<base::Bytes> Canonicalize(Node apex, C14N mode, bool comments) const;

 private:
  Document(const tolvane_xml_v1* t, void* doc) : t_(t), doc_(doc) {}
  const tolvane_xml_v1* t_;
  void* doc_;
};

// Loads the tree reader now.
base::Status Ready();

// What Tokenize hands on, in document order.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void Start(std::string_view name) = 0;  // the element's name as written (with its prefix)
  virtual void End() = 0;
  virtual void Chars(std::string_view text) = 0;  // a run may come in pieces
};

// A syntax error: where and what, in the tokenizer's words.
struct SyntaxError {
  unsigned long Line = 0;
  std::string Message;
};

// Tokenizes `data` without external entities. Fails when the tokenizer cannot
// be loaded (the error Is ErrModuleUnavailable) or runs out of memory; a syntax
// error comes after the tokens before it.
base::Result<std::optional<SyntaxError>> Tokenize(base::ByteSpan data, TokenSink& sink);

}  // namespace tolvane::platform::xml
