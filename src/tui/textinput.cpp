// The one-line text input: editing keys, a blinking cursor, a window that
// follows the cursor through a text wider than the field, and a masked echo.
// A password passes through here, so the buffer is wiped when the input goes.

#include <string.h>

#include <atomic>

#include "base/utf8.h"
#include "tui/widgets.h"

namespace tolvane::tui {

namespace {

// Gives each newly built input its own number, by which Update tells its blink messages from those
// of other inputs.
std::atomic<int> lastInputID{0};
constexpr auto kBlink = std::chrono::milliseconds(530);
// Room reserved up front, so typing a secret does not leave copies behind in
// buffers given up on growth.
constexpr size_t kReserve = 256;

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [r, n] = base::Utf8DecodeRune(s);
    out.push_back(r);
    // Moves on by at least one byte, so the loop ends on bytes that do not decode.
    s.remove_prefix(n ? n : 1);
  }
  return out;
}

bool isSpace(char32_t r) { return r == ' ' || r == '\t'; }

}  // namespace

// The key has to be exactly one character. Names such as "left" fail because the first character
// covers 1 byte of 4; control characters, DEL and the range 0x80 to 0x9f are refused as well.
bool IsPrintableKey(std::string_view key) {
  if (key.empty()) return false;
  auto [r, n] = base::Utf8DecodeRune(key);
  return n == key.size() && r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0);
}

TextInput::TextInput() : id_(++lastInputID) { runes_.reserve(kReserve); }

TextInput::~TextInput() { wipe(); }

TextInput::TextInput(const TextInput& o)
    : Prompt(o.Prompt),
      Placeholder(o.Placeholder),
      Echo(o.Echo),
      EchoChar(o.EchoChar),
      Width(o.Width),
      CharLimit(o.CharLimit),
      PromptStyle(o.PromptStyle),
      TextStyle(o.TextStyle),
      PlaceholderStyle(o.PlaceholderStyle),
      CursorStyle(o.CursorStyle),
      Out(o.Out),
      pos_(o.pos_),
      offset_(o.offset_),
      focus_(o.focus_),
      cursorOn_(o.cursorOn_),
      id_(o.id_),
      tag_(o.tag_) {
  // Reserved before the assignment, so the copy starts with the same spare room as a newly built
  // input. The id and tag are copied too, so a blink message already under way is accepted by the
  // copy.
  runes_.reserve(std::max(kReserve, o.runes_.size()));
  runes_ = o.runes_;
}

TextInput& TextInput::operator=(const TextInput& o) {
  // Without this test, wiping would destroy the very text about to be copied.
  if (this == &o) return *this;
  // The old text is overwritten while its buffer is still held; the reserve further down may give
  // that buffer up.
  wipe();
  Prompt = o.Prompt;
  Placeholder = o.Placeholder;
  Echo = o.Echo;
  EchoChar = o.EchoChar;
  Width = o.Width;
  CharLimit = o.CharLimit;
  PromptStyle = o.PromptStyle;
  TextStyle = o.TextStyle;
  PlaceholderStyle = o.PlaceholderStyle;
  CursorStyle = o.CursorStyle;
  Out = o.Out;
  runes_.reserve(std::max(kReserve, o.runes_.size()));
  runes_ = o.runes_;
  pos_ = o.pos_;
  offset_ = o.offset_;
  focus_ = o.focus_;
  cursorOn_ = o.cursorOn_;
  id_ = o.id_;
  tag_ = o.tag_;
  return *this;
}

void TextInput::wipe() {
  // Covers the whole capacity and the terminator, not just the current length, since erased text
  // may have stood further back. explicit_bzero is used because the compiler may not drop it as a
  // dead store.
  explicit_bzero(runes_.data(), (runes_.capacity() + 1) * sizeof(char32_t));
  runes_.clear();
}

void TextInput::SetValue(std::string_view v) {
  wipe();
  std::u32string r = toRunes(v);
  // The limit counts code points, not bytes or columns.
  if (CharLimit > 0 && static_cast<int>(r.size()) > CharLimit) r.resize(static_cast<size_t>(CharLimit));
  runes_.reserve(std::max(kReserve, r.size()));
  runes_.append(r);
  explicit_bzero(r.data(), r.size() * sizeof(char32_t));
  pos_ = Length();
  offset_ = 0;
}

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : runes_) base::Utf8AppendRune(out, r);
  return out;
}

// Clamping lets the arrow keys pass pos_ - 1 or pos_ + 1 without checking for the ends.
void TextInput::SetCursor(int pos) { pos_ = std::clamp(pos, 0, Length()); }

// Starts no timer itself: the blinking begins when the command from Blink is run or the next
// handled key returns one.
void TextInput::Focus() {
  focus_ = true;
  cursorOn_ = true;
}

void TextInput::Blur() {
  focus_ = false;
  cursorOn_ = false;
}

Cmd TextInput::Blink() const {
  // The message carries the tag as it is now, so raising tag_ later makes this tick stale.
  BlinkMsg m{id_, tag_};
  return Tick(kBlink, [m](std::chrono::steady_clock::time_point) { return Msg(m); });
}

void TextInput::insert(std::u32string_view r) {
  if (CharLimit > 0) {
    int room = CharLimit - Length();
    if (room <= 0) return;
    // Input beyond the limit is cut, not refused: with a limit of 5 and 4 characters present, only
    // the first new one goes in.
    if (static_cast<int>(r.size()) > room) r = r.substr(0, static_cast<size_t>(room));
  }
  runes_.insert(static_cast<size_t>(pos_), r);
  pos_ += static_cast<int>(r.size());
}

void TextInput::erase(int from, int to) {
  // Clamping turns a delete at the end of the text, from pos_ to pos_ + 1, into an empty range
  // that changes nothing.
  from = std::clamp(from, 0, Length());
  to = std::clamp(to, 0, Length());
  if (from >= to) return;
  runes_.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
  // What moved down leaves its old copy at the end of the buffer.
  explicit_bzero(runes_.data() + runes_.size(), static_cast<size_t>(to - from) * sizeof(char32_t));
  pos_ = from;
}

// Skips blanks first, then the word before them: in "ab cd " from position 6 it passes 5 and stops
// at 3.
int TextInput::wordLeft() const {
  int i = pos_;
  while (i > 0 && isSpace(runes_[static_cast<size_t>(i - 1)])) --i;
  while (i > 0 && !isSpace(runes_[static_cast<size_t>(i - 1)])) --i;
  return i;
}

// Mirrors wordLeft but stops behind the word: in "ab cd" from position 2 it skips to 3 and ends at
// 5.
int TextInput::wordRight() const {
  int i = pos_;
  while (i < Length() && isSpace(runes_[static_cast<size_t>(i)])) ++i;
  while (i < Length() && !isSpace(runes_[static_cast<size_t>(i)])) ++i;
  return i;
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* b = msg.As<BlinkMsg>()) {
    // An unfocused input returns no new command, so its chain of ticks ends here.
    if (!focus_ || b->ID != id_ || b->Tag != tag_) return {};
    cursorOn_ = !cursorOn_;
    ++tag_;
    return Blink();
  }
  const auto* k = msg.As<KeyMsg>();
  if (!k || !focus_) return {};
  const std::string& key = k->Key;
  if (key == "backspace" || key == "ctrl+h") {
    if (pos_ > 0) erase(pos_ - 1, pos_);
  } else if (key == "delete" || key == "ctrl+d") {
    erase(pos_, pos_ + 1);
  } else if (key == "left" || key == "ctrl+b") {
    SetCursor(pos_ - 1);
  } else if (key == "right" || key == "ctrl+f") {
    SetCursor(pos_ + 1);
  } else if (key == "home" || key == "ctrl+a") {
    SetCursor(0);
  } else if (key == "end" || key == "ctrl+e") {
    SetCursor(Length());
  } else if (key == "ctrl+u") {
    erase(0, pos_);
  } else if (key == "ctrl+k") {
    erase(pos_, Length());
  } else if (key == "ctrl+w" || key == "alt+backspace") {
    erase(wordLeft(), pos_);
  } else if (key == "ctrl+left" || key == "alt+left" || key == "alt+b") {
    // In a masked text a stop between words would show where the blanks are, so the jump goes all
    // the way.
    SetCursor(Echo == EchoMode::Password ? 0 : wordLeft());
  } else if (key == "ctrl+right" || key == "alt+right" || key == "alt+f") {
    SetCursor(Echo == EchoMode::Password ? Length() : wordRight());
  } else if (IsPrintableKey(key)) {
    std::u32string r = toRunes(key);
    insert(r);
  } else {
    // An unhandled key leaves the tag alone, so the running blink carries on undisturbed.
    return {};
  }
  // A key shows the cursor at once and starts the blink over.
  cursorOn_ = true;
  // The tick still pending now carries an old tag and is dropped on arrival, which keeps a single
  // chain running.
  ++tag_;
  return Blink();
}

std::string TextInput::View() const {
  std::string out = PromptStyle.Render(Prompt, Out);
  if (runes_.empty() && !Placeholder.empty()) {
    std::u32string p = toRunes(Placeholder);
    std::string first, rest;
    // The first character is split off because the cursor sits on it while the field is empty.
    base::Utf8AppendRune(first, p[0]);
    for (size_t i = 1; i < p.size(); ++i) base::Utf8AppendRune(rest, p[i]);
    out += focus_ && cursorOn_ ? CursorStyle.Render(first, Out) : PlaceholderStyle.Render(first, Out);
    out += PlaceholderStyle.Render(rest, Out);
    int w = style::DisplayWidth(Placeholder);
    if (Width > w) out.append(static_cast<size_t>(Width - w), ' ');
    return out;
  }

  auto glyph = [&](size_t i) {
    std::string g;
    if (Echo == EchoMode::Password) {
      g = EchoChar;
    } else {
      base::Utf8AppendRune(g, runes_[i]);
    }
    return g;
  };
  // Masked cells take the width of EchoChar, so a wide character in the secret does not show by
  // its size.
  auto widthOf = [&](size_t i) { return Echo == EchoMode::Password ? style::DisplayWidth(EchoChar) : style::RuneWidth(runes_[i]); };

  // The window [offset, ...) keeps the cursor (and the cell after the text) in view.
  int room = Width > 0 ? Width : 1 << 20;
  int& off = const_cast<int&>(offset_);
  // The offset lasts from one call to the next, so the window moves only when the cursor would
  // leave it.
  if (pos_ < off) off = pos_;
  // Columns taken by the characters in [from, to). With Width 5 and the cursor behind "abcdef", 6
  // + 1 exceeds 5, so the offset rises to 2, where 4 + 1 fits and "cdef" is shown with the cursor
  // after it.
  auto span = [&](int from, int to) {
    int w = 0;
    for (int i = from; i < to; ++i) w += widthOf(static_cast<size_t>(i));
    return w;
  };
  while (off < pos_ && span(off, pos_) + 1 > room) ++off;

  std::string text;
  int used = 0;
  for (int i = off; i < Length(); ++i) {
    int w = widthOf(static_cast<size_t>(i));
    // A wide character that does not fit at the right edge ends the text; the fill at the end
    // makes up the missing column.
    if (used + w > room) break;
    std::string g = glyph(static_cast<size_t>(i));
    if (i == pos_ && focus_ && cursorOn_) {
      text += CursorStyle.Render(g, Out);
    } else {
      text += TextStyle.Render(g, Out);
    }
    used += w;
  }
  if (pos_ == Length() && used < room) {
    // The cell is written in the off phase too, so the field keeps its width while the cursor
    // blinks.
    text += focus_ && cursorOn_ ? CursorStyle.Render(" ", Out) : " ";
    used += 1;
  }
  out += text;
  if (Width > used) out.append(static_cast<size_t>(Width - used), ' ');
  return out;
}

}  // namespace tolvane::tui
