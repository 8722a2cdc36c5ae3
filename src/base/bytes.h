// Byte strings: Bytes for plain data, SecretBytes for key material and
// SecretString for secret texts, which must not outlive their use (cleansed
// when destroyed or cleared).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Overwrites `n` bytes at `p` in a way the compiler cannot drop.
void Cleanse(void* p, size_t n);

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteSpan b) { return std::string(b.begin(), b.end()); }
inline ByteSpan AsBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteSpan b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Key material. Moves leave the source empty; copies are explicit.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteSpan b) : b_(b.begin(), b.end()) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  SecretBytes Clone() const { return SecretBytes(ByteSpan(b_)); }
  void clear() {
    if (!b_.empty()) Cleanse(b_.data(), b_.size());
    b_.clear();
  }
  // Grows or shrinks; a shrink cleanses the dropped tail first.
  void resize(size_t n) {
    if (n < b_.size()) Cleanse(b_.data() + n, b_.size() - n);
    if (n > b_.capacity()) {
      std::vector<uint8_t> nb(n);
      std::copy(b_.begin(), b_.end(), nb.begin());
      clear();
      b_ = std::move(nb);
    } else {
      b_.resize(n);
    }
  }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  ByteSpan span() const { return ByteSpan(b_); }
  std::span<uint8_t> mutable_span() { return std::span<uint8_t>(b_); }
  std::string_view view() const { return AsText(b_); }
  operator ByteSpan() const { return span(); }  // NOLINT

 private:
  std::vector<uint8_t> b_;
};

// A secret text (a password, an access or refresh token, a PEM key) that
// cleanses its storage whenever the text is replaced, cleared, moved away or
// destroyed. Reads do not copy. Moves leave the source empty and wiped; copies
// are explicit.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) { assign(s); }
  SecretString(SecretString&& o) noexcept { take(o); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  SecretString& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { clear(); }

  SecretString Clone() const { return SecretString(view()); }
  // The old text is cleansed first; the new one gets a buffer of its own size,
  // so no reallocation leaves a copy behind.
  void assign(std::string_view s) {
    clear();
    if (s.size() > s_.capacity()) {
      std::string().swap(s_);
      s_.reserve(s.size());
    }
    s_.assign(s.data(), s.size());
  }
  void clear() {
    Cleanse(s_.data(), s_.capacity());
    s_.clear();
  }
  // The text for in-place editing (a form's input field), with room for `room`
  // bytes so that edits within it never reallocate.
  std::string& editable(size_t room = 1024) {
    if (s_.capacity() < room) {
      std::string bigger;
      bigger.reserve(room);
      bigger.assign(s_);
      clear();
      s_.swap(bigger);
    }
    return s_;
  }

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  // Takes the text of `o` and wipes what a short text leaves in its buffer.
  void take(SecretString& o) noexcept {
    s_ = std::move(o.s_);
    o.clear();
  }
  std::string s_;
};

}  // namespace tolvane::base
