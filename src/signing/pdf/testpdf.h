// Small PDF files for the tests, with cross-reference tables or streams whose
// offsets are right.
#pragma once

#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"

namespace tolvane::signing::pdf::testpdf {

// Object bodies by number (the text between "obj" and "endobj").
using Objects = std::map<int, std::string>;

// Builds complete PDF files in memory from a map of object bodies. Both builders write the bodies
// in ascending number order, note the byte offset at which each one starts, and then write those
// offsets either as a plain text table or as a deflated stream of binary rows. The trailer data
// names object 1 as /Root, so a map passed in needs its catalog there, as the one-page sample has.
inline Objects onePage() {
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}};
}

inline std::string zlibCompress(const std::string& in) {
  // compressBound gives the worst-case size. compress2 takes n as the room available and
  // overwrites it with the bytes written, so the string is cut to n afterwards.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 9);
  out.resize(n);
  return out;
}

// A file with a classic table; `trailerExtra` goes into the trailer after /Size and /Root.
inline std::string classic(const Objects& objs, const std::string& trailerExtra = "", int size = -1) {
  std::string f = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::map<int, size_t> offs;
  int maxNum = 0;
  for (const auto& [n, body] : objs) {
    offs[n] = f.size();
    f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    maxNum = std::max(maxNum, n);
  }
  size_t x = f.size();
  f += "xref\n0 " + std::to_string(maxNum + 1) + "\n0000000000 65535 f \n";
  // Gaps in the numbering get a free entry, which keeps the table a single run starting at 0.
  for (int n = 1; n <= maxNum; ++n) {
    if (offs.count(n)) {
      f += base::Sprintf("%010d 00000 n \n", static_cast<uint64_t>(offs[n]));
    } else {
      f += "0000000000 00000 f \n";
    }
  }
  // A size of 0 or more is written unchanged, so a test can make /Size disagree with the table.
  f += "trailer\n<< /Size " + std::to_string(size < 0 ? maxNum + 1 : size) + " /Root 1 0 R" + trailerExtra +
       " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
  return f;
}

// A file whose section is a compressed cross-reference stream (object `maxNum+1`).
inline std::string xrefStream(const Objects& objs, const std::string& extra = "") {
  std::string f = "%PDF-1.7\n";
  std::map<int, size_t> offs;
  int maxNum = 0;
  for (const auto& [n, body] : objs) {
    offs[n] = f.size();
    f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    maxNum = std::max(maxNum, n);
  }
  int self = maxNum + 1;
  size_t x = f.size();
  // The stream lists itself too, so its offset must be in the map before the rows are built.
  offs[self] = x;
  std::string rows;
  for (int n = 0; n <= self; ++n) {
    bool used = offs.count(n) > 0;
    uint32_t off = used ? static_cast<uint32_t>(offs[n]) : 0;
    rows += static_cast<char>(used ? 1 : 0);
    // The offset goes high byte first into the four bytes that /W [1 4 2] declares: 0x1234 becomes
    // 00 00 12 34.
    for (int b = 3; b >= 0; --b) rows += static_cast<char>((off >> (8 * b)) & 0xFF);
    // The explicit length is needed because a plain "\0\0" literal would convert to an empty
    // string.
    rows += used ? std::string("\0\0", 2) : std::string("\xFF\xFF", 2);
  }
  std::string z = zlibCompress(rows);
  f += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(self + 1) +
       " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(z.size()) + extra + " >>\nstream\n" + z +
       "\nendstream\nendobj\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
  return f;
}

inline base::Bytes bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace tolvane::signing::pdf::testpdf
