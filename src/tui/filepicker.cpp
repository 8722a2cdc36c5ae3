// The file browser: one folder at a time, read on a task of its own, entries
// the caller may not choose drawn dim.

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "base/strings.h"
#include "tui/widgets.h"

namespace tolvane::tui {

namespace {

// Each picker takes the next number as its id_, and read() stamps it on the ReadDirMsg, so two
// pickers that are fed the same messages take only their own listings.
std::atomic<int> lastPickerID{0};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parentOf(const std::string& dir) {
  if (dir == "/" || dir.empty()) return "/";
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  if (slash == std::string::npos) return d == "." ? ".." : ".";
  // "/usr/" loses its end slash first, which leaves one slash at 0. The parent is then "/", where
  // substr(0, 0) would give an empty path.
  if (slash == 0) return "/";
  return d.substr(0, slash);
}

std::string baseName(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

}  // namespace

ReadDirMsg ReadDir(const std::string& dir, bool hidden) {
  ReadDirMsg m;
  m.Dir = dir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    m.Error = std::string("cannot read folder: ") + strerror(errno);
    return m;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!hidden && name.starts_with(".")) continue;
    FileEntry fe;
    fe.Name = name;
    std::string full = joinPath(dir, name);
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0) {
      fe.Symlink = S_ISLNK(st.st_mode);
      if (fe.Symlink) {
        struct stat target {};
        // A link counts as what it points to, so a link to a folder can be opened. When the target
        // is missing, st keeps the link's own data and the entry is no folder.
        if (stat(full.c_str(), &target) == 0) st = target;
      }
      fe.Dir = S_ISDIR(st.st_mode);
      fe.Size = fe.Dir ? 0 : static_cast<uint64_t>(st.st_size);
    }
    m.Entries.push_back(std::move(fe));
  }
  closedir(d);
  // Folders come first, then names in byte order, so "Zoo" stands before "apple".
  std::sort(m.Entries.begin(), m.Entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return a.Name < b.Name;
  });
  return m;
}

FilePicker::FilePicker() : id_(++lastPickerID) {}

Cmd FilePicker::Init() { return read(CurrentDirectory); }

Cmd FilePicker::read(std::string dir) {
  // Raising gen_ makes a listing still on its way stale. The values are copied because the
  // function runs on another thread, where reading the picker's fields would race with Update.
  int id = id_, gen = ++gen_;
  bool hidden = ShowHidden;
  loading_ = true;
  return Cmd::Func([id, gen, dir = std::move(dir), hidden] {
    ReadDirMsg m = ReadDir(dir, hidden);
    m.ID = id;
    m.Gen = gen;
    return Msg(std::move(m));
  });
}

bool FilePicker::CanChoose(const FileEntry& e) const {
  if (e.Dir) return DirAllowed;
  if (!FileAllowed) return false;
  if (AllowedTypes.empty()) return true;
  for (const std::string& ext : AllowedTypes) {
    // The strict ">" asks for something before the ending: with ".txt", "A.TXT" passes, but a file
    // named just ".txt" does not.
    if (e.Name.size() > ext.size() && base::EqualFoldASCII(std::string_view(e.Name).substr(e.Name.size() - ext.size()), ext)) {
      return true;
    }
  }
  return false;
}

std::string FilePicker::Highlighted() const {
  if (entries_.empty()) return "";
  return joinPath(CurrentDirectory, entries_[static_cast<size_t>(cursor_)].Name);
}

void FilePicker::moveBy(int d) {
  if (entries_.empty()) return;
  cursor_ = std::clamp(cursor_ + d, 0, static_cast<int>(entries_.size()) - 1);
  int h = std::max(1, Height);
  if (cursor_ < top_) top_ = cursor_;
  // With h = 5, top_ = 0 and the cursor moved to row 7, top_ becomes 7 - 5 + 1 = 3, so rows 3 to 7
  // show.
  if (cursor_ >= top_ + h) top_ = cursor_ - h + 1;
}

Cmd FilePicker::Update(const Msg& msg) {
  // A choice lasts for one message: the caller has to look at it after the Update that made it.
  chosen_.clear();
  if (const auto* r = msg.As<ReadDirMsg>()) {
    // Drops the listing of another picker and one overtaken by a later read, which would otherwise
    // bring back a folder the user has left.
    if (r->ID != id_ || r->Gen != gen_) return {};
    loading_ = false;
    CurrentDirectory = r->Dir;
    entries_ = r->Entries;
    error_ = r->Error;
    cursor_ = 0;
    top_ = 0;
    if (!reselect_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        // cursor_ is 0 at this point, so moving by i lands on row i and scrolls it into view.
        if (entries_[i].Name == reselect_) moveBy(static_cast<int>(i));
      }
      reselect_.clear();
    }
    return {};
  }
  if (const auto* w = msg.As<WindowSizeMsg>()) {
    if (AutoHeight) Height = std::max(1, w->Height - 5);
    // Moves nothing, but scrolls so that the cursor is still inside the new Height.
    moveBy(0);
    return {};
  }
  const auto* k = msg.As<KeyMsg>();
  if (!k) return {};
  const std::string& key = k->Key;
  int h = std::max(1, Height);
  if (key == "up" || key == "k") {
    moveBy(-1);
  } else if (key == "down" || key == "j") {
    moveBy(1);
  } else if (key == "pgup" || key == "K") {
    moveBy(-h);
  } else if (key == "pgdown" || key == "J") {
    moveBy(h);
  } else if (key == "home" || key == "g") {
    moveBy(-cursor_);
  } else if (key == "end" || key == "G") {
    moveBy(static_cast<int>(entries_.size()));
  } else if (key == "left" || key == "h" || key == "backspace") {
    std::string parent = parentOf(CurrentDirectory);
    if (parent == CurrentDirectory) return {};
    reselect_ = baseName(CurrentDirectory);
    return read(parent);
  } else if (key == "right" || key == "l" || key == "enter") {
    // While a read is pending, entries_ still holds the old folder, so opening from it is held
    // off.
    if (entries_.empty() || loading_) return {};
    const FileEntry& e = entries_[static_cast<size_t>(cursor_)];
    // Enter picks a folder when DirAllowed is set and otherwise opens it; "right" and "l" skip
    // this test and open folders in both cases.
    if (key == "enter" && CanChoose(e)) {
      chosen_ = Highlighted();
      return {};
    }
    if (e.Dir) return read(Highlighted());
  }
  return {};
}

std::string FilePicker::View() const {
  std::vector<std::string> rows;
  int h = std::max(1, Height);
  if (!error_.empty()) {
    rows.push_back(Disabled.Render(base::EscapeControls(error_), Out));
  } else if (entries_.empty()) {
    rows.push_back(Disabled.Render(loading_ ? "Reading…" : "(empty folder)", Out));
  } else {
    int last = std::min(static_cast<int>(entries_.size()), top_ + h);
    for (int i = top_; i < last; ++i) {
      const FileEntry& e = entries_[static_cast<size_t>(i)];
      bool sel = i == cursor_;
      // A name on disk may hold any byte but "/" and NUL.
      std::string name = base::EscapeControls(e.Name) + (e.Dir ? "/" : "");
      std::string row = sel ? Cursor.Render("❯ ", Out) : "  ";
      // Tested first, so an entry that may not be chosen is not drawn dim while highlighted.
      if (sel) {
        row += Selected.Render(name, Out);
      } else if (e.Dir) {
        row += DirStyle.Render(name, Out);
      } else if (!CanChoose(e)) {
        row += Disabled.Render(name, Out);
      } else {
        row += name;
      }
      rows.push_back(std::move(row));
    }
  }
  while (static_cast<int>(rows.size()) < h) rows.emplace_back();
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

}  // namespace tolvane::tui
