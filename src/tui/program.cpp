// The program loop: one task that polls the keys and its wake-up pipe, runs the
// timers, takes the messages sent from other tasks, updates the model and draws
// its view in place.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "tui/style/style.h"
#include "tui/terminal.h"
#include "tui/tui.h"

namespace tolvane::tui {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Commands.

Cmd Cmd::Func(std::function<Msg()> fn) {
  Cmd c;
  if (!fn) return c;
  c.kind_ = Kind::Func;
  c.fn_ = std::move(fn);
  return c;
}

Cmd Quit() {
  Cmd c;
  c.kind_ = Cmd::Kind::Quit;
  return c;
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  Cmd c;
  if (!fn) return c;
  c.kind_ = Cmd::Kind::Tick;
  c.delay_ = d;
  c.tick_ = std::move(fn);
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  Cmd c;
  for (Cmd& x : cmds) {
    if (x) c.batch_.push_back(std::move(x));
  }
  if (!c.batch_.empty()) c.kind_ = Cmd::Kind::Batch;
  return c;
}

// ---------------------------------------------------------------------------
// The channel between senders and the loop. A send is a rendezvous: the sender
// waits for its ticket to be taken, or for the end.

struct Sender::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint64_t, Msg>> queue;
  uint64_t issued = 0;
  uint64_t taken = 0;
  bool closed = false;
  bool quit = false;
  int pipe[2] = {-1, -1};

  Channel() {
    if (pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) pipe[0] = pipe[1] = -1;
  }
  ~Channel() {
    for (int fd : pipe) {
      if (fd >= 0) close(fd);
    }
  }
  void wake() {
    if (pipe[1] >= 0) {
      [[maybe_unused]] ssize_t n = ::write(pipe[1], "m", 1);
    }
  }
  void close_() {
    std::lock_guard lk(mu);
    closed = true;
    queue.clear();
    cv.notify_all();
  }
};

bool Sender::Send(Msg m) const {
  if (!ch_) return false;
  std::unique_lock lk(ch_->mu);
  if (ch_->closed) return false;
  uint64_t ticket = ++ch_->issued;
  ch_->queue.emplace_back(ticket, std::move(m));
  ch_->wake();
  ch_->cv.wait(lk, [&] { return ch_->closed || ch_->taken >= ticket; });
  return ch_->taken >= ticket;
}

void Sender::Quit() const {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ch_->quit = true;
  ch_->wake();
}

// ---------------------------------------------------------------------------
// Drawing in place.

std::string CutToWidth(std::string_view s, int width) {
  std::string out;
  int w = 0;
  bool styled = false;
  while (!s.empty()) {
    if (s[0] == '\x1b') {
      size_t n = 1;
      if (s.size() > 1 && s[1] == '[') {
        n = 2;
        while (n < s.size() && !(s[n] >= 0x40 && s[n] <= 0x7e)) ++n;
        if (n < s.size()) ++n;
      } else if (s.size() > 1) {
        n = 2;
      }
      out.append(s.substr(0, n));
      styled = true;
      s.remove_prefix(n);
      continue;
    }
    auto [r, n] = base::Utf8DecodeRune(s);
    if (n == 0) n = 1;
    int rw = style::DisplayWidth(s.substr(0, n));
    if (w + rw > width) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    w += rw;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();  // a final line end draws no row
  return out;
}

class Renderer {
 public:
  Renderer(int fd, bool alt, internal::TerminalSession& term) : fd_(fd), alt_(alt), term_(term) {}

  void setSize(int w, int h) {
    width_ = w;
    height_ = h;
    last_.reset();
    term_.setEraseSequence(alt_ ? "" : toTop() + "\x1b[J");
  }
  // The block is gone (a signal erased it): the next frame draws anew.
  void forget() {
    widths_.clear();
    last_.reset();
  }

  void draw(const std::string& view) {
    // The terminal may have changed before its signal is taken (a view that
    // measures the terminal itself draws anew at once): the way back to the
    // first row is counted at the width the screen has now.
    int w = 0, h = 0;
    if (!alt_ && WindowSize(fd_, w, h) && (w != width_ || h != height_)) {
      width_ = w;
      height_ = h;
      last_.reset();
    }
    if (last_ && *last_ == view) return;
    last_ = view;
    std::vector<std::string> rows = view.empty() ? std::vector<std::string>{} : splitLines(view);
    if (height_ > 0 && static_cast<int>(rows.size()) > height_) rows.resize(static_cast<size_t>(height_));
    std::string out = alt_ ? "\x1b[H" : toTop();
    for (size_t i = 0; i < rows.size(); ++i) {
      out += width_ > 0 ? CutToWidth(rows[i], width_) : rows[i];
      out += "\x1b[K";
      if (i + 1 < rows.size()) out += "\r\n";
    }
    out += "\x1b[J";
    widths_.clear();
    for (const std::string& row : rows) {
      widths_.push_back(width_ > 0 ? std::min(style::DisplayWidth(row), width_) : style::DisplayWidth(row));
    }
    internal::writeAll(fd_, out);
    term_.setEraseSequence(alt_ ? "" : toTop() + "\x1b[J");
  }

  // After the last frame: a block that stays is followed by a line end.
  void finish() {
    if (!alt_ && !widths_.empty()) internal::writeAll(fd_, "\r\n");
  }

 private:
  // Rows the block takes on the screen now. A terminal that was made narrower
  // than a drawn line re-wraps it over several rows (tmux, VTE and most
  // others do), and wider again joins them: counted from the drawn widths, the
  // way back to the block's first row holds either way.
  int occupied() const {
    int n = 0;
    for (int w : widths_) n += width_ > 0 && w > width_ ? (w + width_ - 1) / width_ : 1;
    return n;
  }
  std::string toTop() const {
    std::string s = "\r";
    if (int n = occupied(); n > 1) s += "\x1b[" + std::to_string(n - 1) + "A";
    return s;
  }

  int fd_;
  bool alt_;
  internal::TerminalSession& term_;
  int width_ = 0;
  int height_ = 0;
  std::vector<int> widths_;  // of each row drawn last
  std::optional<std::string> last_;
};

struct Timer {
  Clock::time_point due;
  std::function<Msg(Clock::time_point)> fn;
};

// How long a lone ESC waits for the rest of a sequence.
constexpr auto kEscWait = std::chrono::milliseconds(40);

}  // namespace

// ---------------------------------------------------------------------------
// The program.

Program::Program(Model& model, ProgramOptions opts)
    : model_(model), opts_(opts), sender_(std::make_shared<Sender::Channel>()) {}

Program::~Program() { sender_.ch_->close_(); }

base::Status Program::Run() {
  std::shared_ptr<Sender::Channel> ch = sender_.ch_;
  {
    std::lock_guard lk(ch->mu);
    if (ch->closed) return base::Fail(std::string("the screen has already run"));
  }
  if (ch->pipe[0] < 0) return base::Fail(std::string("terminal screen: cannot make its pipe"));
  auto term = internal::TerminalSession::Begin(opts_.InputFd, opts_.OutputFd, opts_.AltScreen, ch->pipe[1]);
  if (!term) {
    ch->close_();
    return base::Fail(term.error());
  }
  Renderer r(opts_.OutputFd, opts_.AltScreen, **term);
  KeyDecoder keys;
  std::vector<Timer> timers;
  bool quitting = false;
  bool inputOpen = (*term)->raw();
  Clock::time_point escDeadline{};

  std::function<void(Cmd)> run = [&](Cmd c) {
    switch (c.kind_) {
      case Cmd::Kind::None:
        break;
      case Cmd::Kind::Quit:
        quitting = true;
        break;
      case Cmd::Kind::Tick:
        timers.push_back({Clock::now() + c.delay_, std::move(c.tick_)});
        break;
      case Cmd::Kind::Batch:
        for (Cmd& x : c.batch_) run(std::move(x));
        break;
      case Cmd::Kind::Func: {
        std::weak_ptr<Sender::Channel> weak = ch;
        std::thread([fn = std::move(c.fn_), weak] {
          Msg m = fn();
          if (m.Empty()) return;
          if (auto live = weak.lock()) Sender(live).Send(std::move(m));
        }).detach();
        break;
      }
    }
  };
  auto update = [&](const Msg& m) { run(model_.Update(m)); };

  auto sendSize = [&] {
    int w = 0, h = 0;
    if (WindowSize(opts_.OutputFd, w, h) || (opts_.InputFd >= 0 && WindowSize(opts_.InputFd, w, h))) {
      r.setSize(w, h);
      update(WindowSizeMsg{w, h});
    }
  };

  run(model_.Init());
  sendSize();
  while (!quitting) {
    r.draw(model_.View());

    auto now = Clock::now();
    int timeout = -1;
    auto limit = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    for (const Timer& t : timers) limit(t.due);
    if (keys.Pending()) limit(escDeadline);

    pollfd fds[2] = {{ch->pipe[0], POLLIN, 0}, {opts_.InputFd, POLLIN, 0}};
    int n = ::poll(fds, inputOpen ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;

    bool resized = false, continued = false;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      ssize_t got;
      while ((got = ::read(ch->pipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] == 'W') resized = true;
          if (buf[i] == 'C') continued = true;
        }
      }
    }
    if (continued) {
      if ((*term)->takeErased()) r.forget();
      resized = true;
    }
    if (resized) sendSize();

    if (inputOpen && n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t got = ::read(opts_.InputFd, buf, sizeof buf);
      if (got > 0) {
        for (const KeyMsg& k : keys.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
          update(k);
          if (quitting) break;
        }
        if (keys.Pending()) escDeadline = Clock::now() + kEscWait;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;
      }
    }
    if (!quitting && keys.Pending() && Clock::now() >= escDeadline) {
      for (const KeyMsg& k : keys.Flush()) update(k);
    }

    now = Clock::now();
    for (size_t i = 0; i < timers.size() && !quitting;) {
      if (timers[i].due <= now) {
        auto fn = std::move(timers[i].fn);
        timers.erase(timers.begin() + static_cast<ptrdiff_t>(i));
        if (Msg m = fn(now); !m.Empty()) update(m);
        continue;
      }
      ++i;
    }

    // Messages of other tasks, each released as the model takes it.
    while (!quitting) {
      Msg m;
      {
        std::lock_guard lk(ch->mu);
        if (ch->quit) {
          quitting = true;
          break;
        }
        if (ch->queue.empty()) break;
        m = std::move(ch->queue.front().second);
        ch->taken = ch->queue.front().first;
        ch->queue.pop_front();
        ch->cv.notify_all();
      }
      update(m);
    }
  }
  r.draw(model_.View());
  r.finish();
  ch->close_();
  term->reset();
  return {};
}

}  // namespace tolvane::tui
