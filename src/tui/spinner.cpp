// The spinner widget: a braille glyph that moves on at twelve frames a second
// on ticks of its own.

#include <atomic>

#include "tui/style/style.h"
#include "tui/tui.h"

namespace tolvane::tui {

namespace {
std::atomic<int> lastSpinnerID{0};
constexpr style::Style kGlyph = style::Style().Fg(12);
}  // namespace

const std::vector<std::string>& Spinner::Frames() {
  static const std::vector<std::string> frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

const SpinnerFrames& Spinner::Dot() {
  static const SpinnerFrames dot{{"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}, std::chrono::milliseconds(100)};
  return dot;
}

Spinner::Spinner() : frames_(Frames()), interval_(kInterval), id_(++lastSpinnerID) {}

Spinner::Spinner(const SpinnerFrames& look)
    : frames_(look.Frames.empty() ? Frames() : look.Frames), interval_(look.Interval), id_(++lastSpinnerID) {}

Cmd Spinner::Tick() const {
  SpinnerTickMsg m{id_, tag_};
  return tui::Tick(interval_, [m](std::chrono::steady_clock::time_point) { return Msg(m); });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = msg.As<SpinnerTickMsg>();
  // Ticks of another spinner, or of a chain this one replaced, are not ours.
  if (!t || t->ID != id_ || t->Tag != tag_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return Tick();
}

const std::string& Spinner::Frame() const { return frames_[frame_]; }

// The spinners of the command line run on standard error.
std::string Spinner::View() const { return kGlyph.Render(Frame(), style::Stream::Stderr); }

}  // namespace tolvane::tui
