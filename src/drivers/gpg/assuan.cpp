// Assuan lines: reading with the line limit, escaping, data lines, fd streams.
#include "drivers/gpg/assuan.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tolvane::drivers::gpg {

// Escaping "%" along with CR and LF keeps the encoding reversible: a literal "%0A" goes out as
// "%250A" and is not decoded as a line feed. The reserve is only a starting size, since each
// escaped byte grows to three.
std::string escapeAssuan(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> dataLines(base::ByteSpan data) {
  std::vector<std::string> out;
  // The cut comes before escaping, so a chunk of 200 "%" bytes grows to 600, which with "D " still
  // fits the line limit. 450 bytes give chunks of 200, 200 and 50.
  for (size_t off = 0; off < data.size(); off += kDataChunk) {
    size_t n = std::min(kDataChunk, data.size() - off);
    out.push_back("D " + escapeAssuan(data.subspan(off, n)));
  }
  return out;
}

// True means reading can go on, false that the input has ended. Next has consumed everything
// buffered before it calls this, so the whole buffer is free for the read.
base::Result<bool> LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return true;
  auto n = in_(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return base::Fail(n.error());
  if (*n == 0) return false;
  end_ += *n;
  return true;
}

base::Result<std::optional<Line>> LineReader::Next() {
  std::string text;
  bool tooLong = false;
  size_t taken = 0;  // bytes of this line seen so far, kept or not
  for (;;) {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
    // The count includes the line feed, so the limit is tested against text plus ending: 1,000
    // bytes with CR LF make 1,002 and fit, 1,001 with CR LF make 1,003 and do not.
    size_t avail = lf ? static_cast<size_t>(lf - (buf_.data() + start_)) + 1 : end_ - start_;
    if (!tooLong) {
      if (taken + avail > kMaxLineLength) {
        tooLong = true;
        text.clear();
      } else {
        text.append(reinterpret_cast<const char*>(buf_.data() + start_), avail);
      }
    }
    taken += avail;
    start_ += avail;
    // Bytes behind the line feed stay in the buffer for the next call.
    if (lf) break;
    auto more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return std::optional<Line>();  // end of input inside a line: dropped
  }
  Line line;
  line.TooLong = tooLong;
  if (!tooLong) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    line.Text = std::move(text);
  }
  return std::optional<Line>(std::move(line));
}

ReadFunc FdReader(int fd) {
  return [fd](std::span<uint8_t> buf) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return base::Errorf("read: %s", std::strerror(errno));
    }
  };
}

WriteFunc FdWriter(int fd) {
  return [fd](base::ByteSpan data) -> base::Status {
    // A write may take only part of the data, so the loop goes on with the rest.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write: %s", std::strerror(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  };
}

}  // namespace tolvane::drivers::gpg
