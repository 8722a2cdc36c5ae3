// Key names of the bytes a terminal sends: control characters, CSI and SS3
// sequences with xterm modifiers, ESC-prefixed Alt keys and UTF-8 characters.

#include <string>
#include <vector>

#include "tui/tui.h"

namespace tolvane::tui {

namespace {

// "ctrl+", "alt+", "shift+" from an xterm modifier parameter (1 + bits).
std::string modifierPrefix(int m) {
  if (m < 2) return "";
  // m = 6 gives bits 5, which is 4 + 1, hence "ctrl+shift+". The order of the prefixes is fixed,
  // so one combination has one name.
  int bits = m - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::vector<int> params(std::string_view s) {
  std::vector<int> out;
  // -1 means no digit seen yet: ";5" gives {0, 5} and an empty string gives {0}. The result holds
  // at least one number, so Feed may read p[0] unchecked.
  int cur = -1;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur * 10) + (c - '0');
      // The cap keeps cur * 10 inside an int however many digits arrive.
      if (cur > 100000) cur = 100000;
    } else if (c == ';') {
      out.push_back(cur < 0 ? 0 : cur);
      cur = -1;
    }
  }
  out.push_back(cur < 0 ? 0 : cur);
  return out;
}

std::string tildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: case 12: case 13: case 14: case 15: return "f" + std::to_string(n - 10);
    // The numbers skip 16 and 22, so the offset grows: 15 is f5, 17 is f6, 21 is f10 and 23 is
    // f11.
    case 17: case 18: case 19: case 20: case 21: return "f" + std::to_string(n - 11);
    case 23: case 24: return "f" + std::to_string(n - 12);
    default: return "";
  }
}

std::string finalKey(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return "";
  }
}

std::string controlKey(unsigned char c) {
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x09: return "tab";
    case 0x0a: case 0x0d: return "enter";
    case 0x08: case 0x7f: return "backspace";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    default: return "ctrl+" + std::string(1, static_cast<char>('a' + c - 1));
  }
}

// Bytes of the UTF-8 character that starts with `c`; 1 for a stray byte.
size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  // A key may be split over two reads: "\x1b[1;5" yields nothing and stays in held_, and a later
  // "C" completes it as "ctrl+right". Each break out of the outer loop leaves i at the start of
  // such an unfinished piece.
  held_.append(bytes);
  std::vector<KeyMsg> out;
  size_t i = 0;
  const std::string& b = held_;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) break;  // a lone ESC, or the start of a sequence
      char n = b[i + 1];
      if (n == '[') {
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
        if (j >= b.size()) {
          if (j - i > 32) {  // no terminal sends this: drop it
            i = j;
            continue;
          }
          break;
        }
        std::string_view body(b.data() + i + 2, j - i - 2);
        char f = b[j];
        std::vector<int> p = params(body);
        std::string name;
        int mod = p.size() > 1 ? p[1] : 0;
        if (f == '~') {
          name = tildeKey(p[0]);
        } else if (f == 'Z') {
          name = "shift+tab";
          // The name already has the shift, so a modifier in the sequence must not add it again.
          mod = 0;
        } else {
          name = finalKey(f);
        }
        // A sequence without a name is still skipped as a whole, or its bytes would come out as
        // typed letters.
        if (!name.empty()) out.push_back({modifierPrefix(mod) + name});
        i = j + 1;
        continue;
      }
      if (n == 'O') {
        if (i + 2 >= b.size()) break;
        if (std::string name = finalKey(b[i + 2]); !name.empty()) out.push_back({name});
        i += 3;
        continue;
      }
      if (n == 0x1b) {
        out.push_back({"esc"});
        // Only the first ESC is used up. The second may open a sequence, so ESC ESC [ A gives
        // "esc" and "up".
        i += 1;
        continue;
      }
      // ESC before a key: that key with Alt.
      unsigned char k = static_cast<unsigned char>(n);
      if (k < 0x20 || k == 0x7f) {
        out.push_back({"alt+" + controlKey(k)});
        i += 2;
        continue;
      }
      size_t len = utf8Length(k);
      if (i + 1 + len > b.size()) break;
      out.push_back({"alt+" + b.substr(i + 1, len)});
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out.push_back({controlKey(c)});
      ++i;
      continue;
    }
    size_t len = utf8Length(c);
    if (i + len > b.size()) break;
    out.push_back({b.substr(i, len)});
    i += len;
  }
  held_.erase(0, i);
  return out;
}

// The program loop calls this once the wait for more bytes has run out; only then is a lone ESC
// taken for the Esc key.
std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> out;
  if (held_.empty()) return out;
  if (held_ == "\x1b") {
    out.push_back({"esc"});
  } else if (held_.starts_with("\x1b[") || held_.starts_with("\x1bO")) {
    // An unfinished sequence: nothing a user meant to type.
  } else {
    // A character cut short: keep what decodes.
    std::string rest = held_;
    // Feed appends to held_, so leaving the bytes there would decode them twice.
    held_.clear();
    for (KeyMsg& k : Feed(rest)) out.push_back(std::move(k));
  }
  held_.clear();
  return out;
}

}  // namespace tolvane::tui
