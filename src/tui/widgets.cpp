// Buttons and the driver that runs a model without a terminal.

#include "tui/widgets.h"

namespace tolvane::tui {

std::string Buttons(const std::vector<std::string>& labels, int focus, style::Style normal, style::Style focused,
                    int gap, style::Stream out) {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) blocks.emplace_back(static_cast<size_t>(std::max(0, gap)), ' ');
    // A focus outside the labels, such as -1, leaves every button in the normal style.
    blocks.push_back((static_cast<int>(i) == focus ? focused : normal).Render(labels[i], out));
  }
  return style::JoinHorizontal(style::Align::Start, blocks);
}

Driver::Driver(Model& m, bool start) : model_(m) {
  if (start) Start();
}

void Driver::Start() { run(model_.Init()); }

void Driver::Send(const Msg& m) {
  if (quit_) return;
  run(model_.Update(m));
}

// Works depth first: a Func's message goes through Send and Update back into here before the next
// command of a batch runs. A Quit inside a batch does not skip the commands after it, but their
// messages are dropped.
void Driver::run(Cmd c) {
  switch (c.kind_) {
    case Cmd::Kind::None:
      break;
    case Cmd::Kind::Quit:
      quit_ = true;
      break;
    case Cmd::Kind::Tick:
      // The delay is not kept, so FireTicks runs the tick however long it was meant to wait.
      ticks_.push_back(std::move(c.tick_));
      break;
    case Cmd::Kind::Batch:
      for (Cmd& x : c.batch_) run(std::move(x));
      break;
    case Cmd::Kind::Func:
      if (HoldFuncs) {
        held_.push_back(std::move(c.fn_));
      } else if (Msg m = c.fn_(); !m.Empty()) {
        Send(m);
      }
      break;
  }
}

void Driver::RunHeld() {
  std::vector<std::function<Msg()>> now;
  now.swap(held_);
  for (auto& fn : now) {
    if (Msg m = fn(); !m.Empty()) Send(m);
  }
}

void Driver::FireTicks() {
  std::vector<std::function<Msg(std::chrono::steady_clock::time_point)>> now;
  // Ticks scheduled while these run land in the emptied list and wait for the next call; a model
  // that keeps ticking would otherwise grow the list being walked.
  now.swap(ticks_);
  auto t = std::chrono::steady_clock::now();
  for (auto& fn : now) {
    if (Msg m = fn(t); !m.Empty()) Send(m);
  }
}

}  // namespace tolvane::tui
