// The DER reader: every element it reaches, every typed read tried on it. A
// read either fails with a "der: " error and leaves the reader where it was,
// or gives spans inside the input; nesting stops at kMaxDepth.
#include "crypto/der/der.h"
#include "crypto/x509.h"
#include "fuzz.h"
#include "support/testkeys.h"

namespace tolvane::fuzz {
namespace {

namespace der = crypto::der;

// Compares addresses, not contents, so a span over a copy of the bytes fails. An empty span
// sitting exactly at the end of outer passes.
bool inside(base::ByteSpan inner, base::ByteSpan outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// The reader is taken by value, so a recursive walk does not move its caller's. The budget is a
// reference shared by all levels: it bounds the elements visited in total, not per level.
void walk(der::Reader r, base::ByteSpan all, int& budget) {
  while (!r.empty() && budget-- > 0) {
    uint8_t tag = *r.PeekTag();
    {
      // Typed reads run on copies, so r still stands at the element when Read takes it below,
      // whether or not they succeeded.
      der::Reader c = r;
      switch (tag) {
        case der::kInteger: {
          (void)der::Reader(c).ReadInt64();
          (void)der::Reader(c).ReadUnsignedInteger();
          auto v = c.ReadIntegerBytes();
          if (v) Check(inside(*v, all), "an INTEGER's bytes lie outside the input");
          break;
        }
        case der::kOID: {
          auto o = c.ReadOID();
          if (o) {
            Check(o->Encoded().size() <= der::OID::kMaxEncoded, "an OID longer than its limit");
            (void)o->String();
          }
          break;
        }
        case der::kBitString: {
          auto b = c.ReadBitString();
          if (b) Check(inside(b->bytes, all) && b->unusedBits < 8, "a BIT STRING outside the input");
          break;
        }
        case der::kBoolean: (void)c.ReadBoolean(); break;
        case der::kNull: (void)c.ReadNull(); break;
        case der::kOctetString: (void)c.ReadOctetString(); break;
        case der::kUTCTime:
        case der::kGeneralizedTime: (void)c.ReadTime(); break;
        default: (void)c.ReadString(tag); break;
      }
    }
    size_t before = r.remaining();
    auto e = r.Read();
    if (!e) {
      Check(r.remaining() == before, "a failed read moved the reader");
      Check(e.error().Message().starts_with("der: "), "a DER error without its prefix");
      return;
    }
    // For 30 03 02 01 05 the header is 2 bytes, the content 3 and the full element 5; the child
    // walk then starts at 02 01 05.
    Check(e->headerLen + e->content.size() == e->full.size(), "an element's header and content do not add up");
    Check(inside(e->full, all) && inside(e->content, e->full), "an element outside the input");
    Check(r.remaining() == before - e->full.size(), "the reader moved by other than the element");
    if (e->constructed()) {
      auto child = r.Child(*e);
      if (!child) {
        // The depth limit is the one accepted reason for a refusal. Read has already passed the
        // element, so the walk goes on with its next sibling.
        Check(r.depth() == der::kMaxDepth, "a child refused above the depth limit");
        continue;
      }
      // Passes the whole input, not the parent's content, as the bound for the spans checked
      // further down.
      walk(*child, all, budget);
    }
  }
  (void)r.Finish();
}

}  // namespace

std::vector<base::Bytes> Seeds() {
  der::Builder b;
  b.Sequence([](der::Builder& s) {
    // One below what a single byte holds, so the content takes two: FF 7F.
    s.Integer(-129);
    // Nine bytes with the top bit set: the encoding needs a leading zero byte to stay positive,
    // and the value does not fit in 64 bits.
    s.UnsignedInteger(base::Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 1});
    s.OIDValue(der::oid::SHA256WithRSA);
    s.Boolean(true);
    s.Null();
    s.BitString(base::Bytes{0xF0, 0x0F}, 3);
    s.OctetString(base::Bytes(40, 0x41));
    s.String(der::kUTF8String, "r\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s");
    s.UTCTime(base::FromUnix(1700000000));
    // This time falls in 2100, past the years up to 2049 that X.509 reads from UTCTime's two
    // digits.
    s.GeneralizedTime(base::FromUnix(4102444800));
    // Given as 3 then 1, while DER orders the elements of a SET OF by their encodings, which puts
    // 1 first.
    s.SetOf([](der::Builder& set) {
      set.Integer(3);
      set.Integer(1);
    });
    s.Explicit(0, [](der::Builder& e) { e.Sequence([](der::Builder& in) { in.Null(); }); });
    s.ImplicitPrimitive(2, base::Bytes{0x01, 0x00});
  });
  std::vector<base::Bytes> out{*std::move(b).Finish()};
  // Without a key the certificate seed is left out and the hand-built one stands alone.
  if (crypto::PKeyPtr key = tolvane::testing::GenerateKey("P-256")) {
    out.push_back(crypto::CertDER(tolvane::testing::MakeCert(key.get(), {.SubjectKeyID = true}).get()));
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  base::ByteSpan in(data, size);
  int budget = 100000;
  fuzz::walk(crypto::der::Reader(in), in, budget);
  auto one = crypto::der::ParseElement(in);
  auto first = crypto::der::ParseFirst(in);
  // The implication runs one way: for 05 00 05 00, ParseFirst may give the first two bytes, but
  // ParseElement may succeed only with an element that fills all four.
  if (one) fuzz::Check(one->full.size() == in.size() && first.has_value(), "ParseElement and ParseFirst disagree");
  if (first) fuzz::Check(first->full.size() <= in.size(), "ParseFirst past the input");
  return 0;
}
