// The trace command and its "clear" subcommand.

#include "cmd/tolvane/cli/commands/tracecmd.h"

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "cmd/tolvane/cli/tracetext.h"
#include "trace/trace.h"

namespace tolvane::cli {

namespace {

// The trace command's flag values in a run.
struct TraceOptions {
  std::string traceCat;
  bool traceAll = false;
  bool traceFollow = false;
};
// The flags registered in traceCommands write through pointers into this object, and runTrace
// reads them back through the same accessor, so both must be given the same run.
TraceOptions& traceOpts(CliRun& run) { return run.group<TraceOptions>(); }

constexpr auto kFollowInterval = std::chrono::milliseconds(500);

// Writes by length rather than up to a NUL, and flushes at once because stdout is block-buffered
// when it goes to a pipe or a file.
void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// An entry as the log holds it: the record's keys in their order, empty ones left out.
base::Json entryJSON(const trace::Entry& e) {
  // Goes through the log's own encoding and parses that text, which keeps the keys as the encoder
  // wrote them. Text that does not parse becomes a JSON null, so a listing still has one element
  // for each entry shown.
  auto j = base::ParseJSON(trace::EncodeEntry(e));
  return j ? *j : base::Json(nullptr);
}

}  // namespace

// Rereads the log on each pass and prints what lies past the count already handled. The count is
// of entries that match `cats`, so the caller must have counted with the same filter. With 120
// accounted and 123 read, indexes 120 to 122 are printed and the count becomes 123.
void traceFollowLoop(const std::vector<std::string>& cats, size_t accounted) {
  for (;;) {
    std::this_thread::sleep_for(kFollowInterval);
    auto entries = trace::Read(0, cats);
    if (!entries) continue;  // the next read tries again
    // A shorter list means the old position no longer exists, so printing starts over: with 120
    // accounted and 3 read, those 3 are printed. Without the reset the loop would stay silent
    // until the log grew past 120 again.
    if (entries->size() < accounted) accounted = 0;  // cleared or trimmed
    for (size_t i = accounted; i < entries->size(); ++i) printTraceEntry((*entries)[i]);
    accounted = entries->size();
  }
}

base::Status runTrace(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const TraceOptions& o = traceOpts(run);
  std::vector<std::string> cats = trace::ParseCategories(o.traceCat);
  // The viewer is handed the filter and the follow flag before anything is read here, so the
  // limit, JSON and footer handling below apply to non-interactive runs.
  if (isInteractive(run)) return runTraceViewer(run, cats, o.traceFollow);

  // One read gives both the entries shown and how many the log held, so a
  // tail starts exactly after it.
  auto all = trace::Read(0, cats);
  if (!all) return base::Fail(all.error());
  // Counted before the list is cut, because the tail must skip the hidden entries too. With 120
  // entries and 50 shown, following from 50 would print 70 of them again or for the first time,
  // out of place.
  const size_t total = all->size();
  // Keeps the newest entries: 120 matching entries give a start of 70, and 50 or fewer give 0. The
  // comparison comes before the subtraction because these are unsigned values that would wrap
  // below zero.
  size_t first = !o.traceAll && total > static_cast<size_t>(kTraceListLimit) ? total - kTraceListLimit : 0;
  std::vector<trace::Entry> shown(all->begin() + static_cast<ptrdiff_t>(first), all->end());

  if (run.jsonOutput) {
    // An empty result is printed as JSON null, not as an empty array, so a consumer has to accept
    // both shapes.
    if (shown.empty()) {
      printJSON(run, nullptr);
    } else {
      base::Json list = base::Json::array();
      for (const trace::Entry& e : shown) list.push_back(entryJSON(e));
      printJSON(run, std::move(list));
    }
    return {};
  }
  // With --follow an empty log is no reason to stop: the code goes on to wait for the first entry,
  // with a total of 0.
  if (shown.empty() && !o.traceFollow) {
    writeOut("  No trace entries.\n" + base::Sprintf("  Log file: %s\n", trace::FilePath()));
    return {};
  }
  for (const trace::Entry& e : shown) printTraceEntry(e);
  // This call does not return, so the footer below is printed only when not following.
  if (o.traceFollow) traceFollowLoop(cats, total);
  writeOut("\n  " + traceStyle.Render(base::Sprintf("%d entries · %s", shown.size(), trace::FilePath())) + "\n");
  return {};
}

base::Status runTraceClear(Command& cmd, const std::vector<std::string>&) {
  if (auto st = trace::Clear(); !st) return st;
  printSuccess(runOf(cmd), "Trace log cleared.");
  return {};
}

void traceCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("trace", "View operation history and API trace log");
  c.GroupID = "drivers";
  c.Long =
      "View sanitized traces of PKCS#11 API calls, HTTP requests, signing\n"
      "operations, and keyring activity. Useful for debugging integration issues.\n"
      "\n"
      "Filter by category with --cat:\n"
      "  api       Integration API calls (PKCS#11, CTK, KSP)\n"
      "  http      zolhsm HTTP requests/responses\n"
      "  sign      Signing and verification operations\n"
      "  keyring   Keyring operations (list, open, close)";
  // The flags below keep the addresses of these fields, so the object has to stay in place until
  // the command has run.
  TraceOptions& o = traceOpts(run);
  c.Flags().String("cat", 0, &o.traceCat, "", "categories to show (comma-separated: api,http,sign,keyring)");
  c.Flags().Bool("all", 0, &o.traceAll, false, "show all entries (no limit)");
  c.Flags().Bool("follow", 'f', &o.traceFollow, false, "tail the trace log (like tail -f)");
  c.Run = runTrace;
  run.traceCmd = &c;

  auto& clear = c.AddCommand("clear", "Clear the trace log");
  clear.Run = runTraceClear;
  run.traceClearCmd = &clear;
}

}  // namespace tolvane::cli
