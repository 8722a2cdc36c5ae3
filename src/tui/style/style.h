// Terminal styles: a style is a constant value (bold, italic, colours of the
// standard palette, padding, a fixed width, a rounded border) that renders a text
// as ANSI sequences, or as the plain text with the same layout when colour is off
// for the stream: when it is not a terminal, NO_COLOR is set, TERM is "dumb" or CI
// holds a true value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::tui::style {

enum class Stream : uint8_t { Stdout, Stderr };

// Whether styles written to `s` carry colour and attributes. Decided once per
// stream and process.
bool ColorEnabled(Stream s);
// The rule itself, for a stream that is (or is not) a terminal.
bool colorAllowed(bool isTerminal);

class Style {
 public:
  constexpr Style() = default;

  constexpr Style Bold() const { Style s = *this; s.bold_ = true; return s; }
  constexpr Style Italic() const { Style s = *this; s.italic_ = true; return s; }
  // Foreground and background swapped (a text cursor).
  constexpr Style Reverse() const { Style s = *this; s.reverse_ = true; return s; }
  // Palette numbers 0 to 15: 0-7 the standard colours, 8-15 their bright forms.
  constexpr Style Fg(int color) const { Style s = *this; s.fg_ = static_cast<int8_t>(color); return s; }
  constexpr Style Bg(int color) const { Style s = *this; s.bg_ = static_cast<int8_t>(color); return s; }
  // `v` empty rows above and below, `h` spaces left and right.
  constexpr Style Padding(int v, int h) const {
    Style s = *this;
    s.padV_ = static_cast<uint8_t>(v);
    s.padH_ = static_cast<uint8_t>(h);
    return s;
  }
  // The block is at least `w` columns wide, padding included (the border is
  // not); longer lines are word-wrapped, shorter ones filled with spaces.
  constexpr Style Width(int w) const { Style s = *this; s.width_ = static_cast<uint16_t>(w < 0 ? 0 : w); return s; }
  // The block is at least `h` rows high, padding included; empty rows below.
  constexpr Style Height(int h) const { Style s = *this; s.height_ = static_cast<uint16_t>(h < 0 ? 0 : h); return s; }
  // A rounded frame on all four sides in `color`.
  constexpr Style RoundedBorder(int color) const {
    Style s = *this;
    s.border_ = true;
    s.borderFg_ = static_cast<int8_t>(color);
    return s;
  }

  constexpr bool bold() const { return bold_; }
  constexpr bool italic() const { return italic_; }
  constexpr bool reverse() const { return reverse_; }
  constexpr int fg() const { return fg_; }
  constexpr int bg() const { return bg_; }
  constexpr int padV() const { return padV_; }
  constexpr int padH() const { return padH_; }
  constexpr int width() const { return width_; }
  constexpr int height() const { return height_; }
  constexpr bool border() const { return border_; }
  constexpr int borderFg() const { return borderFg_; }

  // `text` (lines split at "\n") laid out as a block and styled when `color`.
  std::string Render(std::string_view text, bool color) const;
  // The same, coloured as the stream allows.
  std::string Render(std::string_view text, Stream s = Stream::Stdout) const;

  friend constexpr bool operator==(const Style&, const Style&) = default;

 private:
  bool bold_ = false;
  bool italic_ = false;
  bool reverse_ = false;
  int8_t fg_ = -1;  // -1: the terminal's own
  int8_t bg_ = -1;
  uint8_t padV_ = 0;
  uint8_t padH_ = 0;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  bool border_ = false;
  int8_t borderFg_ = -1;
};

// Terminal columns of `s`: ANSI sequences take none, wide characters two,
// combining marks none. The table is our own, so the answer does not depend
// on the machine's locale data.
int DisplayWidth(std::string_view s);
int RuneWidth(char32_t r);
// The widest line of `s` and its number of lines.
int BlockWidth(std::string_view s);
int BlockHeight(std::string_view s);
// `s` without its ANSI sequences.
std::string Strip(std::string_view s);

// Columns [start, start + width) of one line of styled text. The styles in
// force at `start` are opened first and everything opened is closed at the
// end; a wide character cut in two becomes a space.
std::string Cut(std::string_view line, int start, int width);
// Each line of `s` word-wrapped at `width` columns (words longer than that are
// broken); styles running across a break are closed and opened again, so each
// line stands on its own. Spaces at a break are dropped.
std::string Wrap(std::string_view s, int width);

// Where blocks of different sizes line up.
enum class Align : uint8_t { Start, Center, End };
// Blocks one above the other, narrower ones filled out to the widest
// (Start: on the right).
std::string JoinVertical(Align a, const std::vector<std::string>& blocks);
// Blocks side by side, shorter ones filled out to the tallest (Start: below).
std::string JoinHorizontal(Align a, const std::vector<std::string>& blocks);

}  // namespace tolvane::tui::style
