// The "[GNUPG:]" status lines git reads, the report on standard error, and the
// PEM framing of X.509 signatures.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "drivers/git/internal.h"

namespace tolvane::drivers::git {

namespace {

// An optional sign, then decimal digits; nothing else.
std::optional<long long> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // from_chars does not accept a leading plus, so the sign is taken off first and applied at the
  // end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Rejects text left after the digits, as in "1x", and numbers too large for long long, such as
  // twenty nines.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

StatusWriter statusWriter(const std::vector<std::string>& args, std::FILE* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string_view> offered;
    if (args[i].starts_with("--status-fd=")) {
      // 12 is the length of "--status-fd=".
      offered = std::string_view(args[i]).substr(12);
    } else if (args[i] == "--status-fd" && i + 1 < args.size()) {
      offered = args[i + 1];
    }
    if (!offered) continue;
    auto n = parseDecimal(*offered);
    if (!n || *n < 0) continue;
    // Descriptor 1 goes to the stream the caller passed, so status lines share its buffer and stay
    // in order with other output there.
    if (*n == 1) return StatusWriter::ToStream(out);
    if (*n == 2) return StatusWriter::ToStream(stderr);
    // Only a descriptor git actually handed us: a number that is not open now
    // could later name a file this process opens, and status lines must never
    // land in one of those.
    if (*n > INT_MAX || ::fcntl(static_cast<int>(*n), F_GETFD) == -1) return StatusWriter();
    return StatusWriter::ToFD(static_cast<int>(*n));
  }
  return StatusWriter();
}

// Nothing is reported to the caller: an inactive writer is a no-op and a failed write is ignored,
// so status output cannot change the result of a verification.
void writeStatus(const StatusWriter& w, std::string_view msg) {
  if (!w.active()) return;
  std::string line = "[GNUPG:] ";
  line.append(msg);
  line.push_back('\n');
  if (w.stream()) {
    (void)std::fwrite(line.data(), 1, line.size(), w.stream());
    (void)std::fflush(w.stream());
    return;
  }
  size_t off = 0;
  // write may take only part of the line, so the loop goes on from the first unsent byte. An
  // interrupted call is repeated; any other failure drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(w.fd(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void printGoodSig(std::string_view kind, bool trusted,
                  const std::vector<std::pair<std::string, std::string>>& details) {
  std::string out = base::Sprintf("tolvane: Good %s signature (%s)\n", kind, trusted ? "trusted" : "untrusted issuer");
  for (const auto& [name, value] : details) {
    if (value.empty()) continue;
    // Labels are padded to eight columns so that the values line up: "key:" gets four spaces,
    // "expires:" none.
    out += base::Sprintf("            %-8s %s\n", name + ":", value);
  }
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
  (void)std::fflush(stderr);
}

std::string pemEncode(std::string_view label, base::ByteSpan der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = base::Sprintf("-----BEGIN %s-----\n", label);
  for (size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of the string, so the last line may be short. Empty input gives
    // BEGIN directly followed by END.
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += base::Sprintf("-----END %s-----\n", label);
  return out;
}

std::optional<base::Bytes> pemDecodeFirst(base::ByteSpan text) {
  std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
  size_t pos = 0;
  while (true) {
    size_t begin = s.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) return std::nullopt;
    // The marker starts a line.
    if (begin != 0 && s[begin - 1] != '\n') {
      // Text such as "x-----BEGIN " inside a line is not a marker, so the search resumes one
      // character later.
      pos = begin + 1;
      continue;
    }
    size_t lineEnd = s.find('\n', begin);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view head = base::TrimSpace(s.substr(begin, lineEnd - begin));
    // From here a rejected block resumes just after its BEGIN line, so another BEGIN inside it can
    // still be found.
    pos = lineEnd + 1;
    // 16 is the 11 characters of "-----BEGIN " plus the five closing dashes, which allows an empty
    // label. The size test keeps the subtraction below from wrapping.
    if (!head.ends_with("-----") || head.size() < 16) continue;
    std::string label(head.substr(11, head.size() - 16));
    const std::string endLine = "-----END " + label + "-----";
    std::string b64;
    bool ended = false, headers = true, bad = false;
    size_t p = pos;
    while (p < s.size()) {
      size_t e = s.find('\n', p);
      // Trimming also removes the carriage return of CRLF text.
      std::string_view line = base::TrimSpace(s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
      p = e == std::string_view::npos ? s.size() : e + 1;
      if (line == endLine) {
        ended = true;
        break;
      }
      // Any other dashed line, such as a second BEGIN or an END with a different label, spoils
      // this block.
      if (line.starts_with("-----")) {
        bad = true;
        break;
      }
      // Optional "Name: value" header lines before the base64.
      if (headers && line.find(':') != std::string_view::npos) continue;
      // The first line without a colon ends the headers. A blank separator does so too and adds
      // nothing to the base64.
      headers = false;
      b64.append(line);
    }
    if (!ended || bad) continue;
    auto der = base::Base64Decode(b64);
    // If the base64 does not decode, the loop goes on to the next marker.
    if (der) return std::move(*der);
  }
}

}  // namespace tolvane::drivers::git
