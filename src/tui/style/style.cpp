/*
 * Turns text and a Style into rows of terminal output, and measures, wraps, cuts and joins text
 * that already carries escape sequences. Measuring goes character by character and steps over
 * whole sequences, so colour does not disturb the layout. Render wraps the text first, sizes the
 * block from the result, pads the rows and colours them last, one by one. Wrapping and cutting
 * replay the sequences read so far through SgrState, to open a style again where a piece begins.
 * Lines are passed around as views, so the text behind them has to outlive them.
 */
#include "tui/style/style.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"

namespace tolvane::tui::style {

namespace {

// Length of the ANSI sequence at the start of `s` (CSI or a two-byte escape), or 0.
size_t escapeLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b') return 0;
  if (s[1] != '[') return 2;
  // Parameter bytes such as digits and ';' lie below 0x40, so the first byte from 0x40 to 0x7e
  // ends the sequence: "\x1b[1;32m" gives 7.
  for (size_t i = 2; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
  }
  // A sequence that never ends takes the rest of the text, which then counts as no columns.
  return s.size();
}

// The result has one line more than `s` has line feeds: "" gives one empty line, "a\n" gives "a"
// and "". The views point into `s`.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

void appendColor(std::string& sgr, int color, bool background) {
  if (color < 0) return;
  // Colour 12 in the foreground gives 90 + 12 % 8 = 94, colour 8 in the background 100 + 0 = 100.
  int base = color < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  if (!sgr.empty()) sgr += ';';
  sgr += std::to_string(base + color % 8);
}

std::string wrap(std::string_view text, const std::string& sgr) {
  // Without attributes or text no sequence is written, so uncoloured output stays free of escapes.
  if (sgr.empty() || text.empty()) return std::string(text);
  return "\x1b[" + sgr + "m" + std::string(text) + "\x1b[0m";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The SGR sequences in force: what must be opened again after a cut or break.
class SgrState {
 public:
  void feed(std::string_view seq) {
    // Only CSI sequences ending in 'm' change the style; cursor movements and two-byte escapes are
    // passed over.
    if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return;
    std::string_view params = seq.substr(2, seq.size() - 3);
    if (params.empty() || params == "0") {
      active_.clear();
    } else {
      // Sequences are collected, not merged: bold followed by red is replayed as both, in the
      // order they came.
      active_.append(seq);
    }
  }
  const std::string& active() const { return active_; }

 private:
  std::string active_;
};

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

bool colorAllowed(bool isTerminal) {
  if (!isTerminal) return false;
  // NO_COLOR: any non-empty value switches colour off, whatever it says.
  if (!base::Getenv("NO_COLOR").empty()) return false;
  if (base::Getenv("TERM") == "dumb") return false;
  if (base::EnvTrue("CI")) return false;
  return true;
}

bool ColorEnabled(Stream s) {
  // Both answers are fixed on the first call, whichever stream it asks about; a later change of
  // the environment has no effect.
  static const bool out = colorAllowed(isatty(STDOUT_FILENO) == 1);
  static const bool err = colorAllowed(isatty(STDERR_FILENO) == 1);
  return s == Stream::Stdout ? out : err;
}

std::string Style::Render(std::string_view text, Stream s) const { return Render(text, ColorEnabled(s)); }

std::string Style::Render(std::string_view text, bool color) const {
  std::string sgr;
  if (color) {
    if (bold_) sgr += "1";
    if (italic_) sgr += sgr.empty() ? "3" : ";3";
    if (reverse_) sgr += sgr.empty() ? "7" : ";7";
    appendColor(sgr, fg_, false);
    appendColor(sgr, bg_, true);
  }
  const bool plain = padV_ == 0 && padH_ == 0 && width_ == 0 && height_ == 0 && !border_;
  // A single line without layout needs no block, so it skips the splitting and padding below.
  if (plain && text.find('\n') == std::string_view::npos) return wrap(text, sgr);

  // Declared outside the block below because `text`, and later `lines`, point into it until the
  // rows are built.
  std::string wrapped;
  if (width_ > 0) {
    int room = width_ - 2 * padH_;
    // Where the padding uses up the whole width there is no room to wrap to, and the text keeps
    // its lines.
    if (room > 0) {
      wrapped = Wrap(text, room);
      text = wrapped;
    }
  }
  std::vector<std::string_view> lines = splitLines(text);
  int inner = 0;
  for (auto l : lines) inner = std::max(inner, DisplayWidth(l));
  // The width is a minimum. Width 6 with one space of padding leaves room for 4, and a line "ab"
  // still gives a block of max(2 + 2, 6) = 6.
  int blockWidth = std::max(inner + 2 * padH_, static_cast<int>(width_));

  std::vector<std::string> rows;
  const std::string blank(static_cast<size_t>(blockWidth), ' ');
  for (int i = 0; i < padV_; ++i) rows.push_back(blank);
  for (auto l : lines) {
    std::string row(static_cast<size_t>(padH_), ' ');
    row += l;
    row.append(static_cast<size_t>(std::max(0, blockWidth - padH_ - DisplayWidth(l))), ' ');
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < padV_; ++i) rows.push_back(blank);
  while (static_cast<int>(rows.size()) < height_) rows.push_back(blank);

  std::string borderSgr;
  if (color) appendColor(borderSgr, borderFg_, false);
  std::string out;
  if (border_) out += wrap("╭" + repeat("─", blockWidth) + "╮", borderSgr) + "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (border_) out += wrap("│", borderSgr);
    // Each row is opened and closed on its own, so a background does not run over the border or
    // past the line feed.
    out += wrap(rows[i], sgr);
    if (border_) out += wrap("│", borderSgr);
    // Line feeds stand between rows; the last row gets one only when the bottom border follows.
    if (i + 1 < rows.size() || border_) out += "\n";
  }
  if (border_) out += wrap("╰" + repeat("─", blockWidth) + "╯", borderSgr);
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    if (size_t n = escapeLength(s)) {
      s.remove_prefix(n);
      continue;
    }
    auto [r, n] = base::Utf8DecodeRune(s);
    w += RuneWidth(r);
    // At least one byte is dropped per round, so the loop ends even if the decoder reports a
    // length of 0.
    s.remove_prefix(n ? n : 1);
  }
  return w;
}

std::string Strip(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (size_t n = escapeLength(s)) {
      s.remove_prefix(n);
      continue;
    }
    // Copying byte by byte keeps UTF-8 whole, as none of the bytes of a multi-byte character
    // equals the escape byte.
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

int BlockWidth(std::string_view s) {
  int w = 0;
  for (std::string_view l : splitLines(s)) w = std::max(w, DisplayWidth(l));
  return w;
}

int BlockHeight(std::string_view s) { return static_cast<int>(splitLines(s).size()); }

std::string Cut(std::string_view s, int start, int width) {
  std::string out;
  SgrState state;
  bool opened = false;  // the state at `start` has been written
  bool styled = false;
  int col = 0;
  // A negative width counts as 0, which leaves an empty range.
  const int end = start + std::max(0, width);
  while (!s.empty() && col < end) {
    if (size_t n = escapeLength(s)) {
      std::string_view seq = s.substr(0, n);
      // Sequences before `start` are only recorded; they are written together once the first
      // visible character is reached.
      state.feed(seq);
      if (opened) {
        out.append(seq);
        styled = true;
      }
      s.remove_prefix(n);
      continue;
    }
    auto [r, n] = base::Utf8DecodeRune(s);
    if (n == 0) n = 1;
    int rw = RuneWidth(r);
    // A wide character that would reach past the right edge is left out, so the result may be a
    // column short.
    if (col + rw > end && rw > 0) break;
    if (col + rw <= start) {
      col += rw;
      s.remove_prefix(n);
      continue;
    }
    if (!opened) {
      opened = true;
      if (!state.active().empty()) {
        out += state.active();
        styled = true;
      }
    }
    if (col < start) {
      // Cutting "日本語" from column 1: the first character covers columns 0 and 1, so 0 + 2 - 1 = 1
      // space stands in for it.
      out.append(static_cast<size_t>(col + rw - start), ' ');  // the right half of a wide character
    } else {
      out.append(s.substr(0, n));
    }
    col += rw;
    s.remove_prefix(n);
  }
  if (styled && !state.active().empty()) out += kReset;
  return out;
}

namespace {

// One line wrapped; `out` receives the rows joined by line feeds.
void wrapLine(std::string_view line, int width, std::string& out) {
  SgrState state;
  std::string row;    // the row being filled
  int rowW = 0;
  std::string space;  // spaces (and escapes) waiting for the next word
  int spaceW = 0;
  bool rowHasWord = false;

  // Ends the row: closes the open styles, writes it out and begins the next one with the same
  // styles. The escapes put in front leave rowW at 0, and spaces waiting at the break are dropped.
  auto breakRow = [&] {
    if (!state.active().empty()) row += kReset;
    out += row;
    out += '\n';
    row = state.active();
    rowW = 0;
    space.clear();
    spaceW = 0;
    rowHasWord = false;
  };

  while (!line.empty()) {
    // The next word: a run of characters other than spaces, escapes included.
    if (line[0] == ' ') {
      size_t n = 0;
      while (n < line.size() && line[n] == ' ') ++n;
      space.append(static_cast<size_t>(n), ' ');
      spaceW += static_cast<int>(n);
      line.remove_prefix(n);
      continue;
    }
    size_t n = 0;
    int wordW = 0;
    while (n < line.size() && line[n] != ' ') {
      if (size_t e = escapeLength(line.substr(n))) {
        n += e;
        continue;
      }
      auto [r, len] = base::Utf8DecodeRune(line.substr(n));
      wordW += RuneWidth(r);
      n += len ? len : 1;
    }
    std::string_view word = line.substr(0, n);
    line.remove_prefix(n);

    // At width 10, "the quick" fills 9 columns and "brown" would need 9 + 1 + 5 = 15, so it moves
    // down. Without a word on the row there is no break, as leading spaces alone must not make a
    // row.
    if (rowHasWord && rowW + spaceW + wordW > width) {
      breakRow();
    } else if (rowW + spaceW <= width) {
      row += space;
      rowW += spaceW;
    }
    space.clear();
    spaceW = 0;
    // The word itself, broken where it is longer than a row.
    while (!word.empty()) {
      if (size_t e = escapeLength(word)) {
        // Recorded before any break that follows within the word, so the next row opens with this
        // style too.
        state.feed(word.substr(0, e));
        row.append(word.substr(0, e));
        word.remove_prefix(e);
        continue;
      }
      auto [r, len] = base::Utf8DecodeRune(word);
      if (len == 0) len = 1;
      int rw = RuneWidth(r);
      // The test for rowW > 0 lets a character wider than the whole row be placed without an empty
      // row before it.
      if (rowW + rw > width && rowW > 0) breakRow();
      row.append(word.substr(0, len));
      rowW += rw;
      rowHasWord = true;
      word.remove_prefix(len);
    }
  }
  // Trailing spaces stay when they fit (a padded cell), else go.
  if (rowW + spaceW <= width) row += space;
  out += row;
}

}  // namespace

std::string Wrap(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  std::string out;
  std::vector<std::string_view> lines = splitLines(s);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line that fits is copied as it is, with its spaces and escapes untouched.
    if (DisplayWidth(lines[i]) <= width) {
      out.append(lines[i]);
    } else {
      wrapLine(lines[i], width, out);
    }
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

std::string JoinVertical(Align a, const std::vector<std::string>& blocks) {
  int w = 0;
  for (const std::string& b : blocks) w = std::max(w, BlockWidth(b));
  std::string out;
  bool first = true;
  for (const std::string& b : blocks) {
    for (std::string_view l : splitLines(b)) {
      if (!first) out += '\n';
      first = false;
      int gap = w - DisplayWidth(l);
      // With Center an odd gap leaves the extra space on the right: a gap of 3 becomes 1 and 2.
      int left = a == Align::Start ? 0 : a == Align::End ? gap : gap / 2;
      out.append(static_cast<size_t>(left), ' ');
      out.append(l);
      out.append(static_cast<size_t>(gap - left), ' ');
    }
  }
  return out;
}

std::string JoinHorizontal(Align a, const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> cols;
  std::vector<int> widths;
  size_t h = 0;
  for (const std::string& b : blocks) {
    cols.push_back(splitLines(b));
    widths.push_back(BlockWidth(b));
    h = std::max(h, cols.back().size());
  }
  std::string out;
  for (size_t row = 0; row < h; ++row) {
    if (row > 0) out += '\n';
    for (size_t c = 0; c < cols.size(); ++c) {
      size_t gap = h - cols[c].size();
      size_t top = a == Align::Start ? 0 : a == Align::End ? gap : gap / 2;
      std::string_view l;
      // Above or below a shorter block the view stays empty, and the fill below makes it a blank
      // cell of full column width, so the next block stays aligned.
      if (row >= top && row - top < cols[c].size()) l = cols[c][row - top];
      out.append(l);
      out.append(static_cast<size_t>(widths[c] - DisplayWidth(l)), ' ');
    }
  }
  return out;
}

}  // namespace tolvane::tui::style
