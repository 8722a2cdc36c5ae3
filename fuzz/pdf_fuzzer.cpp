// The PDF reader and the signing update: a document loads and resolves its
// objects or fails; a file that prepares frames its hole and takes a
// signature; the signature fields of a signed file read or fail.
#include "fuzz.h"
#include "signing/pdf/internal.h"
#include "signing/pdf/pdf.h"
#include "signing/pdf/testpdf.h"

namespace tolvane::fuzz {

namespace pdf = signing::pdf;

std::vector<base::Bytes> Seeds() {
  namespace testpdf = pdf::testpdf;
  auto objs = testpdf::onePage();
  objs[1] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>";
  objs[4] = "<< /T (field one) /Kids [] >>";
  std::string content = testpdf::zlibCompress("BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
  objs[5] = "<< /Length 6 0 R /Filter /FlateDecode >>\nstream\n" + content + "\nendstream";
  objs[6] = std::to_string(content.size());
  // An object stream holding object 8.
  std::string z = testpdf::zlibCompress("8 0 << /Inside true /A [1 2 (x)] >>");
  objs[7] = "<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " + std::to_string(z.size()) +
            " >>\nstream\n" + z + "\nendstream";
  std::vector<base::Bytes> out = {testpdf::bytes(testpdf::classic(objs, " /ID [<0102> <0304>]")),
                                  testpdf::bytes(testpdf::xrefStream(objs, " /ID [<0102> <0304>]"))};
  // The first with its signing update and a signature in the hole.
  if (auto p = pdf::PrepareForSigning(out[0])) {
    if (auto s = pdf::InjectSignature(p->File, p->Range, base::Bytes(48, 0x30))) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  namespace pdf = fuzz::pdf;
  base::ByteSpan in(data, size);
  if (auto doc = pdf::loadDocument(in)) {
    for (int64_t n = 0; n <= 12; ++n) (void)(*doc)->resolve(pdf::Ref{n, 0});
  }
  (void)pdf::IsPDF(in);
  if (pdf::IsSigned(in)) {
    if (auto r = pdf::FindByteRange(in)) (void)pdf::HashByteRange(in, *r);
    (void)pdf::ExtractContents(in);
  }
  auto p = pdf::PrepareForSigning(in);
  if (!p) return 0;
  fuzz::Check(p->Range.Offset2 + p->Range.Length2 == static_cast<int64_t>(p->File.size()),
              "a prepared file does not end where its second range ends");
  fuzz::Check(pdf::InjectSignature(p->File, p->Range, base::Bytes(16, 0x30)).has_value(),
              "a prepared file does not take a signature");
  return 0;
}
