// tui/style/style.h
//
// Terminal styles: a style is a constant value (bold, italic, colours of the
// standard palette, padding, a fixed width, a rounded border) that renders a text
// as ANSI sequences, or as the plain text with the same layout when colour is off
// for the stream: when it is not a terminal, NO_COLOR is set, TERM is "dumb" or CI
// holds a true value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // The block is at least `w` columns wide, padding included; lines are filled
  // with spaces on the right.
  constexpr Style Width(int w) const { Style s = *this; s.width_ = static_cast<uint16_t>(w); return s; }
  // A rounded frame on all four sides in `color`.
  constexpr Style RoundedBorder(int color) const {
    Style s = *this;
    s.border_ = true;
    s.borderFg_ = static_cast<int8_t>(color);
    return s;
  }

  constexpr bool bold() const { return bold_; }
  constexpr bool italic() const { return italic_; }
  constexpr int fg() const { return fg_; }
  constexpr int bg() const { return bg_; }
  constexpr int padV() const { return padV_; }
  constexpr int padH() const { return padH_; }
  constexpr int width() const { return width_; }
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
  int8_t fg_ = -1;  // -1: the terminal's own
  int8_t bg_ = -1;
  uint8_t padV_ = 0;
  uint8_t padH_ = 0;
  uint16_t width_ = 0;
  bool border_ = false;
  int8_t borderFg_ = -1;
};

// Terminal columns of `s`: ANSI sequences take none, wide characters two,
// combining marks none.
int DisplayWidth(std::string_view s);
// `s` without its ANSI sequences.
std::string Strip(std::string_view s);

}  // namespace tolvane::tui::style
