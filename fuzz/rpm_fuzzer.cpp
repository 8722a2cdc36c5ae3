// The RPM header reader: a package parses with headers inside it, or fails;
// its tags, digests and a rebuild with two new signatures answer, and nothing
// sized from the input goes past the input's own length.
#include "fuzz.h"
#include "signing/rpm/rpm.h"

namespace tolvane::fuzz {

namespace rpm = signing::rpm;

std::vector<base::Bytes> Seeds() {
  base::Bytes out(96, 0x11);
  out[0] = 0xED, out[1] = 0xAB, out[2] = 0xEE, out[3] = 0xDB;
  // Each entry's third field counts values, not bytes: tag 273 holds two strings in 5 bytes, and
  // tag 1004 two values in 4. The explicit string_view lengths keep the NUL bytes, at which a bare
  // literal would end.
  std::vector<rpm::headerEntry> sig = {
      {268, 7, 12, base::Bytes(12, 0x89)},
      {269, 6, 1, base::ToBytes(std::string_view("abc\0", 4))},
      {273, 8, 2, base::ToBytes(std::string_view("x\0yz\0", 5))},
      {1000, 4, 1, base::Bytes{0, 0, 1, 0}},
      {1004, 3, 2, base::Bytes{0, 1, 0, 2}},
      {1008, 7, 64, base::Bytes(64, 0)},
  };
  base::Bytes sh = rpm::marshalHeader(sig, true);
  out.insert(out.end(), sh.begin(), sh.end());
  // Pads the signature header to a multiple of 8 before the next header follows. A 20-byte header
  // gets (8 - 4) % 8 = 4 zero bytes; the outer % 8 turns 8 into 0 for one that is already aligned.
  out.resize(out.size() + (8 - sh.size() % 8) % 8, 0);
  base::Bytes mh = rpm::marshalHeader({{1000, 6, 1, base::ToBytes(std::string_view("tiny\0", 5))}}, true);
  out.insert(out.end(), mh.begin(), mh.end());
  for (int i = 0; i < 200; ++i) out.push_back(uint8_t(i));
  return {out};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  auto r = fuzz::rpm::ParseReader(std::make_shared<const base::Bytes>(data, data + size));
  if (!r) return 0;
  fuzz::Check(r->SigHeader.Data.size() <= size, "a signature header store larger than the package");
  // An index entry takes 16 bytes in an RPM header, so a 160-byte input can hold at most 10.
  fuzz::Check(r->SigHeader.Entries.size() * 16 <= size, "more header entries than the package holds");
  (void)r->HasSignature();
  for (uint32_t tag : {267u, 268u, 1002u, 1005u}) {
    if (auto v = r->GetSignatureTag(tag)) fuzz::Check(v->size() <= r->SigHeader.Data.size(), "a tag past its store");
  }
  (void)r->CheckDigests();
  const base::Bytes sigA(300, 0x88), sigB(300, 0x89);
  size_t written = 0;
  // The sink only adds up lengths and reports success, so the rebuilt package is not stored here.
  auto st = r->RebuildWithSignatures(
      [&](base::ByteSpan b) {
        written += b.size();
        return base::Status{};
      },
      sigA, sigB, true);
  // Allows 696 bytes over the input: 32, both 300-byte signatures and 64. A failed rebuild is not
  // measured.
  if (st) fuzz::Check(written <= size + 2 * 16 + 2 * 300 + 64, "a rebuild far larger than its input");
  return 0;
}
