// The one error model of the system: immutable error values with a message and a
// cause chain, sentinel values compared by identity, typed details found with As,
// and Result<T>/Status over std::expected.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::base {

class Error;

// A typed error. Derive from it, give Message() and, when it wraps, Unwrap();
// wrap it into an Error with Error::From.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  virtual std::vector<Error> Unwrap() const;
};

// An immutable, cheaply copied error value. Two errors are the same error (for Is)
// only when one was copied from the other: sentinels are compared by identity.
class Error {
 public:
  // A new error with this text and no cause.
  explicit Error(std::string message);
  // An error whose text is `message` and whose causes are `causes` (as %w or Join make).
  Error(std::string message, std::vector<Error> causes);

  template <typename D>
  static Error From(D detail) {
    return FromDetail(std::make_shared<const D>(std::move(detail)));
  }
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail);

  const std::string& Message() const { return node_->message; }
  // The text, as fmt and streams show it.
  const std::string& what() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }
  const ErrorDetail* Detail() const { return node_->detail.get(); }

  // True when this error or any error it wraps (through every branch of a join)
  // is `target`.
  bool Is(const Error& target) const;

  // The first detail of type D in the chain (depth first), or null.
  template <typename D>
  const D* As() const {
    if (auto* d = dynamic_cast<const D*>(Detail())) return d;
    for (const Error& c : Causes()) {
      if (auto* d = c.As<D>()) return d;
    }
    return nullptr;
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// What the program cannot do here (an algorithm, a layout, a platform), as
// opposed to input that is wrong.
inline const Error ErrUnsupported("unsupported");

// What Errorf and Fail return: usable as an Error and returnable from any function
// that returns Result<T> or Status (`return base::Errorf("load keyring: %w", err);`).
class Failure : public std::unexpected<Error> {
 public:
  explicit Failure(Error e) : std::unexpected<Error>(std::move(e)) {}
  operator Error() const { return error(); }  // NOLINT: implicit on purpose
  const std::string& Message() const { return error().Message(); }
  bool Is(const Error& target) const { return error().Is(target); }
};

// A value or the error that prevented it. A class rather than an alias, so that
// the compiler refuses a dropped result: [[nodiscard]] on std::expected itself is
// not honoured by every compiler.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit on purpose
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
  // Always the error, even for a T that could be built from a Failure.
  Result(const Failure& f) : Base(std::unexpect, f.error()) {}       // NOLINT: implicit on purpose
  Result(Failure&& f) : Base(std::unexpect, std::move(f).error()) {}  // NOLINT: implicit on purpose
};

// Success or the error that prevented it.
using Status = Result<void>;

inline Failure Fail(Error e) { return Failure(std::move(e)); }
// A new error with this text, ready to return.
inline Failure Fail(std::string message) { return Failure(Error(std::move(message))); }

// Joins errors: the message is their messages joined by "\n"; Is and As see every one.
Error Join(std::vector<Error> errs);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <typename D>
const D* As(const Error& err) {
  return err.As<D>();
}

// Status helpers for results: true when `r` failed with an error that Is `target`.
template <typename T>
bool IsErr(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().Is(target);
}

}  // namespace tolvane::base
