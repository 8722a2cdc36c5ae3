// Directory names: UTF-16LE to text and back, and the directory's name order.

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/utf8.h"
#include "signing/msi/cfb/cfb.h"

namespace tolvane::signing::msi::cfb {

namespace {

struct UpperPair {
  char16_t from, to;
};

// Generated from UnicodeData.txt, not the C library's locale tables, so the order
// is the same on every machine.
constexpr UpperPair kUpper[] = {
#include "signing/msi/cfb/upper_table.inc"
};

static_assert(std::is_sorted(std::begin(kUpper), std::end(kUpper),
                             [](const UpperPair& a, const UpperPair& b) { return a.from < b.from; }));

char16_t unitAt(base::ByteSpan b, size_t i) {
  return static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

}  // namespace

char16_t upperUnit(char16_t u) {
  auto it = std::lower_bound(std::begin(kUpper), std::end(kUpper), u,
                             [](const UpperPair& p, char16_t v) { return p.from < v; });
  if (it != std::end(kUpper) && it->from == u) return it->to;
  return u;
}

std::string utf16LEToString(base::ByteSpan b) {
  if (b.size() < 2) return "";
  size_t units = b.size() / 2;
  while (units > 0 && unitAt(b, units - 1) == 0) --units;
  std::u16string s;
  s.reserve(units);
  for (size_t i = 0; i < units; ++i) s.push_back(unitAt(b, i));
  return base::Utf16ToUtf8(s);
}

base::Bytes stringToUTF16LE(std::string_view s) {
  base::Bytes out = base::Utf8ToUtf16LE(s);
  out.push_back(0);
  out.push_back(0);
  return out;
}

int compareNames(base::ByteSpan a, base::ByteSpan b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    char16_t ua = upperUnit(unitAt(a, i / 2)), ub = upperUnit(unitAt(b, i / 2));
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  // An odd last byte (a damaged name) still orders.
  if (a.size() % 2 == 1 && a.back() != b.back()) return a.back() < b.back() ? -1 : 1;
  return 0;
}

}  // namespace tolvane::signing::msi::cfb
