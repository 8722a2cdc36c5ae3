// The spinner screen and the two tasks of a spinner run: the caller's runs the
// screen, a background one the action.

#include "cmd/tolvane/cli/spinner.h"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cli/core/cli.h"
#include "cli/core/styles.h"

namespace tolvane::cli {

namespace {

// The live stop hook. Prompts on other tasks (a listing thread that asks about
// a server certificate) may read it while the spinner's call resets it. It is
// the process's, not a run's: the spinner draws on the one standard error, and
// a prompt must close whichever spinner is on it.
std::mutex stopMu;
std::function<void()> stopHook;

void setStopHook(std::function<void()> fn) {
  std::lock_guard lk(stopMu);
  stopHook = std::move(fn);
}

// Closed once the screen has ended.
struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
  }
};

}  // namespace

void stopSpinner() {
  std::function<void()> fn;
  {
    std::lock_guard lk(stopMu);
    fn = stopHook;
  }
  if (fn) fn();
}

tui::Cmd spinnerModel::Update(const tui::Msg& msg) {
  if (const auto* s = msg.As<spinnerStatusMsg>()) {
    status = s->status;
    return {};
  }
  if (msg.Is<spinnerDoneMsg>()) {
    quitting = true;
    return tui::Quit();
  }
  if (const auto* k = msg.As<tui::KeyMsg>()) {
    // Raw mode takes the terminal's own interrupt away: ctrl+c is ours to honour.
    if (k->Key == "ctrl+c" && !interrupted) {
      interrupted = true;
      if (onInterrupt) onInterrupt();
      quitting = true;
      return tui::Quit();
    }
    return {};
  }
  return sp.Update(msg);
}

std::string spinnerModel::View() {
  if (quitting) return "";
  std::string line = "  " + sp.View() + " " + title;
  if (!status.empty()) line += gitDim.Render(" · " + status, tui::style::Stream::Stderr);
  return line;
}

base::Status withSpinnerProgress(std::string_view title, const progressAction& action) {
  if (isatty(STDERR_FILENO) != 1) {
    return action(base::Context::Background(), [](const std::string&) {});
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  spinnerModel model{std::string(title)};
  model.onInterrupt = cancel;
  tui::ProgramOptions o;
  o.InputFd = STDIN_FILENO;
  o.OutputFd = STDERR_FILENO;
  tui::Program screen(model, o);
  tui::Sender sender = screen.sender();
  statusReporter report = [sender](const std::string& s) { sender.Send(spinnerStatusMsg{s}); };

  auto done = std::make_shared<DoneSignal>();
  setStopHook([sender, done] {
    sender.Send(spinnerDoneMsg{});
    done->wait();
  });
  struct ResetHook {
    ~ResetHook() { setStopHook(nullptr); }
  } resetHook;

  std::promise<base::Status> errc;
  std::future<base::Status> result = errc.get_future();
  std::thread worker([&, ctx = ctx] {
    errc.set_value(action(ctx, report));
    sender.Send(spinnerDoneMsg{});
  });
  std::fflush(stdout);
  std::fflush(stderr);
  (void)screen.Run();  // a screen that cannot run changes nothing: the action goes on
  done->close();
  base::Status st = result.get();
  worker.join();
  setStopHook(nullptr);
  if (model.interrupted && !st) return errCancelled();
  return st;
}

base::Status withSpinner(std::string_view title, const spinnerAction& action) {
  return withSpinnerProgress(title, [&](const base::Context& ctx, const statusReporter&) { return action(ctx); });
}

}  // namespace tolvane::cli
