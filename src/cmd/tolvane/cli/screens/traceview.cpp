// The trace viewer: list pane, detail pane, follow mode, sections and
// horizontal scrolling, and the runner that fills the framework's slot.

#include "cmd/tolvane/cli/screens/traceview.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/format.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/screens/dialog.h"
#include "cmd/tolvane/cli/tracetext.h"
#include "tui/style/style.h"

namespace tolvane::cli {

namespace {

namespace st = tui::style;

// Each line styled on its own, so a block gets no padding and every line
// stands alone when the detail pane cuts it.
std::string renderLines(const Style& s, std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += s.Render(line);
    // The check comes after the render, so text with no newline and the empty piece after a last
    // newline are rendered too. "a\n" gives two pieces, and the line count of the input is kept.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// A trailing newline gives a last empty element, and empty input gives one empty line: "a\n"
// becomes "a" and "". Joining the result with newlines therefore restores the text with the same
// number of lines.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string padRight(std::string s, int w) {
  // Width is counted in display columns, not bytes, so styled or multi-byte text still lines up. A
  // string already wide enough comes back as it is.
  int have = st::DisplayWidth(s);
  if (have < w) s.append(static_cast<size_t>(w - have), ' ');
  return s;
}

// Entries that look the same to a reader of the list.
bool sameEntry(const trace::Entry& a, const trace::Entry& b) {
  return a.Timestamp == b.Timestamp && a.PID == b.PID && a.Op == b.Op && a.Source == b.Source;
}

// One timer message is asked for at a time. Init starts the chain and Update asks for the next one
// on each tickMsg.
tui::Cmd nextTick() {
  return tui::Tick(kTraceViewRefresh, [](std::chrono::steady_clock::time_point t) { return tui::Msg(tickMsg{t}); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers.

std::string prettyJSON(std::string_view s, int /*width*/) {
  auto block = indentJSON(s, "    ", "  ");
  if (!block) return std::string(s);
  // indentJSON puts the four-space prefix before every line but the first, so the first gets it
  // here.
  return "    " + *block;
}

std::string jsonPreview(std::string_view s, int maxLines) {
  std::vector<std::string> ls = lines(safeText(prettyJSON(s)));
  // At exactly maxLines the text is whole, because the count line would take the place of the one
  // line it hides. With a limit of 10, an 11-line text shows ten lines and "1 more lines".
  if (static_cast<int>(ls.size()) <= maxLines) return renderLines(tvDim, base::JoinStrings(ls, "\n"));
  std::vector<std::string> head(ls.begin(), ls.begin() + maxLines);
  return renderLines(tvDim, base::JoinStrings(head, "\n")) + "\n" +
         tvDim.Render(base::Sprintf("    … %d more lines (e to expand)", static_cast<int>(ls.size()) - maxLines));
}

std::string hScrollContent(std::string_view content, int offset) {
  std::vector<std::string> out;
  for (const std::string& line : lines(content)) {
    // A line exactly as wide as the offset has nothing left either. At offset 3, "abc" becomes
    // empty and "abcdefgh" becomes "defgh"; the emptied line stays in the output, so later lines
    // keep their positions.
    if (st::DisplayWidth(line) <= offset) {
      out.emplace_back();
    } else {
      out.push_back(st::Cut(line, offset, 9999));
    }
  }
  return base::JoinStrings(out, "\n");
}

// ---------------------------------------------------------------------------
// The model.

traceViewModel::traceViewModel(const DialogOptions& d, std::vector<std::string> c, bool f)
    : dlg(&d), cats(std::move(c)), follow(f) {
  (void)trace::ReadRecentInto(kTraceViewWindow, cats, entries);  // what could be read is shown
  // Entries run from oldest to newest, so the last index is the newest. listOff stays 0 until the
  // first window size brings ensureVisible into play.
  cursor = entries.empty() ? 0 : count() - 1;
}

tui::Cmd traceViewModel::Init() { return nextTick(); }

int traceViewModel::listWidth() const { return std::max(winW - 4, 30); }
int traceViewModel::listHeight() const { return std::max(winH / 3, 3); }
int traceViewModel::detailWidth() const { return std::max(winW - 4, 30); }
// The five rows are the top and bottom borders of both panes and the hint line. A height of 30
// gives a list of 10 and a detail pane of 30 - 10 - 5 = 15.
int traceViewModel::detailHeight() const { return std::max(winH - listHeight() - 5, 3); }

// Scrolls the list by the least amount that brings the cursor into view. With ten rows, cursor 39
// and offset 0, the offset becomes 30, so rows 30 to 39 show.
void traceViewModel::ensureVisible() {
  if (cursor < listOff) listOff = cursor;
  if (cursor >= listOff + listHeight()) listOff = cursor - listHeight() + 1;
}

std::unordered_map<std::string, std::string> traceViewModel::detailSections() const {
  std::unordered_map<std::string, std::string> out;
  if (!cursorValid()) return out;
  const trace::Entry& e = entries[static_cast<size_t>(cursor)];
  // These keys must be spelled as updateDetail spells them, arrow, space, name. toggleAll stores
  // the open state under the keys from here and updateDetail looks it up under its own.
  for (auto [arrow, m] : {std::pair{"→ ", &e.Args}, std::pair{"← ", &e.Result}}) {
    if (!m->is_object()) continue;
    for (const auto& [k, v] : m->items()) {
      if (auto text = isJSONString(v)) out[std::string(arrow) + k] = *text;
    }
  }
  return out;
}

void traceViewModel::updateDetail() {
  // Before the first window size there is no viewport to fill. With no entry selected the old text
  // stays in place, but view() shows its own message instead.
  if (!vpReady || !cursorValid()) return;
  const trace::Entry& e = entries[static_cast<size_t>(cursor)];
  std::string s;
  lineSection_.clear();
  // Appends text and keeps lineSection_ in step with it, one element for each line. Only the first
  // line carries the section key; a block of 11 lines pushes that element and ten empty ones.
  // Enter in the detail pane looks a line up by its index, so text added to s by another way would
  // shift every later header.
  auto add = [&](const std::string& text, const std::string& section = "") {
    s += text + "\n";
    lineSection_.push_back(section);
    for (size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); n > 0; --n) {
      lineSection_.emplace_back();
    }
  };
  add(renderLines(tvOpStyle, safeText(e.Op)));
  add(tvDim.Render(dateTimeMillis(e.Timestamp)));
  if (!e.Duration.empty()) add(renderLines(tvDim, "Duration: " + safeText(e.Duration)));
  add(renderLines(tvDim, base::Sprintf("PID: %d  Source: %s", e.PID, safeText(e.Source))));
  if (!e.Error.empty()) add(renderLines(tvErrStyle, "Error: " + safeText(e.Error)));
  add("");
  auto group = [&](const char* title, const char* arrow, const base::Json& m, bool blankAfter) {
    std::vector<std::string> keys = sortedMapKeys(m);
    if (keys.empty()) return;
    add(tvKeyStyle.Render(title));
    for (const std::string& k : keys) {
      const base::Json& v = m.at(k);
      if (auto text = isJSONString(v)) {
        std::string key = std::string(arrow) + " " + k;
        // A missing key and a stored false both mean closed, so sections start closed without
        // being entered in the map.
        bool open = expanded.contains(key) && expanded.at(key);
        add(renderLines(tvKeyStyle, "  " + safeText(k, true) + (open ? ": ▼" : ": ▶")), key);
        // The value is added without a section key, so only the header line toggles it. A closed
        // section still shows up to ten lines of its value.
        add(open ? safeText(prettyJSON(*text)) : jsonPreview(*text, 10));
      } else {
        add(renderLines(tvKeyStyle, "  " + safeText(k, true) + ": ") + renderLines(tvValStyle, safeText(traceValueText(v))));
      }
    }
    if (blankAfter) add("");
  };
  group("Request", "→", e.Args, true);
  group("Response", "←", e.Result, false);
  // The text is kept here without horizontal scrolling. applyHScroll cuts a fresh copy from it
  // each time, so scrolling left can bring columns back.
  detailRaw = std::move(s);
  applyHScroll();
}

void traceViewModel::applyHScroll() {
  if (!vpReady) return;
  vp.SetContent(hScroll > 0 ? hScrollContent(detailRaw, hScroll) : detailRaw);
}

// Opens every section of the selected entry if at least one is closed, and closes them all only
// when all are open. With no sections the loops store nothing.
void traceViewModel::toggleAll() {
  auto sections = detailSections();
  bool allOpen = !sections.empty();
  for (const auto& [k, text] : sections) {
    // contains() must come first, since at() throws for a key that was never toggled.
    if (!expanded.contains(k) || !expanded.at(k)) allOpen = false;
  }
  for (const auto& [k, text] : sections) expanded[k] = !allOpen;
  updateDetail();
}

// Called after the cursor has changed. Section keys hold names and not entries, so without the
// clear a "→ body" opened in one entry would also be open in the next.
void traceViewModel::moved() {
  ensureVisible();
  expanded.clear();
  hScroll = 0;
  updateDetail();
}

// Reads the log again and keeps the screen as it is when nothing changed. The sizes are compared
// first, so front() and back() are only reached with both lists non-empty. It does not go through
// moved(), so open sections and the horizontal offset survive new entries.
void traceViewModel::refresh() {
  std::vector<trace::Entry> fresh;
  (void)trace::ReadRecentInto(kTraceViewWindow, cats, fresh);  // errors leave what was read
  // A log trimmed (or cleared and written again) to as many entries as before
  // holds other entries: the newest or oldest entry then differs.
  bool changed = fresh.size() != entries.size() ||
                 (!fresh.empty() && (!sameEntry(fresh.back(), entries.back()) || !sameEntry(fresh.front(), entries.front())));
  if (!changed) return;
  entries = std::move(fresh);
  // A shorter log can leave the cursor past the end: cursor 4 with two entries left becomes 1. An
  // empty log gives 0, which cursorValid() rejects.
  if (cursor >= count()) cursor = entries.empty() ? 0 : count() - 1;
  if (follow && !entries.empty()) cursor = count() - 1;
  ensureVisible();
  updateDetail();
}

tui::Cmd traceViewModel::Update(const tui::Msg& msg) {
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    winW = ws->Width;
    // The height left after the banner's rows, which View() puts back on top.
    winH = tuiHeight(*dlg, ws->Height);
    if (!vpReady) {
      vp = tui::Viewport(detailWidth(), detailHeight());
      vpReady = true;
    } else {
      vp.SetSize(detailWidth(), detailHeight());
    }
    ensureVisible();
    updateDetail();
    return {};
  }
  if (msg.Is<tickMsg>()) {
    refresh();
    // Without a new timer here the log would be read once more and then never again.
    return nextTick();
  }
  const auto* k = msg.As<tui::KeyMsg>();
  if (!k) {
    if (focus == 1) return vp.Update(msg);
    return {};
  }
  const std::string& key = k->Key;
  if (key == "q" || key == "esc" || key == "ctrl+c") {
    // view() returns an empty string from here on. The cursor keeps its value for the runner to
    // read.
    quitting = true;
    return tui::Quit();
  }
  if (key == "tab") {
    focus = (focus + 1) % 2;
    return {};
  }
  if (key == "f") {
    follow = !follow;
    if (follow && !entries.empty()) {
      cursor = count() - 1;
      ensureVisible();
      updateDetail();
    }
    return {};
  }
  // "n" and "p" are handled before the keys are split by pane, so they change the entry while the
  // detail pane has the focus.
  if (key == "n") {
    if (cursor < count() - 1) {
      ++cursor;
      moved();
    }
    return {};
  }
  if (key == "p") {
    if (cursor > 0) {
      --cursor;
      // Follow mode must end when the user steps back, or the next change of the log would pull
      // the cursor to the newest entry again.
      follow = false;
      moved();
    }
    return {};
  }
  return focus == 0 ? updateList(key) : updateDetailKeys(msg, key);
}

tui::Cmd traceViewModel::updateList(const std::string& key) {
  const int n = count();
  // Compared at the end, so a key that cannot move the cursor, such as "up" on the first entry,
  // leaves open sections and scrolling alone.
  const int before = cursor;
  if (key == "up" || key == "k") {
    if (cursor > 0) {
      --cursor;
      follow = false;
    }
  } else if (key == "down" || key == "j") {
    if (cursor < n - 1) ++cursor;
  } else if (key == "home" || key == "g") {
    cursor = 0;
    follow = false;
  } else if (key == "end" || key == "G") {
    cursor = std::max(n - 1, 0);
  } else if (key == "pgup") {
    cursor = std::max(cursor - listHeight(), 0);
    follow = false;
  } else if (key == "pgdown") {
    // With an empty list n - 1 is -1, and the outer max brings the cursor back to 0.
    cursor = std::max(std::min(cursor + listHeight(), n - 1), 0);
  } else if (key == "enter") {
    focus = 1;
  } else if (key == "e") {
    toggleAll();
  }
  if (cursor != before) moved();
  return {};
}

tui::Cmd traceViewModel::updateDetailKeys(const tui::Msg& msg, const std::string& key) {
  if (key == "up" || key == "k") {
    vp.LineUp(1);
  } else if (key == "down" || key == "j") {
    vp.LineDown(1);
  } else if (key == "left" || key == "h") {
    if (hScroll > 0) {
      hScroll = std::max(hScroll - 8, 0);
      applyHScroll();
    }
  } else if (key == "right" || key == "l") {
    hScroll += 8;
    applyHScroll();
  } else if (key == "e") {
    toggleAll();
  } else if (key == "enter" || key == " ") {
    // The detail pane has no cursor of its own. The line at the top of the pane counts as the
    // chosen one, so a header has to be scrolled there before it can be toggled.
    size_t top = static_cast<size_t>(vp.YOffset());
    if (vpReady && cursorValid() && top < lineSection_.size() && !lineSection_[top].empty()) {
      // This reference points into lineSection_, which updateDetail clears, so it must not be used
      // after that call.
      const std::string& s = lineSection_[top];
      expanded[s] = !(expanded.contains(s) && expanded.at(s));
      updateDetail();
    }
  } else {
    return vp.Update(msg);
  }
  return {};
}

std::string traceViewModel::listRow(int i) const {
  const trace::Entry& e = entries[static_cast<size_t>(i)];
  // The 20 columns are the time (8), a space, the source (7), a space, the ellipsis (1) and the
  // error mark with its space (2).
  const int opRoom = listWidth() - 20;
  std::string op = safeText(e.Op, true);
  if (st::DisplayWidth(op) > opRoom) op = st::Strip(st::Cut(op, 0, std::max(opRoom, 0))) + "…";
  std::string time = clockSeconds(e.Timestamp);
  std::string src = padRight(safeText(e.Source, true), 7);
  const bool failed = !e.Error.empty();
  if (i == cursor) {
    // The selected row is built without inner styles, because the end of one would also end the
    // highlight part way along the row.
    std::string plain = time + " " + src + " " + op + (failed ? " ✗" : "");
    return tvSelected.Render(padRight(tui::CutToWidth(plain, listWidth()), listWidth()));
  }
  std::string row = tvDim.Render(time) + " " + tvSrc.Render(src) + " " + op;
  if (failed) row += " " + tvErrStyle.Render("✗");
  return tui::CutToWidth(row, listWidth());
}

std::string traceViewModel::view() const {
  // Nothing can be laid out before the first window size.
  if (quitting || winW == 0) return "";
  std::vector<std::string> rows;
  for (int i = listOff; i < std::min(listOff + listHeight(), count()); ++i) rows.push_back(listRow(i));
  while (static_cast<int>(rows.size()) < listHeight()) rows.emplace_back();
  std::string list = (focus == 0 ? tvBorderFocus : tvBorderLeft)
                         .Width(listWidth())
                         .Height(listHeight())
                         .Render(base::JoinStrings(rows, "\n"));
  std::string body = vpReady && cursorValid() ? vp.View() : "No entry selected";
  std::string detail =
      (focus == 1 ? tvBorderFocus : tvBorderRight).Width(detailWidth()).Height(detailHeight()).Render(body);
  std::string hint =
      focus == 0
          ? base::Sprintf("  %d entries · ↑↓ navigate · n/p next/prev · e expand · tab pane · f follow · q quit", count())
          : base::Sprintf("  %d entries · ↑↓ scroll · n/p next/prev · ←→ h-scroll · e expand · tab pane · q quit",
                          count());
  std::string out = st::JoinVertical(st::Align::Start, {list, detail}) + "\n" + tvHintStyle.Render(hint);
  if (follow) out += tvSrc.Render(" [FOLLOW]");
  return out;
}

std::string traceViewModel::View() { return withBanner(*dlg, view()); }

// ---------------------------------------------------------------------------
// The runner.

base::Status runTraceViewerScreen(CliRun& run, const std::vector<std::string>& cats, bool follow) {
  traceViewModel m(dialogOpts(run), cats, follow);
  // The program writes to the descriptor directly, so text still in stdio's buffer has to go out
  // first to keep its place ahead of the screen.
  std::fflush(stdout);
  tui::ProgramOptions o;
  o.InputFd = STDIN_FILENO;
  o.OutputFd = STDOUT_FILENO;
  o.AltScreen = true;
  try {
    // The program leaves the alternate screen however Run ends, a throw included.
    tui::Program p(m, o);
    // A failed run returns here, so no entry is printed after it.
    if (auto s = p.Run(); !s) return s;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("trace viewer: %s", e.what()));
  }
  // The program object is gone by now and the normal screen is back, so the entry stays in the
  // terminal. After an empty log the cursor is 0 and the check fails.
  if (m.cursor >= 0 && m.cursor < static_cast<int>(m.entries.size())) {
    printTraceEntry(m.entries[static_cast<size_t>(m.cursor)]);
  }
  return {};
}

// The trace viewer behind the trace command of every run.
void traceViewerScreenStep(CliRun& run) {
  ScreenHooks& h = screenHooks(run);
  // A hook that is already set is kept. The lambda holds run by reference, so it must not be
  // called after run is gone.
  if (!h.traceViewerScreen) {
    h.traceViewerScreen = [&run](const std::vector<std::string>& cats, bool follow) {
      return runTraceViewerScreen(run, cats, follow);
    };
  }
}

}  // namespace tolvane::cli
