// The terminal runtime of the screens: a model that takes messages (keys,
// window sizes, timer ticks, the caller's own) and draws itself as text; a
// program loop that runs one model in place (or on the alternate screen) with
// the terminal in raw mode, always restored, also on SIGINT, SIGTERM and SIGTSTP;
// and the spinner widget.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace tolvane::tui {

// ---------------------------------------------------------------------------
// Messages.

// One message for a model: a KeyMsg, a WindowSizeMsg, a timer's message, or any
// value of the caller's own type. Copies share nothing mutable.
class Msg {
 public:
  Msg() = default;
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Msg>)
  Msg(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose

  // The value when it is a T, else null.
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  bool Empty() const { return !v_.has_value(); }

 private:
  std::any v_;
};

// A key press. Printable characters are themselves (the space bar a single
// space); other keys have lower-case names ("enter", "esc", "tab", "up", "down",
// "left", "right", "home", "end", "pgup", "pgdown", "delete", "backspace",
// "insert", "f1".."f12"), modifiers a prefix joined with "+" ("ctrl+c",
// "shift+tab", "alt+x", "ctrl+up").
struct KeyMsg {
  std::string Key;
  const std::string& String() const { return Key; }
};

// The size of the terminal: sent once at the start and after every change.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// ---------------------------------------------------------------------------
// Commands: what a model asks the runtime to do after an update.

class Cmd {
 public:
  Cmd() = default;  // nothing
  // Runs `fn` on a task of its own; the message it returns (when not empty) is
  // delivered to the model.
  static Cmd Func(std::function<Msg()> fn);
  explicit operator bool() const { return kind_ != Kind::None; }

 private:
  friend class Program;
  friend class Driver;
  friend Cmd Quit();
  friend Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);
  friend Cmd Batch(std::vector<Cmd> cmds);
  enum class Kind { None, Func, Quit, Tick, Batch };
  Kind kind_ = Kind::None;
  std::function<Msg()> fn_;
  std::function<Msg(std::chrono::steady_clock::time_point)> tick_;
  std::chrono::nanoseconds delay_{0};
  std::vector<Cmd> batch_;
};

// Ends the program after the update that returned it (the view is drawn once more).
Cmd Quit();
// After `d`, `fn` makes a message on the loop's own task (no thread is used).
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);
// Several commands at once; empty ones are dropped.
Cmd Batch(std::vector<Cmd> cmds);

// ---------------------------------------------------------------------------
// Models and the program loop.

// One screen. Update and View run on the loop's task only.
class Model {
 public:
  virtual ~Model() = default;
  // The first command, run when the program starts.
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  // The screen as lines of (possibly styled) text. An empty view draws nothing,
  // so a model that ends with one leaves nothing on the terminal.
  virtual std::string View() = 0;
};

struct ProgramOptions {
  // Keys come from here when it is a terminal of which this process is in the
  // foreground (raw mode is then on while the program runs); -1: no keys.
  int InputFd = 0;
  // Where the screen is drawn: standard output by default, or standard error.
  int OutputFd = 1;
  // The alternate screen instead of drawing in place.
  bool AltScreen = false;
};

// A handle for sending messages into a running program from other tasks. It
// stays usable after the program is gone (sends then return at once).
class Sender {
 public:
  Sender() = default;
  // Waits until the program has taken `m` and returns true; returns false at
  // once when the program has ended (or never runs and is destroyed).
  bool Send(Msg m) const;
  // Asks the program to end, without waiting.
  void Quit() const;

 private:
  friend class Program;
  struct Channel;
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Channel> ch_;
};

class Program {
 public:
  explicit Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the model until it asks to quit (or Quit is called). Fails only when
  // the screen cannot run: another program is running in this process, or the
  // terminal or the loop's pipe cannot be set up. The terminal is left as found.
  [[nodiscard]] base::Status Run();

  bool Send(Msg m) const { return sender_.Send(std::move(m)); }
  void Quit() const { sender_.Quit(); }
  const Sender& sender() const { return sender_; }

 private:
  Model& model_;
  ProgramOptions opts_;
  Sender sender_;
};

// ---------------------------------------------------------------------------
// Terminal facts and text helpers.

// The window size of a terminal file descriptor; false when it has none.
bool WindowSize(int fd, int& width, int& height);
// `s` cut to at most `width` terminal columns, its styles kept and closed.
std::string CutToWidth(std::string_view s, int width);

// Turns the bytes read from a terminal into key presses. A lone ESC at the end
// of the bytes is held back until more bytes come or Flush is called.
class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // Keys of bytes held back (a lone ESC, an unfinished sequence).
  std::vector<KeyMsg> Flush();
  bool Pending() const { return !held_.empty(); }

 private:
  std::string held_;
};

// ---------------------------------------------------------------------------
// The spinner widget.

// Its own timer message; each spinner only takes the ticks it scheduled.
struct SpinnerTickMsg {
  int ID = 0;
  int Tag = 0;
};

// The frames of a spinner and how long each shows.
struct SpinnerFrames {
  std::vector<std::string> Frames;
  std::chrono::nanoseconds Interval;
};

class Spinner {
 public:
  Spinner();
  explicit Spinner(const SpinnerFrames& look);
  // The first timer command.
  Cmd Tick() const;
  // Advances on its own ticks; any other message changes nothing.
  Cmd Update(const Msg& msg);
  // The current glyph in its colour (colour as standard error allows).
  std::string View() const;
  const std::string& Frame() const;
  int id() const { return id_; }

  static const std::vector<std::string>& Frames();
  static constexpr std::chrono::nanoseconds kInterval{83'333'333};
  // Eight braille dots going round, one every 100 ms.
  static const SpinnerFrames& Dot();

 private:
  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace tolvane::tui
