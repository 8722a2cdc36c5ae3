// The live screen of an interactive vector-tests run: one bar and the running
// counts per algorithm, a legend, and ctrl+c to stop after the current case.

#include <cmath>

#include "base/format.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"

namespace tolvane::cli {

namespace {

using tui::style::Stream;

constexpr int kBarCells = 28;
// The bar's gradient, from its first cell to its last.
constexpr int kFrom[3] = {0x5A, 0x56, 0xE0};
constexpr int kTo[3] = {0xEE, 0x6F, 0xF8};

std::string styled(const Style& s, std::string_view text) { return s.Render(text, Stream::Stdout); }

}  // namespace

// The result has kBarCells cells whatever the fraction, which keeps the counters to its right in
// line.
std::string vectorProgressBar(double fraction, bool color) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounds to the nearest cell: 0.5 fills 14 of 28 and 0.01 none, while 0.99 gives 27.72 and
  // already fills all 28.
  int filled = static_cast<int>(std::lround(fraction * kBarCells));
  std::string out;
  for (int i = 0; i < kBarCells; ++i) {
    if (i >= filled) {
      out += color ? "\x1b[38;5;8m░\x1b[0m" : "░";
      continue;
    }
    if (!color) {
      out += "█";
      continue;
    }
    // `t` runs from 0 at the first cell to 1 at the last, over the whole bar and not its filled
    // part, so a cell keeps its colour as the bar grows. Cell 9 has t = 1/3 and gets 139, 94, 232.
    double t = kBarCells > 1 ? static_cast<double>(i) / (kBarCells - 1) : 0;
    int rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<int>(std::lround(kFrom[k] + (kTo[k] - kFrom[k]) * t));
    out += base::Sprintf("\x1b[38;2;%d;%d;%dm█\x1b[0m", rgb[0], rgb[1], rgb[2]);
  }
  return out;
}

std::unique_ptr<vectorProgressModel> newVectorProgressModel(const std::vector<std::string>& order,
                                                             const std::map<std::string, int64_t>& totals,
                                                             std::function<void()> onAbort) {
  auto m = std::make_unique<vectorProgressModel>();
  m->order = order;
  // Each name in `order` gets an entry here, with the default total if `totals` lacks it. Update
  // counts only for names that have an entry.
  for (const std::string& name : order) {
    vecAlgoCounts c;
    if (auto it = totals.find(name); it != totals.end()) c.total = it->second;
    m->counts[name] = c;
  }
  m->onAbort = std::move(onAbort);
  return m;
}

tui::Cmd vectorProgressModel::Update(const tui::Msg& msg) {
  if (const auto* p = msg.As<vectorProgressMsg>()) {
    auto it = counts.find(p->algo);
    // A result for an algorithm that isn't on the screen is dropped, not added as a new row.
    if (it == counts.end()) return {};
    if (p->status == kStatusMatched) {
      ++it->second.matched;
    } else if (p->status == kStatusValidated) {
      ++it->second.validated;
    } else if (p->status == kStatusSkip) {
      ++it->second.skipped;
    } else if (p->status == kStatusFail) {
      ++it->second.failed;
    }
    return {};
  }
  if (const auto* k = msg.As<tui::KeyMsg>()) {
    // Raw mode turns ctrl+c into a key: it asks the worker to stop, and the
    // screen stays until the worker says it is done.
    if (k->Key == "ctrl+c" && !aborted) {
      // Set before the callback and tested above, so further presses of ctrl+c don't call
      // `onAbort` again.
      aborted = true;
      if (onAbort) onAbort();
    }
    return {};
  }
  // The one message that closes the screen, after a full run and after an abort alike.
  if (msg.Is<vectorProgressDoneMsg>()) {
    done = true;
    return tui::Quit();
  }
  return {};
}

std::string vectorProgressModel::View() {
  if (done) return "";
  bool color = tui::style::ColorEnabled(Stream::Stdout);
  std::string out = "\n  Signature Known Answer Tests (NIST ACVP + Wycheproof)\n\n";
  for (const std::string& name : order) {
    const vecAlgoCounts& c = counts[name];
    // With nothing to run the bar shows full, and the division by zero is avoided.
    double fraction = c.total <= 0 ? 1.0 : static_cast<double>(c.done()) / static_cast<double>(c.total);
    std::string failed = base::Sprintf("failed %d", c.failed);
    // The fixed widths keep the columns still while numbers grow. The validated part is padded
    // before it is styled, because colour codes would otherwise count towards its width. The
    // failed count takes the error style only once it is above zero.
    std::string counters = base::Sprintf("%4d/%-4d matched %-4d %s  skipped %-4d %s", c.done(), c.total, c.matched,
                                         styled(vecValidatedStyle, base::Sprintf("validated %-4d", c.validated)),
                                         c.skipped, c.failed > 0 ? styled(errStyle, failed) : failed);
    out += base::Sprintf("  %-8s %s  %s\n", name, vectorProgressBar(fraction, color), counters);
  }
  out += "\n  " + styled(gitDim, "matched   = byte-identical to the vector") + "\n";
  out += "  " + styled(vecValidatedStyle, "validated") +
         styled(gitDim, " = signed & cryptographically valid, not compared to the vector") + "\n";
  out += "  " + styled(gitDim, "skipped   = not supported by this key/provider") + "\n";
  // Stays visible from ctrl+c until the done message arrives, since the case in progress may take
  // a while.
  if (aborted) out += "\n  " + styled(warnStyle, "aborting — finishing the current case…") + "\n";
  return out;
}

}  // namespace tolvane::cli
