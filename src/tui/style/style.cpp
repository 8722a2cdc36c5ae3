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
  for (size_t i = 2; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
  }
  return s.size();
}

int runeWidth(char32_t r) {
  if (r == 0 || r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  if ((r >= 0x0300 && r <= 0x036f) || (r >= 0x200b && r <= 0x200f) || (r >= 0xfe00 && r <= 0xfe0f)) return 0;
  if ((r >= 0x1100 && r <= 0x115f) || (r >= 0x2e80 && r <= 0xa4cf && r != 0x303f) || (r >= 0xac00 && r <= 0xd7a3) ||
      (r >= 0xf900 && r <= 0xfaff) || (r >= 0xfe30 && r <= 0xfe4f) || (r >= 0xff00 && r <= 0xff60) ||
      (r >= 0xffe0 && r <= 0xffe6) || (r >= 0x1f300 && r <= 0x1f64f) || (r >= 0x1f900 && r <= 0x1f9ff) ||
      (r >= 0x20000 && r <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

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
  int base = color < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  if (!sgr.empty()) sgr += ';';
  sgr += std::to_string(base + color % 8);
}

std::string wrap(std::string_view text, const std::string& sgr) {
  if (sgr.empty() || text.empty()) return std::string(text);
  return "\x1b[" + sgr + "m" + std::string(text) + "\x1b[0m";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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
    appendColor(sgr, fg_, false);
    appendColor(sgr, bg_, true);
  }
  const bool plain = padV_ == 0 && padH_ == 0 && width_ == 0 && !border_;
  if (plain && text.find('\n') == std::string_view::npos) return wrap(text, sgr);

  std::vector<std::string_view> lines = splitLines(text);
  int inner = 0;
  for (auto l : lines) inner = std::max(inner, DisplayWidth(l));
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

  std::string borderSgr;
  if (color) appendColor(borderSgr, borderFg_, false);
  std::string out;
  if (border_) out += wrap("╭" + repeat("─", blockWidth) + "╮", borderSgr) + "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (border_) out += wrap("│", borderSgr);
    out += wrap(rows[i], sgr);
    if (border_) out += wrap("│", borderSgr);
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
    w += runeWidth(r);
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
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace tolvane::tui::style
