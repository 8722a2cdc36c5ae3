// The compound file reader and the installer package over it: a file parses
// with its streams inside it, or fails; every stream reads or fails; the
// content digest, the signature stream and a re-write with a signature answer.
#include "fuzz.h"
#include "signing/msi/cfb/cfb_testing.h"
#include "signing/msi/msi.h"

namespace tolvane::fuzz {

namespace cfb = signing::msi::cfb;

std::vector<base::Bytes> Seeds() {
  using cfb::testing::Storage;
  using cfb::testing::Stream;
  auto pattern = [](size_t n, uint8_t seed) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
  };
  // Streams in the mini stream and in regular sectors, a nested storage, an
  // empty stream and, in the second, a signature stream.
  std::vector<cfb::testing::Node> kids = {Stream("\x05SummaryInformation", pattern(200, 1)),
                                          Stream("big", pattern(5000, 2)), Stream("small", pattern(70, 3)),
                                          Stream("empty", {}), Storage("sub", {Stream("inner", pattern(100, 4))}, {7})};
  std::vector<base::Bytes> out = {cfb::testing::Build(Storage("Root Entry", kids, signing::msi::kCLSIDPackage))};
  kids.push_back(Stream("\x05" "DigitalSignature", pattern(90, 5)));
  out.push_back(cfb::testing::Build(Storage("Root Entry", kids, signing::msi::kCLSIDPackage)));
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  auto c = fuzz::cfb::ParseCFB(base::ByteSpan(data, size));
  if (!c) return 0;
  uint64_t held = 0;
  for (const auto& [index, ref] : c->streams) {
    if (!ref.InMini) held += ref.Size;
    uint64_t got = 0;
    auto st = c->ReadStream(index, [&](base::ByteSpan piece) {
      got += piece.size();
      return base::Status{};
    });
    if (st) fuzz::Check(got == ref.Size, "a stream read to another size than it declares");
  }
  fuzz::Check(held <= size, "streams hold more than the file");
  (void)c->BytesAfterLastSector();
  (void)signing::msi::ContentHash(*c);
  (void)signing::msi::emptyStorage(*c);
  (void)signing::msi::GetSignatureStream(*c);
  (void)signing::msi::WriteMSIWithSignature(*c, base::Bytes{0x30, 0x00});
  return 0;
}
