// The list widget: items of a title and a description, a filter that can be
// typed, applied and dropped, pages, and the lines around them (title bar,
// status bar, page dots, help).

#include <algorithm>

#include "base/strings.h"
#include "tui/widgets.h"

namespace tolvane::tui {

namespace {

// `s` cut to `w` columns with "…" when it is longer.
std::string ellipsize(const std::string& s, int w) {
  if (w <= 0) return "";
  if (style::DisplayWidth(s) <= w) return s;
  // One column is left for the "…": a text of 8 columns at w = 5 becomes 4 columns and the mark.
  return style::Cut(s, 0, w - 1) + "…";
}

bool matches(const ListItem& it, const std::vector<std::string>& words) {
  // The words must come in lower case, as only the item's text is lowered here. Each of them has
  // to occur, in any order and inside longer words too.
  std::string hay = base::ToLowerASCII(it.FilterValue.empty() ? it.Title : it.FilterValue);
  for (const std::string& w : words) {
    if (hay.find(w) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

List::List(std::vector<ListItem> items, int width, int height) : items_(std::move(items)), width_(width), height_(height) {
  filter_.Prompt = "Filter: ";
  // Fills visible_, which the cursor, the pages and View work from; with items_ alone the list
  // would show "Nothing matched."
  refilter();
}

void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  // Outside filtering the highlight keeps its index in items_, not its item: after a change of
  // order it may stand on another one.
  refilter();
}

void List::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  cursor_ = std::clamp(cursor_, 0, std::max(0, static_cast<int>(visible_.size()) - 1));
}

void List::ResetFilter() {
  filter_.SetValue("");
  filter_.Blur();
  // Set before refilter(), which puts the cursor back on the highlighted item only when the state
  // is not Filtering.
  state_ = FilterState::Unfiltered;
  refilter();
}

void List::refilter() {
  // An index into items_, taken before visible_ and cursor_ change, so that it still names the
  // item highlighted until now.
  int keep = GlobalIndex();
  visible_.clear();
  std::vector<std::string> words;
  if (state_ != FilterState::Unfiltered) {
    for (std::string_view w : base::Fields(base::ToLowerASCII(filter_.Value()))) words.emplace_back(w);
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (words.empty() || matches(items_[i], words)) visible_.push_back(static_cast<int>(i));
  }
  cursor_ = 0;
  if (state_ != FilterState::Filtering) {
    // Leaving a filter keeps the item that was highlighted.
    auto it = std::find(visible_.begin(), visible_.end(), keep);
    if (it != visible_.end()) cursor_ = static_cast<int>(it - visible_.begin());
  }
}

const ListItem* List::SelectedItem() const {
  int g = GlobalIndex();
  // The pointer goes into items_, so it holds only until the next SetItems.
  return g < 0 ? nullptr : &items_[static_cast<size_t>(g)];
}

void List::Select(int i) {
  if (visible_.empty()) return;
  cursor_ = std::clamp(i, 0, static_cast<int>(visible_.size()) - 1);
}

int List::topRows() const {
  int rows = 0;
  // View adds the same rows under the same conditions, and the two must change together or a page
  // no longer fits. With the title hidden, filtering still takes its two rows, so opening the
  // input does not shift the list.
  if (ShowTitle || FilteringEnabled) rows += 2;
  if (ShowStatusBar) rows += 2;
  return rows;
}

int List::bottomRows() const { return 1 + (ShowPagination ? 1 : 0) + (ShowHelp ? 1 : 0); }

int List::PerPage() const {
  if (height_ <= 0) return std::max(1, static_cast<int>(items_.size()));
  int room = height_ - topRows() - bottomRows();
  // n items need n heights and n - 1 gaps, so one gap is added to the room before dividing. At
  // height 24 with 4 rows above, 3 below, items of 2 rows and Spacing 1, (17 + 1) / 3 = 6, and 6 *
  // 2 + 5 = 17 fits exactly.
  int per = (room + Spacing) / (ItemHeight() + Spacing);
  return std::max(1, per);
}

int List::TotalPages() const {
  int n = static_cast<int>(visible_.size());
  // Rounds up: 13 items at 6 a page give 18 / 6 = 3. An empty list still counts as one page.
  int per = PerPage();
  return std::max(1, (n + per - 1) / per);
}

void List::move(int d) {
  if (visible_.empty()) return;
  cursor_ = std::clamp(cursor_ + d, 0, static_cast<int>(visible_.size()) - 1);
}

void List::turn(int pages) {
  if (visible_.empty()) return;
  int per = PerPage();
  int page = std::clamp(Page() + pages, 0, TotalPages() - 1);
  if (page == Page()) return;
  // Keeps the row within the page: at 6 a page, index 8 is row 2 of page 1, and one page on is
  // index 14. With 13 items the cursor stops at 12.
  cursor_ = std::min(page * per + cursor_ % per, static_cast<int>(visible_.size()) - 1);
}

Cmd List::Update(const Msg& msg) {
  if (state_ == FilterState::Filtering) {
    if (!msg.Is<KeyMsg>()) return filter_.Update(msg);
    const std::string& key = msg.As<KeyMsg>()->Key;
    if (key == "esc") {
      ResetFilter();
      return {};
    }
    if (key == "enter") {
      filter_.Blur();
      // A filter of blanks alone counts as none, so the status bar and help do not speak of one.
      state_ = base::TrimSpace(filter_.Value()).empty() ? FilterState::Unfiltered : FilterState::FilterApplied;
      int keep = GlobalIndex();
      refilter();
      if (auto it = std::find(visible_.begin(), visible_.end(), keep); it != visible_.end()) {
        cursor_ = static_cast<int>(it - visible_.begin());
      }
      return {};
    }
    if (key == "up" || key == "ctrl+p") {
      move(-1);
      return {};
    }
    if (key == "down" || key == "ctrl+n") {
      move(1);
      return {};
    }
    std::string before = filter_.Value();
    Cmd c = filter_.Update(msg);
    // Refiltering sends the cursor to 0, so keys that only move within the input must not trigger
    // it.
    if (filter_.Value() != before) refilter();
    return c;
  }

  const auto* k = msg.As<KeyMsg>();
  if (!k) return {};
  const std::string& key = k->Key;
  if (key == "up" || key == "k" || key == "ctrl+p") {
    move(-1);
  } else if (key == "down" || key == "j" || key == "ctrl+n") {
    move(1);
  } else if (key == "left" || key == "h" || key == "pgup") {
    turn(-1);
  } else if (key == "right" || key == "l" || key == "pgdown") {
    turn(1);
  } else if (key == "home" || key == "g") {
    Select(0);
  } else if (key == "end" || key == "G") {
    Select(static_cast<int>(visible_.size()) - 1);
  } else if (key == "/" && FilteringEnabled) {
    // The text of an applied filter is still in the input, so "/" goes on editing it. With this
    // state set, refilter() highlights the first match.
    state_ = FilterState::Filtering;
    filter_.Prompt = "Filter: ";
    filter_.CursorEnd();
    filter_.Focus();
    refilter();
    return filter_.Blink();
  } else if (key == "esc" && state_ == FilterState::FilterApplied) {
    ResetFilter();
  }
  return {};
}

std::string List::helpLine() const {
  std::string h;
  switch (state_) {
    case FilterState::Filtering:
      return "enter apply · esc cancel";
    case FilterState::FilterApplied:
      h = "↑/↓ move";
      if (TotalPages() > 1) h += " · ←/→ page";
      h += " · esc clear filter";
      break;
    case FilterState::Unfiltered:
      h = "↑/↓ move";
      if (TotalPages() > 1) h += " · ←/→ page";
      if (FilteringEnabled) h += " · / filter";
      break;
  }
  if (!ExtraHelp.empty()) h += " · " + ExtraHelp;
  return h;
}

std::string List::View() const {
  std::vector<std::string> rows;
  // An unknown width is taken as about a million columns, so that ordinary text is not cut.
  const int w = width_ > 0 ? width_ : 1 << 20;

  if (ShowTitle || FilteringEnabled) {
    if (state_ == FilterState::Filtering) {
      rows.push_back(style::Cut(filter_.View(), 0, w));
    } else {
      std::string t = ShowTitle ? Styles.Title.Render(ellipsize(base::EscapeControls(Title), w - 2), Out) : "";
      if (state_ == FilterState::FilterApplied) {
        t += Styles.Dim.Render(ellipsize("  filter: " + filter_.Value(), std::max(0, w - style::DisplayWidth(t))), Out);
      }
      rows.push_back(t);
    }
    rows.emplace_back();
  }
  if (ShowStatusBar) {
    std::string s;
    if (state_ == FilterState::Unfiltered) {
      s = std::to_string(items_.size()) + (items_.size() == 1 ? " item" : " items");
    } else {
      s = std::to_string(visible_.size()) + " of " + std::to_string(items_.size());
    }
    rows.push_back(Styles.Dim.Render(s, Out));
    rows.emplace_back();
  }

  const int textW = std::max(1, w - 2);
  if (visible_.empty()) {
    rows.push_back(Styles.Dim.Render(items_.empty() ? "  No items." : "  Nothing matched.", Out));
  } else {
    int per = PerPage();
    int first = Page() * per;
    int last = std::min(first + per, static_cast<int>(visible_.size()));
    for (int i = first; i < last; ++i) {
      const ListItem& it = items_[static_cast<size_t>(visible_[static_cast<size_t>(i)])];
      bool sel = i == cursor_;
      std::string mark = sel ? Styles.SelectedMark.Render("│ ", Out) : "  ";
      rows.push_back(mark + (sel ? Styles.SelectedTitle : Styles.NormalTitle).Render(ellipsize(base::EscapeControls(it.Title), textW), Out));
      if (ShowDescription) {
        rows.push_back(mark + (sel ? Styles.SelectedDesc : Styles.NormalDesc).Render(ellipsize(base::EscapeControls(it.Description), textW), Out));
      }
      // Gaps stand between items only, which is how PerPage counts them.
      if (i + 1 < last) {
        for (int s = 0; s < Spacing; ++s) rows.emplace_back();
      }
    }
  }

  std::vector<std::string> bottom;
  bottom.emplace_back();
  if (ShowPagination) {
    std::string dots;
    int pages = TotalPages();
    // At w = 20 up to 9 pages get dots; with 10, the third page shows as "3/10".
    if (pages > 1 && pages <= std::max(1, (w - 2) / 2)) {
      for (int p = 0; p < pages; ++p) {
        dots += p == Page() ? Styles.ActiveDot.Render("•", Out) : Styles.Dim.Render("•", Out);
      }
    } else if (pages > 1) {
      dots = Styles.Dim.Render(std::to_string(Page() + 1) + "/" + std::to_string(pages), Out);
    }
    bottom.push_back(dots.empty() ? "" : "  " + dots);
  }
  if (ShowHelp) bottom.push_back(Styles.Dim.Render(ellipsize("  " + helpLine(), w), Out));

  if (height_ > 0) {
    // The rows above are cut or padded to what the bottom leaves, so dots and help stay on the
    // last lines: at height 24 with 3 bottom rows, room is 21.
    int room = height_ - static_cast<int>(bottom.size());
    if (static_cast<int>(rows.size()) > room) rows.resize(static_cast<size_t>(std::max(0, room)));
    while (static_cast<int>(rows.size()) < room) rows.emplace_back();
  }
  for (std::string& b : bottom) rows.push_back(std::move(b));
  // Matters when height_ is smaller than the bottom block alone: room is then negative, no row
  // above is left, and the bottom is cut too.
  if (height_ > 0 && static_cast<int>(rows.size()) > height_) rows.resize(static_cast<size_t>(height_));

  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

}  // namespace tolvane::tui
