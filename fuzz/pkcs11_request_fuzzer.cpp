// The PKCS#11 daemon's pipe line reader: a request or a reply line decodes or
// fails; a decoded request encodes into a line that decodes to the same, and
// its byte fields are no larger than the line that carried them.
#include "drivers/pkcs11/daemon.h"
#include "fuzz.h"

namespace tolvane::fuzz {

namespace pkcs11 = drivers::pkcs11;

std::vector<base::Bytes> Seeds() {
  pkcs11::Request q;
  q.Op = "verify";
  q.SessionID = 3;
  q.Data = base::ToBytes("data");
  q.Signature = base::ToBytes("sig");
  pkcs11::AttrValue a;
  a.Type = 3;
  a.Value = base::ToBytes("label");
  q.Template = {a};
  q.AttrTypes = {0, 3, 0x102};
  q.CallerCmdLine = "tool --pin ***";
  q.PSSHashAlg = 0x250;
  q.PSSSaltLen = 32;
  pkcs11::Response s;
  s.Slots = {1, 2};
  s.SessionID = 9;
  s.Signature = base::ToBytes("signature");
  return {base::ToBytes(pkcs11::EncodeRequest(q)), base::ToBytes(pkcs11::EncodeResponse(s))};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  namespace pkcs11 = fuzz::pkcs11;
  std::string_view line = fuzz::Text(base::ByteSpan(data, size));
  if (auto s = pkcs11::DecodeResponse(line)) {
    fuzz::Check(pkcs11::DecodeResponse(pkcs11::EncodeResponse(*s)).has_value(), "an encoded reply does not decode");
  }
  auto r = pkcs11::DecodeRequest(line);
  if (!r) return 0;
  fuzz::Check(r->Data.size() + r->Signature.size() <= size, "byte fields larger than their line");
  std::string once = pkcs11::EncodeRequest(*r);
  auto again = pkcs11::DecodeRequest(once);
  fuzz::Check(again.has_value(), "an encoded request does not decode");
  fuzz::Check(pkcs11::EncodeRequest(*again) == once, "an encoded request decodes to another");
  return 0;
}
