/*
 * Builds error nodes and searches them. Each node is immutable and shared, so copying an Error
 * copies a pointer, and that pointer is also its identity.
 */
#include "base/error.h"

namespace tolvane::base {

std::vector<Error> ErrorDetail::Unwrap() const { return {}; }

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr})) {}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  // Message and causes are taken once, here, before detail is moved into the node; later reads do
  // not call the detail again.
  std::string msg = detail->Message();
  std::vector<Error> causes = detail->Unwrap();
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(causes), std::move(detail)}));
}

// Searches depth first by node address, not by text, so an equal message does not match.
bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

// The messages must be read before errs is moved. An empty list gives an empty message and no
// causes.
Error Join(std::vector<Error> errs) {
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) msg += '\n';
    msg += errs[i].Message();
  }
  return Error(std::move(msg), std::move(errs));
}

}  // namespace tolvane::base
