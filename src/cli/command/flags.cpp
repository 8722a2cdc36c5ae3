/*
 * Holds the typed values behind command-line flags, the registration and lookup of flags, and the
 * rules for positional argument counts. A registration call wraps the caller's variable in a value
 * object, which writes any given default into it at once, and then stores a flag that owns the
 * object. Later, Set turns command-line text into the same variable, so callers read their own
 * variables and not the flag. The variables must therefore outlive the flag set. Argument rules
 * are closures that report a wrong count as a usage error.
 */
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "cli/command/command.h"

namespace tolvane::cli::command {

namespace {

class boolValue : public Value {
 public:
  // Writes the default right away, so the variable is defined even if the flag is never given.
  boolValue(bool* t, bool def) : t_(t) { *t_ = def; }
  // Matches the listed spellings exactly, so "yes", "tRUE" and an empty text fail. A failure
  // leaves the variable as it was.
  base::Status Set(std::string_view text) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (auto v : kTrue) {
      if (text == v) return *t_ = true, base::Status{};
    }
    for (auto v : kFalse) {
      if (text == v) return *t_ = false, base::Status{};
    }
    return base::Fail(std::string("not a boolean (true or false)"));
  }
  std::string String() const override { return *t_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  bool* t_;
};

class stringValue : public Value {
 public:
  stringValue(std::string* t, std::string def) : t_(t) { *t_ = std::move(def); }
  base::Status Set(std::string_view text) override {
    *t_ = std::string(text);
    return {};
  }
  std::string String() const override { return *t_; }
  std::string_view Type() const override { return "string"; }

 private:
  std::string* t_;
};

class secretValue : public Value {
 public:
  // A secret takes no default: registering the flag empties whatever the target held.
  explicit secretValue(base::SecretString* t) : t_(t) { t_->clear(); }
  base::Status Set(std::string_view text) override {
    // Hands the text straight to the secret string, without a plain std::string in between.
    t_->assign(text);
    return {};
  }
  // Never the secret: nothing that lists flag values may copy it.
  std::string String() const override { return ""; }
  std::string_view Type() const override { return "string"; }

 private:
  base::SecretString* t_;
};

class intValue : public Value {
 public:
  intValue(int64_t* t, int64_t def) : t_(t) { *t_ = def; }
  base::Status Set(std::string_view text) override {
    int64_t v = 0;
    // Parses into a local so that a failure leaves the target alone. The whole text must be used
    // up: "-7" passes, "7x" stops at the x and fails, and a leading "+" or a number beyond 64 bits
    // is refused.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
      return base::Fail(std::string("not an integer"));
    }
    *t_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(*t_); }
  std::string_view Type() const override { return "int"; }

 private:
  int64_t* t_;
};

class stringSliceValue : public Value {
 public:
  // Leaves the target untouched, so what the caller put in it serves as the default.
  explicit stringSliceValue(std::vector<std::string>* t) : t_(t) {}
  // Each use adds its comma-separated values; the first replaces the default.
  base::Status Set(std::string_view text) override {
    // With {x} as the default, "a,b" gives {a, b} and a later "c" gives {a, b, c}. The mark is not
    // reset, so parsing again with the same flag keeps appending.
    if (!changed_) t_->clear();
    changed_ = true;
    for (auto& part : base::Split(text, ",")) t_->push_back(part);
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < t_->size(); ++i) out += (i ? "," : "") + (*t_)[i];
    return out + "]";
  }
  std::string_view Type() const override { return "strings"; }

 private:
  std::vector<std::string>* t_;
  bool changed_ = false;
};

}  // namespace

// Keeps the UsageError type inside the general error, so callers can tell wrong usage from other
// failures with As<UsageError>().
base::Error NewUsageError(std::string text) {
  UsageError e;
  e.Text = std::move(text);
  return base::Error::From(std::move(e));
}

// Names are not checked for duplicates; lookups return the flag added first. The returned
// reference stays valid as more flags are added, because the list holds pointers to them.
Flag& FlagSet::Var(std::unique_ptr<Value> val, std::string name, char shorthand, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Shorthand = shorthand;
  f->Usage = std::move(usage);
  // Must come before val is moved away. It is also the moment when the variable still holds its
  // default; String() later shows the current value.
  f->DefValue = val->String();
  f->Val = std::move(val);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool* target, bool def, std::string usage) {
  return Var(std::make_unique<boolValue>(target, def), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::String(std::string name, char shorthand, std::string* target, std::string def, std::string usage) {
  return Var(std::make_unique<stringValue>(target, std::move(def)), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::Secret(std::string name, char shorthand, base::SecretString* target, std::string usage) {
  return Var(std::make_unique<secretValue>(target), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::Int(std::string name, char shorthand, int64_t* target, int64_t def, std::string usage) {
  return Var(std::make_unique<intValue>(target, def), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string>* target, std::string usage) {
  return Var(std::make_unique<stringSliceValue>(target), std::move(name), shorthand, std::move(usage));
}

// Takes the name without dashes and needs an exact match; null means there is no such flag.
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) {
  // Zero marks a flag without a shorthand, so searching for it would return the first such flag.
  if (c == 0) return nullptr;
  for (auto& f : flags_) {
    if (f->Shorthand == c) return f.get();
  }
  return nullptr;
}

ArgsFunc NoArgs() {
  return [](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (!args.empty()) return base::Fail(NewUsageError(base::Sprintf("accepts 0 arg(s), received %d", args.size())));
    return {};
  };
}

// The count is captured by value, so the rule can be kept after this call returns.
ArgsFunc ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() != n) {
      return base::Fail(NewUsageError(base::Sprintf("accepts %d arg(s), received %d", n, args.size())));
    }
    return {};
  };
}

ArgsFunc MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() > n) {
      return base::Fail(NewUsageError(base::Sprintf("accepts at most %d arg(s), received %d", n, args.size())));
    }
    return {};
  };
}

ArgsFunc MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < n) {
      return base::Fail(NewUsageError(base::Sprintf("requires at least %d arg(s), only received %d", n, args.size())));
    }
    return {};
  };
}

// Both ends are allowed: with 1 and 2, three words fail. If min is larger than max, no count
// passes.
ArgsFunc RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < min || args.size() > max) {
      return base::Fail(
          NewUsageError(base::Sprintf("accepts between %d and %d arg(s), received %d", min, max, args.size())));
    }
    return {};
  };
}

}  // namespace tolvane::cli::command
