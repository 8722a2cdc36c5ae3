// The widgets screens are made of: a list with a filter and pages, a one-line
// text input (masked for secrets), a file browser, a scrolling viewport and a
// row of buttons; and a driver that runs a model without a terminal. Each
// widget is a value its screen owns: the screen passes messages on (Update)
// and places what it draws (View).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style/style.h"
#include "tui/tui.h"

namespace tolvane::tui {

// ---------------------------------------------------------------------------
// Text input.

enum class EchoMode : uint8_t { Normal, Password };

// Its own blink timer; each input only takes the ticks it scheduled.
struct BlinkMsg {
  int ID = 0;
  int Tag = 0;
};

class TextInput {
 public:
  TextInput();
  ~TextInput();
  TextInput(const TextInput& o);
  TextInput& operator=(const TextInput& o);

  std::string Prompt;
  std::string Placeholder;
  EchoMode Echo = EchoMode::Normal;
  std::string EchoChar = "•";
  // Columns of the text area (the prompt not counted); 0: as long as the text.
  int Width = 0;
  // At most this many characters; 0: no limit.
  int CharLimit = 0;
  style::Style PromptStyle;
  style::Style TextStyle;
  style::Style PlaceholderStyle = style::Style().Fg(8);
  style::Style CursorStyle = style::Style().Reverse();
  style::Stream Out = style::Stream::Stdout;

  // The value, with the cursor at its end.
  void SetValue(std::string_view v);
  std::string Value() const;
  int Length() const { return static_cast<int>(runes_.size()); }
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorEnd() { SetCursor(Length()); }
  void Focus();
  void Blur();
  bool Focused() const { return focus_; }
  // The first tick of the cursor blink.
  Cmd Blink() const;

  // Editing keys when focused; its own blink ticks. Anything else is ignored.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void insert(std::u32string_view r);
  void erase(int from, int to);
  int wordLeft() const;
  int wordRight() const;
  void wipe();

  std::u32string runes_;
  int pos_ = 0;
  int offset_ = 0;  // first rune shown when the text is wider than Width
  bool focus_ = false;
  bool cursorOn_ = true;
  int id_;
  int tag_ = 0;
};

// ---------------------------------------------------------------------------
// List.

struct ListItem {
  std::string Title;
  std::string Description;
  // What the filter matches against; empty: the title.
  std::string FilterValue;
};

// None, being typed, applied.
enum class FilterState : uint8_t { Unfiltered, Filtering, FilterApplied };

struct ListStyles {
  style::Style Title = style::Style().Bold().Fg(0).Bg(12).Padding(0, 1);
  style::Style NormalTitle;
  style::Style NormalDesc = style::Style().Fg(8);
  style::Style SelectedTitle = style::Style().Bold().Fg(12);
  style::Style SelectedDesc = style::Style().Fg(12);
  style::Style SelectedMark = style::Style().Fg(12);
  style::Style Dim = style::Style().Fg(8);
  style::Style ActiveDot = style::Style().Fg(15);
};

// Keys (outside a filter being typed): up/k and down/j move, left/h/pgup and
// right/l/pgdown turn pages, home/g and end/G jump, "/" starts a filter, esc
// clears an applied one. While a filter is typed: enter applies it (an empty
// one is none), esc drops it, up/down move among the matches, everything else
// edits it. A filter matches an item when every word of it occurs in the item's
// filter value, ignoring case.
class List {
 public:
  List() = default;
  List(std::vector<ListItem> items, int width, int height);

  std::string Title;
  bool ShowTitle = true;
  bool ShowStatusBar = true;
  bool ShowPagination = true;
  bool ShowHelp = true;
  bool FilteringEnabled = true;
  // The default item look: a title line and a description line, `Spacing`
  // empty lines between items; without descriptions one line each.
  bool ShowDescription = true;
  int Spacing = 1;
  // Appended to the help line ("enter choose · esc back").
  std::string ExtraHelp;
  ListStyles Styles;
  style::Stream Out = style::Stream::Stdout;

  int ItemHeight() const { return ShowDescription ? 2 : 1; }
  void SetItems(std::vector<ListItem> items);
  const std::vector<ListItem>& Items() const { return items_; }
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  FilterState filterState() const { return state_; }
  bool SettingFilter() const { return state_ == FilterState::Filtering; }
  bool IsFiltered() const { return state_ == FilterState::FilterApplied; }
  std::string FilterValue() const { return filter_.Value(); }
  void ResetFilter();

  // The items shown (all, or the filter's matches) as positions in Items().
  const std::vector<int>& Visible() const { return visible_; }
  // The highlighted item among the visible ones; -1 when there is none.
  int Index() const { return visible_.empty() ? -1 : cursor_; }
  // Its position in Items(), or -1.
  int GlobalIndex() const { return visible_.empty() ? -1 : visible_[static_cast<size_t>(cursor_)]; }
  const ListItem* SelectedItem() const;
  // Highlights the visible item `i` and shows its page.
  void Select(int i);

  int PerPage() const;
  int Page() const { return cursor_ / PerPage(); }
  int TotalPages() const;

  Cmd Update(const Msg& msg);
  // Exactly Height() lines when a height is set.
  std::string View() const;

 private:
  void refilter();
  void move(int d);
  void turn(int pages);
  int topRows() const;
  int bottomRows() const;
  std::string helpLine() const;

  std::vector<ListItem> items_;
  std::vector<int> visible_;
  int cursor_ = 0;
  int width_ = 0;
  int height_ = 0;
  FilterState state_ = FilterState::Unfiltered;
  TextInput filter_;
};

// ---------------------------------------------------------------------------
// Viewport.

// A block of lines seen through a window: lines wider than the window are cut
// at its right edge, tabs become spaces. Keys: up/k, down/j one line; pgup/b,
// pgdown/f/space one page; ctrl+u, ctrl+d half a page; home/g, end/G.
class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(width), height_(height) {}

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetContent(std::string_view s);
  int TotalLines() const { return static_cast<int>(lines_.size()); }
  int YOffset() const { return y_; }
  void SetYOffset(int y);
  bool AtTop() const { return y_ <= 0; }
  bool AtBottom() const { return y_ >= maxOffset(); }
  void LineUp(int n) { SetYOffset(y_ - n); }
  void LineDown(int n) { SetYOffset(y_ + n); }
  void PageUp() { LineUp(std::max(1, height_)); }
  void PageDown() { LineDown(std::max(1, height_)); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(maxOffset()); }

  Cmd Update(const Msg& msg);
  // Height() lines, each exactly Width() columns.
  std::string View() const;

 private:
  int maxOffset() const { return std::max(0, TotalLines() - height_); }
  std::vector<std::string> lines_;
  int width_ = 0;
  int height_ = 0;
  int y_ = 0;
};

// ---------------------------------------------------------------------------
// File browser.

struct FileEntry {
  std::string Name;
  bool Dir = false;      // a folder, or a link to one
  bool Symlink = false;
  uint64_t Size = 0;
};

// The result of reading a folder, for the browser that asked.
struct ReadDirMsg {
  int ID = 0;
  int Gen = 0;
  std::string Dir;
  std::vector<FileEntry> Entries;
  std::string Error;
};

// Reads one folder: folders first, then files, each in byte order of their
// names; entries beginning with "." only when `hidden`.
ReadDirMsg ReadDir(const std::string& dir, bool hidden);

// Keys: up/k, down/j, pgup, pgdown, home/g, end/G move; right/l opens the
// highlighted folder; left/h/backspace goes up; enter chooses the highlighted
// entry when it is of an allowed kind, else opens it when it is a folder.
class FilePicker {
 public:
  FilePicker();

  std::string CurrentDirectory = ".";
  // Extensions with their dot (".pem"); empty allows any file.
  std::vector<std::string> AllowedTypes;
  bool FileAllowed = true;
  bool DirAllowed = false;
  bool ShowHidden = false;
  // Height from the window size (less 5 rows) instead of Height.
  bool AutoHeight = true;
  int Height = 10;
  style::Style Cursor = style::Style().Bold().Fg(12);
  style::Style Selected = style::Style().Bold().Fg(12);
  style::Style DirStyle = style::Style().Fg(6);
  style::Style Disabled = style::Style().Fg(8);
  style::Stream Out = style::Stream::Stdout;

  // Reads CurrentDirectory (on a task of its own).
  Cmd Init();
  Cmd Update(const Msg& msg);
  std::string View() const;

  // The path chosen by the message the last Update took; empty when none.
  const std::string& Chosen() const { return chosen_; }
  // The highlighted entry's path; empty when the folder shows nothing.
  std::string Highlighted() const;
  bool Loading() const { return loading_; }
  const std::string& Error() const { return error_; }
  const std::vector<FileEntry>& Entries() const { return entries_; }
  bool CanChoose(const FileEntry& e) const;

 private:
  Cmd read(std::string dir);
  void moveBy(int d);

  int id_;
  int gen_ = 0;
  bool loading_ = false;
  std::vector<FileEntry> entries_;
  std::string error_;
  std::string chosen_;
  std::string reselect_;  // after going up: the folder we came from
  int cursor_ = 0;
  int top_ = 0;
};

// ---------------------------------------------------------------------------
// Buttons.

// The labels side by side, `gap` spaces apart: the focused one in `focused`,
// the others in `normal`.
std::string Buttons(const std::vector<std::string>& labels, int focus, style::Style normal, style::Style focused,
                    int gap = 2, style::Stream out = style::Stream::Stdout);

// Whether a key name is one printable character (what a text takes).
bool IsPrintableKey(std::string_view key);

// ---------------------------------------------------------------------------
// Running a model without a terminal (tests, scripted runs).

// Messages are delivered one by one. Func commands run on the calling task and
// their messages are delivered at once, or, while `HoldFuncs` is set, kept
// until RunHeld. Ticks are kept until FireTicks. Quit ends the run: later
// messages are dropped.
class Driver {
 public:
  explicit Driver(Model& m, bool start = true);
  void Start();
  void Send(const Msg& m);
  void Key(const std::string& k) { Send(KeyMsg{k}); }
  void Keys(std::initializer_list<std::string> ks) {
    for (const std::string& k : ks) Key(k);
  }
  void Size(int w, int h) { Send(WindowSizeMsg{w, h}); }
  // The held Func commands, run now and their messages delivered in order.
  void RunHeld();
  // The ticks due so far, each once.
  void FireTicks();
  size_t Held() const { return held_.size(); }
  bool Quit() const { return quit_; }
  std::string View() { return model_.View(); }

  bool HoldFuncs = false;

 private:
  void run(Cmd c);

  Model& model_;
  bool quit_ = false;
  std::vector<std::function<Msg()>> held_;
  std::vector<std::function<Msg(std::chrono::steady_clock::time_point)>> ticks_;
};

}  // namespace tolvane::tui
