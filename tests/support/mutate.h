// Deterministic damage for robustness tests of the readers of outside input:
// every mutation comes from a fixed seed, so a failing case can be replayed and
// kept as a regression case. TOLVANE_ROBUSTNESS_ITERATIONS raises the count of
// random mutations (a sanitizer run asks for more than the default).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/encoding.h"

namespace tolvane::testing {

// The number of random mutations per seed input: TOLVANE_ROBUSTNESS_ITERATIONS
// when set to a positive number, else `dflt`.
inline int RobustnessIterations(int dflt) {
  const char* v = std::getenv("TOLVANE_ROBUSTNESS_ITERATIONS");
  if (v == nullptr || *v == '\0') return dflt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n <= 0 || n > 100000000) return dflt;
  return static_cast<int>(n);
}

// One damaged input and what was done to it.
struct Mutation {
  base::Bytes data;
  std::string what;  // "flip 0x10 at 37", "truncate 120", ...
  // Set for damage that leaves the length alone and changes bytes only inside
  // [first, last]; a test can then tell whether signed bytes were hit.
  bool inPlace = false;
  size_t first = 0, last = 0;
};

// Where the length octets of each DER-looking element sit, found by a tolerant
// walk (BER indefinite lengths end the walk of their element).
struct LengthField {
  size_t offset = 0;  // of the first length octet
  size_t octets = 0;  // how many length octets there are
};

inline void collectLengths(base::ByteSpan in, size_t base, int depth, std::vector<LengthField>& out) {
  size_t pos = 0;
  while (pos + 2 <= in.size() && depth < 64 && out.size() < 4096) {
    uint8_t tag = in[pos];
    if ((tag & 0x1F) == 0x1F) return;
    uint8_t l0 = in[pos + 1];
    size_t len = 0, octets = 1;
    if (l0 < 0x80) {
      len = l0;
    } else {
      size_t n = l0 & 0x7F;
      if (n == 0 || n > 4 || pos + 2 + n > in.size()) return;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos + 2 + i];
      octets = 1 + n;
    }
    size_t hdr = 1 + octets;
    if (len > in.size() - pos - hdr) return;
    out.push_back({base + pos + 1, octets});
    if (tag & 0x20) collectLengths(in.subspan(pos + hdr, len), base + pos + hdr, depth + 1, out);
    pos += hdr + len;
  }
}

inline std::vector<LengthField> DERLengthFields(base::ByteSpan in) {
  std::vector<LengthField> out;
  collectLengths(in, 0, 0, out);
  return out;
}

// Random damage of one kind at a time, drawn from a fixed seed.
class Mutator {
 public:
  // `der` turns on the length-field damage for DER-shaped input; `words` the
  // 32-bit little-endian field damage for binary headers (PE).
  Mutator(base::ByteSpan seed, uint64_t rngSeed, bool der = true, bool words = false)
      : seed_(seed.begin(), seed.end()), rng_(rngSeed), der_(der), words_(words) {
    if (der_) lengths_ = DERLengthFields(seed_);
  }

  Mutation Next() {
    Mutation m;
    m.data = seed_;
    if (seed_.empty()) {
      m.data = randomBytes(pick(64));
      m.what = "random";
      return m;
    }
    for (;;) {
      switch (pick(9)) {
        case 0: {  // one bit
          size_t at = pick(seed_.size());
          uint8_t bit = static_cast<uint8_t>(1u << pick(8));
          m.data[at] ^= bit;
          return inPlace(std::move(m), at, at, "flip bit " + std::to_string(bit) + " at " + std::to_string(at));
        }
        case 1: {  // one byte to 00, ff or 80
          size_t at = pick(seed_.size());
          static constexpr uint8_t kValues[] = {0x00, 0xFF, 0x80, 0x7F};
          uint8_t v = kValues[pick(4)];
          m.data[at] = v;
          return inPlace(std::move(m), at, at, "set " + base::HexEncode(base::Bytes{v}) + " at " + std::to_string(at));
        }
        case 2: {  // a few random bytes
          size_t at = pick(seed_.size());
          size_t n = std::min(seed_.size() - at, 1 + pick(8));
          for (size_t i = 0; i < n; ++i) m.data[at + i] = static_cast<uint8_t>(rng_());
          return inPlace(std::move(m), at, at + n - 1, "randomize " + std::to_string(n) + " at " + std::to_string(at));
        }
        case 3: {  // truncation
          size_t at = pick(seed_.size());
          m.data.resize(at);
          m.what = "truncate " + std::to_string(at);
          return m;
        }
        case 4: {  // a slice duplicated somewhere
          size_t from = pick(seed_.size());
          size_t n = std::min(seed_.size() - from, 1 + pick(64));
          size_t to = pick(seed_.size() + 1);
          base::Bytes slice(seed_.begin() + from, seed_.begin() + from + n);
          m.data.insert(m.data.begin() + to, slice.begin(), slice.end());
          m.what = "duplicate " + std::to_string(n) + " from " + std::to_string(from) + " to " + std::to_string(to);
          return m;
        }
        case 5: {  // random bytes inserted
          size_t to = pick(seed_.size() + 1);
          base::Bytes ins = randomBytes(1 + pick(16));
          m.data.insert(m.data.begin() + to, ins.begin(), ins.end());
          m.what = "insert " + std::to_string(ins.size()) + " at " + std::to_string(to);
          return m;
        }
        case 6: {  // a slice removed
          size_t from = pick(seed_.size());
          size_t n = std::min(seed_.size() - from, 1 + pick(32));
          m.data.erase(m.data.begin() + from, m.data.begin() + from + n);
          m.what = "remove " + std::to_string(n) + " at " + std::to_string(from);
          return m;
        }
        case 7: {  // a DER length made huge, or off by a little
          if (!der_ || lengths_.empty()) continue;
          const LengthField& f = lengths_[pick(lengths_.size())];
          base::Bytes repl;
          switch (pick(6)) {
            case 0: repl = {0x84, 0xFF, 0xFF, 0xFF, 0xFF}; break;
            case 1: repl = {0x84, 0x7F, 0xFF, 0xFF, 0xFF}; break;
            case 2: repl = {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; break;
            case 3: repl = {0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}; break;
            case 4: repl = {0x80}; break;  // indefinite
            default: {
              // The last length octet one more or one less.
              repl.assign(m.data.begin() + f.offset, m.data.begin() + f.offset + f.octets);
              repl.back() = static_cast<uint8_t>(repl.back() + (pick(2) ? 1 : -1));
              break;
            }
          }
          m.data.erase(m.data.begin() + f.offset, m.data.begin() + f.offset + f.octets);
          m.data.insert(m.data.begin() + f.offset, repl.begin(), repl.end());
          std::string what = "length " + base::HexEncode(repl) + " at " + std::to_string(f.offset);
          if (repl.size() == f.octets) return inPlace(std::move(m), f.offset, f.offset + f.octets - 1, what);
          m.what = std::move(what);
          return m;
        }
        case 8: {  // a 32-bit field made huge
          if (!words_ || seed_.size() < 4) continue;
          size_t at = pick(seed_.size() / 4) * 4;
          static constexpr uint32_t kWords[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0x00010000};
          uint32_t w = kWords[pick(5)];
          for (int i = 0; i < 4; ++i) m.data[at + i] = static_cast<uint8_t>(w >> (8 * i));
          return inPlace(std::move(m), at, at + 3, "word " + std::to_string(w) + " at " + std::to_string(at));
        }
      }
    }
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  base::Bytes randomBytes(size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  static Mutation inPlace(Mutation m, size_t first, size_t last, std::string what) {
    m.inPlace = true;
    m.first = first;
    m.last = last;
    m.what = std::move(what);
    return m;
  }

  base::Bytes seed_;
  std::mt19937_64 rng_;
  bool der_, words_;
  std::vector<LengthField> lengths_;
};

// Whether `m` changed any byte of `seed` in [from, to) and nothing else.
inline bool ChangedWithin(const Mutation& m, base::ByteSpan seed, size_t from, size_t to) {
  if (!m.inPlace || m.data.size() != seed.size()) return false;
  bool changed = false;
  for (size_t i = 0; i < seed.size(); ++i) {
    if (m.data[i] == seed[i]) continue;
    if (i < from || i >= to) return false;
    changed = true;
  }
  return changed;
}

// Whether `m` changed at least one byte of `seed` in [from, to), in place.
inline bool ChangedSome(const Mutation& m, base::ByteSpan seed, size_t from, size_t to) {
  if (!m.inPlace || m.data.size() != seed.size()) return false;
  for (size_t i = from; i < to && i < seed.size(); ++i) {
    if (m.data[i] != seed[i]) return true;
  }
  return false;
}

// A span of a seed by offsets: [from, to).
struct ByteRange {
  size_t from = 0, to = 0;
};

// Where `part`, a span into `whole`, lies in it.
inline ByteRange RangeOf(base::ByteSpan part, base::ByteSpan whole) {
  size_t at = static_cast<size_t>(part.data() - whole.data());
  return {at, at + part.size()};
}

// Whether `m` changed, in place, a byte inside any of `ranges`.
inline bool ChangedAny(const Mutation& m, base::ByteSpan seed, const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    if (ChangedSome(m, seed, r.from, r.to)) return true;
  }
  return false;
}

// Runs `fn` over the seed cut at every `step`th length (and at the lengths
// just below the whole), then over `iterations` random mutations. An exception
// escaping `fn` fails the test naming the damage.
inline void ForEachMutation(base::ByteSpan seed, uint64_t rngSeed, int iterations,
                            const std::function<void(const Mutation&)>& fn, bool der = true, bool words = false,
                            size_t step = 0) {
  auto run = [&](const Mutation& m) {
    try {
      fn(m);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception after " << m.what << ": " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception after " << m.what;
    }
  };
  if (step == 0) step = std::max<size_t>(1, seed.size() / 64);
  for (size_t cut = 0; cut < seed.size(); cut += step) {
    Mutation m;
    m.data.assign(seed.begin(), seed.begin() + cut);
    m.what = "truncate " + std::to_string(cut);
    run(m);
  }
  for (size_t back = 1; back <= 3 && back <= seed.size(); ++back) {
    Mutation m;
    m.data.assign(seed.begin(), seed.end() - back);
    m.what = "truncate " + std::to_string(seed.size() - back);
    run(m);
  }
  Mutator mut(seed, rngSeed, der, words);
  for (int i = 0; i < iterations; ++i) run(mut.Next());
}

}  // namespace tolvane::testing
