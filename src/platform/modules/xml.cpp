/*
 * Turns C function tables, loaded from two separate modules, into C++ values and errors. A
 * Document pairs the tree module's table with one parsed document; its methods forward to that
 * table, and text the module allocated is copied and handed back to be freed. Tokenize keeps
 * nothing between calls: it loads the token module's table, passes the caller's sink through C
 * callbacks and turns the return code into a failure, a syntax error or success.
 */
#include "platform/modules/xml.h"

#include "base/module.h"
#include "platform/modules/abi.h"

namespace tolvane::platform::xml {

namespace {

base::Result<const tolvane_xml_v1*> table() { return base::LoadModuleTable<tolvane_xml_v1>(base::Module::XML); }

// Copies first, then frees through the module's own free_text, because the text came from the
// module's allocator. Null becomes nullopt, so an absent attribute stays distinct from an empty
// one.
std::optional<std::string> taken(const tolvane_xml_v1* t, char* text) {
  if (!text) return std::nullopt;
  std::string out(text);
  t->free_text(text);
  return out;
}

}  // namespace

base::Status Ready() {
  if (auto t = table(); !t) return base::Fail(t.error());
  return {};
}

base::Result<Document> Document::Parse(base::ByteSpan data) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  void* doc = (*t)->parse(reinterpret_cast<const char*>(data.data()), data.size(), err, sizeof err);
  if (!doc) return base::Fail(std::string(err));
  return Document(*t, doc);
}

Document::~Document() {
  if (doc_) t_->free_doc(doc_);
}

bool Document::HasDTD() const { return t_->has_dtd(doc_) != 0; }
Node Document::Root() const { return t_->root(doc_); }
Node Document::FirstChild(Node n) const { return t_->first_child(n); }
Node Document::Next(Node n) const { return t_->next(n); }
bool Document::IsElement(Node n) const { return t_->is_element(n) != 0; }
std::string_view Document::Name(Node n) const { return t_->name(n); }
std::string_view Document::Namespace(Node n) const { return t_->namespace_uri(n); }

std::optional<std::string> Document::Attribute(Node n, const char* name) const {
  return taken(t_, t_->attribute(n, name));
}

std::string Document::Content(Node n) const { return taken(t_, t_->content(n)).value_or(""); }

base::Result<base::Bytes> Document::Canonicalize(Node apex, C14N mode, bool comments) const {
  int m = mode == C14N::V1_0 ? TOLVANE_C14N_1_0 : mode == C14N::Exclusive1_0 ? TOLVANE_C14N_EXCLUSIVE_1_0 : TOLVANE_C14N_1_1;
  char* out = nullptr;
  long n = t_->canonicalize(doc_, apex, m, comments ? 1 : 0, &out);
  // On a negative length the module leaves `out` null, so there is nothing to free on this path.
  if (n < 0) return base::Fail(std::string("canonical XML failed"));
  base::Bytes bytes(reinterpret_cast<const uint8_t*>(out), reinterpret_cast<const uint8_t*>(out) + n);
  t_->free_text(out);
  return bytes;
}

base::Result<std::optional<SyntaxError>> Tokenize(base::ByteSpan data, TokenSink& sink) {
  auto t = base::LoadModuleTable<tolvane_xmltokens_v1>(base::Module::XMLTokens);
  if (!t) return base::Fail(t.error());
  // Without captures these lambdas convert to plain C function pointers; the sink travels as the
  // user pointer `u` instead.
  auto start = [](void* u, const char* name) { static_cast<TokenSink*>(u)->Start(name); };
  auto end = [](void* u) { static_cast<TokenSink*>(u)->End(); };
  auto chars = [](void* u, const char* s, size_t n) { static_cast<TokenSink*>(u)->Chars(std::string_view(s, n)); };
  unsigned long line = 0;
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  int rc = (*t)->tokenize(reinterpret_cast<const char*>(data.data()), data.size(), &sink, start, end, chars, &line, err,
                          sizeof err);
  if (rc < 0) return base::Fail(std::string(err));
  // `line` is still 0 here when the input was refused for its size, before any parsing.
  if (rc > 0) return SyntaxError{line, err};
  return std::nullopt;
}

}  // namespace tolvane::platform::xml
