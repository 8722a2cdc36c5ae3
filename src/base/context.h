// The request context: cancellation shared by a parent and its children, an
// optional deadline, and typed values (the keyring layer keeps its CallerInfo here).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace tolvane::base {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context {
 public:
  // A context that is never cancelled and carries nothing.
  static Context Background();

  // A child that is cancelled when `cancel` runs or when the parent is.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration d);

  // A child that carries `value`, found by Value<T>() here and in descendants.
  template <typename T>
  static Context WithValue(const Context& parent, T value) {
    Context c = parent.child();
    c.s_->valueType = std::type_index(typeid(T));
    c.s_->value = std::move(value);
    return c;
  }

  // The nearest value of type T, or null.
  template <typename T>
  const T* Value() const {
    for (const State* s = s_.get(); s; s = s->parent.get()) {
      if (s->valueType && *s->valueType == std::type_index(typeid(T))) return std::any_cast<T>(&s->value);
    }
    return nullptr;
  }

  // Null while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Time> Deadline() const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::shared_ptr<std::atomic<int>> cancelled;  // 0 live, 1 cancelled; shared with the cancel func
    std::optional<Time> deadline;
    std::optional<std::type_index> valueType;
    std::any value;
  };
  Context() : s_(std::make_shared<State>()) {}
  Context child() const;
  std::shared_ptr<State> s_;
};

}  // namespace tolvane::base
