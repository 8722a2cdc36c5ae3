// The viewport: a window over lines of styled text.

#include <algorithm>

#include "tui/widgets.h"

namespace tolvane::tui {

void Viewport::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  // A taller window lowers the largest offset: with 100 lines, going from height 10 to 20 moves an
  // offset of 90 back to 80.
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view s) {
  lines_.clear();
  std::string cur;
  int col = 0;
  // Runs one step past the end so that the last line is stored by the same branch as the others.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines_.push_back(std::move(cur));
      cur.clear();
      col = 0;
      continue;
    }
    if (s[i] == '\t') {
      // Fills up to the next multiple of 8: at column 3 this adds 5 spaces, at column 8 a full 8.
      int n = 8 - col % 8;
      cur.append(static_cast<size_t>(n), ' ');
      col += n;
      continue;
    }
    cur += s[i];
    ++col;  // only for tab stops; close enough for the text such bodies hold
  }
  // A final newline ends a line and does not start another, so "a\n" is one line; empty text still
  // keeps its single empty line.
  if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
  SetYOffset(y_);
}

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, maxOffset()); }

Cmd Viewport::Update(const Msg& msg) {
  const auto* k = msg.As<KeyMsg>();
  if (!k) return {};
  const std::string& key = k->Key;
  if (key == "up" || key == "k") {
    LineUp(1);
  } else if (key == "down" || key == "j") {
    LineDown(1);
  } else if (key == "pgup" || key == "b") {
    PageUp();
  } else if (key == "pgdown" || key == "f" || key == " ") {
    PageDown();
  } else if (key == "ctrl+u") {
    // Half of a one-row window is 0, which would not move at all.
    LineUp(std::max(1, height_ / 2));
  } else if (key == "ctrl+d") {
    LineDown(std::max(1, height_ / 2));
  } else if (key == "home" || key == "g") {
    GotoTop();
  } else if (key == "end" || key == "G") {
    GotoBottom();
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  int rows = height_ > 0 ? height_ : TotalLines();
  for (int i = 0; i < rows; ++i) {
    if (i > 0) out += '\n';
    size_t idx = static_cast<size_t>(y_ + i);
    std::string line = idx < lines_.size() ? lines_[idx] : "";
    if (width_ > 0) {
      line = style::Cut(line, 0, width_);
      int w = style::DisplayWidth(line);
      // Padding makes short and missing lines cover the full width.
      if (w < width_) line.append(static_cast<size_t>(width_ - w), ' ');
    }
    out += line;
  }
  return out;
}

}  // namespace tolvane::tui
