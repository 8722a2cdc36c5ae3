/*
 * Checks the Assuan line code in both directions: escaping and cutting outgoing data, and reading
 * lines back through LineReader. The reading tests feed LineReader from an in-memory source that
 * limits how many bytes each call returns, so the same input arrives in different pieces. The
 * lines that come out must not depend on where those pieces are cut.
 */
#include "drivers/gpg/assuan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/format.h"

namespace tolvane::drivers::gpg {
namespace {

TEST(AssuanEscape, OnlyLineEndsAndPercent) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"plain text", "plain text"},
                                                   {"a\nOK forged", "a%0AOK forged"},
                                                   {"cr\rlf\n", "cr%0Dlf%0A"},
                                                   {"100%", "100%25"},
                                                   {"%0A", "%250A"},
                                                   {"", ""}}) {
    EXPECT_EQ(escapeAssuan(c.in), c.want) << c.in;
  }
  const uint8_t bytes[] = {0x00, 0xFF, 0x25, 0x0A, 0x20};
  // The expected string needs its length spelled out because it starts with a NUL: two raw bytes,
  // three each for "%25" and "%0A", and a space make 9.
  EXPECT_EQ(escapeAssuan(base::ByteSpan(bytes)), std::string("\x00\xFF%25%0A ", 9));
}

TEST(AssuanData, ChunksOf200BeforeEscaping) {
  base::Bytes data(450, 'x');
  data[10] = 0x25;
  auto lines = dataLines(data);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 2 + 200 + 2u);  // "D ", one "%" grown to "%25"
  EXPECT_EQ(lines[0].substr(0, 16), "D xxxxxxxxxx%25x");
  EXPECT_EQ(lines[1], "D " + std::string(200, 'x'));
  EXPECT_EQ(lines[2], "D " + std::string(50, 'x'));
  EXPECT_TRUE(dataLines({}).empty());
  EXPECT_EQ(dataLines(base::ToBytes("\r\n")), std::vector<std::string>{"D %0D%0A"});
}

// A reader over `input` that hands out at most `step` bytes a call.
ReadFunc reader(std::string input, size_t step) {
  // The position is shared through a pointer because the lambda's own captures are const, and
  // copies of the function must go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  auto in = std::make_shared<std::string>(std::move(input));
  return [=](std::span<uint8_t> buf) -> base::Result<size_t> {
    // Once the input is used up this is 0, which LineReader takes as the end of the input.
    size_t n = std::min({buf.size(), step, in->size() - *pos});
    std::memcpy(buf.data(), in->data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> readAll(const std::string& input, size_t step) {
  LineReader r(reader(input, step));
  std::vector<std::string> out;
  for (;;) {
    auto l = r.Next();
    EXPECT_TRUE(l);
    if (!l || !*l) return out;
    out.push_back((*l)->TooLong ? "<too long>" : (*l)->Text);
  }
}

TEST(AssuanLines, EndingsLimitsAndLastLine) {
  const std::string max(1000, 'a');
  const std::string input = "NOP\r\n" + max + "\r\n" + std::string(1001, 'b') + "\n" + std::string(1001, 'c') +
                            "\r\n" + std::string(9000, 'd') + "\nBYE\n\nlast";
  // The "b" line fits because 1,001 bytes and a bare LF make exactly 1,002; the "c" line has a CR
  // as well and is one byte over. The 9,000 "d" bytes span several buffer fills yet give one mark,
  // and "last" is missing because no line feed ends it.
  const std::vector<std::string> want = {"NOP", max, std::string(1001, 'b'), "<too long>", "<too long>", "BYE", ""};
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(readAll(input, step), want) << "step " << step;
  }
}

TEST(AssuanLines, ReadErrorIsReturned) {
  LineReader r([](std::span<uint8_t>) -> base::Result<size_t> { return base::Errorf("read: broken"); });
  auto l = r.Next();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "read: broken");
}

}  // namespace
}  // namespace tolvane::drivers::gpg
