/*
 * Keeps contexts as a chain of states, each holding its parent alive, and answers questions by
 * walking from a state up to the root. Nothing is pushed down: a cancel function sets one atomic
 * flag, and descendants see it the next time they ask.
 */
#include "base/context.h"

namespace tolvane::base {

Context Context::Background() { return Context(); }

Context Context::child() const {
  Context c;
  c.s_->parent = s_;
  return c;
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  Context c = parent.child();
  auto flag = std::make_shared<std::atomic<int>>(0);
  c.s_->cancelled = flag;
  // The closure shares ownership of the flag, so it may run repeatedly or after the contexts are
  // gone.
  return {c, [flag] { flag->store(1); }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Time deadline) {
  auto [c, cancel] = WithCancel(parent);
  c.s_->deadline = deadline;
  return {c, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Now() + d);
}

std::optional<Error> Context::Err() const {
  std::optional<Time> dl;
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // A cancelled ancestor returns at once and so wins over an expired deadline; deadlines are
    // compared with the clock only after the whole walk.
    if (s->cancelled && s->cancelled->load()) return ErrCanceled;
    if (s->deadline && (!dl || *s->deadline < *dl)) dl = s->deadline;
  }
  if (dl && Now() >= *dl) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Time> Context::Deadline() const {
  std::optional<Time> dl;
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // Keeps the earliest: a child at 150 under a parent at 100 ends at 100.
    if (s->deadline && (!dl || *s->deadline < *dl)) dl = s->deadline;
  }
  return dl;
}

}  // namespace tolvane::base
