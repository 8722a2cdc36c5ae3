// Byte strings: Bytes for plain data, SecretBytes for key material that must not
// outlive its use (cleansed when destroyed or cleared).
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

}  // namespace tolvane::base
