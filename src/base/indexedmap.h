// The object type of base::Json: members in insertion order, as the encoder
// writes them, with a hash index of positions beside the vector once an object has more
// than a few members, so that reading an object of n members costs O(n), not
// O(n^2) as a plain ordered vector searched on each insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::base {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedMap(const Allocator& alloc) : Container{alloc} {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    for (; first != last; ++first) emplace(first->first, T(first->second));
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    for (const value_type& v : init) emplace(v.first, T(v.second));
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(t));
    if (indexed_) {
      addToIndex(this->size() - 1);
    } else {
      maybeIndex();
    }
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(K&& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(K&& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  size_type count(K&& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  template <class K>
  iterator find(const K& key) {
    return this->begin() + static_cast<std::ptrdiff_t>(position(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return this->begin() + static_cast<std::ptrdiff_t>(position(key));
  }

  template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }

  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    // Members are pairs with a const key, which cannot be assigned: rebuild
    // the tail in place, as an ordered vector map does.
    const auto elements_affected = std::distance(first, last);
    const auto offset = std::distance(Container::begin(), first);
    for (auto it = first; std::next(it, elements_affected) != Container::end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, elements_affected))};
    }
    Container::resize(this->size() - static_cast<size_type>(elements_affected));
    dropIndex();
    return Container::begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, T(value.second)); }
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  void clear() noexcept {
    Container::clear();
    dropIndex();
  }

 private:
  // Below this many members a scan is as fast as a lookup.
  static constexpr size_type kIndexAbove = 8;

  static uint32_t hashOf(std::string_view k) noexcept {
    uint64_t h = std::hash<std::string_view>{}(k);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // Open addressing over positions in the vector: each slot holds the key's
  // hash (high half) and its position plus one (low half; 0 is empty), so a
  // probe rarely touches a key and growing the table never rehashes a string.
  template <class K>
  size_type position(const K& key) const {
    const std::string_view k(key);
    if (!indexed_ && this->size() > kIndexAbove) buildIndex();
    if (indexed_) {
      const uint32_t h = hashOf(k);
      const size_t mask = slots_.size() - 1;
      for (size_t i = h & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (slot == 0) return this->size();
        if (static_cast<uint32_t>(slot >> 32) == h) {
          const size_type at = static_cast<size_type>((slot & 0xffffffffu) - 1);
          if (std::string_view(Container::operator[](at).first) == k) return at;
        }
      }
    }
    for (size_type i = 0; i < this->size(); ++i) {
      if (std::string_view(Container::operator[](i).first) == k) return i;
    }
    return this->size();
  }

  void place(uint32_t h, size_type at) const {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (static_cast<uint64_t>(h) << 32) | static_cast<uint64_t>(at + 1);
  }

  void addToIndex(size_type at) const {
    if ((this->size() + 1) * 2 > slots_.size()) {
      std::vector<uint64_t> old = std::move(slots_);
      slots_.assign(old.size() * 2, 0);
      for (uint64_t slot : old) {
        if (slot != 0) place(static_cast<uint32_t>(slot >> 32), static_cast<size_type>((slot & 0xffffffffu) - 1));
      }
    }
    place(hashOf(Container::operator[](at).first), at);
  }

  void maybeIndex() const {
    if (this->size() > kIndexAbove) buildIndex();
  }
  void buildIndex() const {
    size_t n = 64;
    while (n < this->size() * 2 + 2) n *= 2;
    slots_.assign(n, 0);
    for (size_type i = 0; i < this->size(); ++i) place(hashOf(Container::operator[](i).first), i);
    indexed_ = true;
  }
  void dropIndex() {
    slots_.clear();
    indexed_ = false;
  }

  mutable std::vector<uint64_t> slots_;
  mutable bool indexed_ = false;
};

}  // namespace tolvane::base
