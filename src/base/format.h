// Sprintf and Errorf with the message placeholders of the system:
// %w (wrapped error), %v (plain value), %q (quoted text), %d, %s, %x, %X, %#x,
// %08X, %04X and %%. Type-safe: arguments are captured by type, and a verb that
// does not fit its argument, or a missing or extra argument, shows as a "%!"
// marker in the text instead of failing.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tolvane::base {

namespace fmtdetail {

// One argument, captured by kind. Texts and byte spans are borrowed for the
// duration of the Sprintf call only.
struct Arg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Bytes, Ptr };
  Kind kind;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;
  std::span<const uint8_t> bytes;
  std::string owned;  // text made from a String() member or ToString()
};

template <typename T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasToString = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::Kind::Err;
    a.err = &v;
  } else if constexpr (std::is_same_v<U, Failure>) {
    a.kind = Arg::Kind::Err;
    a.err = &v.error();
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<U> && HasToString<U>) {
    a.kind = Arg::Kind::Str;
    a.owned = ToString(v);
  } else if constexpr (std::is_enum_v<U>) {
    using B = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<B>) {
      a.kind = Arg::Kind::Int;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Arg::Kind::Uint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Arg::Kind::Str;
    a.str = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const U&, std::span<const uint8_t>>) {
    a.kind = Arg::Kind::Bytes;
    a.bytes = std::span<const uint8_t>(v);
  } else if constexpr (HasStringMember<U>) {
    a.kind = Arg::Kind::Str;
    a.owned = v.String();
  } else if constexpr (HasToString<U>) {
    a.kind = Arg::Kind::Str;
    a.owned = ToString(v);
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = Arg::Kind::Ptr;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else {
    static_assert(sizeof(U) == 0, "Sprintf: argument type has no text form");
  }
  return a;
}

std::string Format(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped);

}  // namespace fmtdetail

// Formats `format` with `args`.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  fmtdetail::Arg list[sizeof...(Args) + 1] = {fmtdetail::MakeArg(args)...};
  return fmtdetail::Format(format, std::span<fmtdetail::Arg>(list, sizeof...(Args)), nullptr);
}

// Formats an error message; every %w argument becomes a cause of the new error, so
// Is and As see through it.
template <typename... Args>
Failure Errorf(std::string_view format, const Args&... args) {
  fmtdetail::Arg list[sizeof...(Args) + 1] = {fmtdetail::MakeArg(args)...};
  std::vector<Error> wrapped;
  std::string msg = fmtdetail::Format(format, std::span<fmtdetail::Arg>(list, sizeof...(Args)), &wrapped);
  return Failure(Error(std::move(msg), std::move(wrapped)));
}

// Errorf whose error also Is `kind`: a text that stays as it is, with the class
// (a sentinel such as ErrUnsupported) that callers and exit codes go by.
template <typename... Args>
Failure ErrorfIs(const Error& kind, std::string_view format, const Args&... args) {
  fmtdetail::Arg list[sizeof...(Args) + 1] = {fmtdetail::MakeArg(args)...};
  std::vector<Error> wrapped;
  std::string msg = fmtdetail::Format(format, std::span<fmtdetail::Arg>(list, sizeof...(Args)), &wrapped);
  wrapped.push_back(kind);
  return Failure(Error(std::move(msg), std::move(wrapped)));
}

// The text of %q: `s` in double quotes, with \a \b \f \n \r \t \v \" \\ escaped,
// bytes that are not valid UTF-8 as \xNN and non-printable code points as \uNNNN
// or \UNNNNNNNN. Printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace tolvane::base
