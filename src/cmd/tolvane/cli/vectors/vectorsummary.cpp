// The summary of a vector-tests run: per algorithm counts, every result, the
// run totals; as JSON data or as text.

#include <algorithm>

#include "base/format.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/vectors/vectortests.h"

namespace tolvane::cli {

namespace {

using tui::style::Stream;

// With 13 different reasons, ten lines are shown and the closing line says 3 more.
constexpr size_t kShownReasons = 10;

std::string styled(const Style& s, std::string_view text) { return s.Render(text, Stream::Stdout); }

}  // namespace

// A status outside the three known ones counts as failed, so the four counters add up to Total
// whatever is passed in.
void vectorAlgoSummary::add(std::string_view status) {
  ++Total;
  if (status == kStatusMatched) {
    ++Matched;
  } else if (status == kStatusValidated) {
    ++Validated;
  } else if (status == kStatusSkip) {
    ++Skipped;
  } else {
    ++Failed;
  }
}

// Starts from zero, so calling it again does not double the totals. It must run after the case
// loop and before the summary is printed or judged, as the run totals are set here and not during
// the cases.
void vectorTestSummary::sumUp() {
  Total = Matched = Validated = Skipped = Failed = 0;
  for (const vectorAlgoSummary& a : Algos) {
    Total += a.Total;
    Matched += a.Matched;
    Validated += a.Validated;
    Skipped += a.Skipped;
    Failed += a.Failed;
  }
}

base::Json vectorSummaryJSON(const vectorTestSummary& s) {
  base::Json algos = base::Json::array();
  for (const vectorAlgoSummary& a : s.Algos) {
    base::Json o = base::Json::object();
    o["algo"] = a.Algo;
    o["source"] = a.Source;
    o["total"] = a.Total;
    o["matched"] = a.Matched;
    o["validated"] = a.Validated;
    o["skipped"] = a.Skipped;
    o["failed"] = a.Failed;
    // Empty notes, file errors and reasons are left out as keys, so a reader has to test for their
    // presence.
    if (!a.Note.empty()) o["note"] = a.Note;
    if (!a.FileErrors.empty()) o["fileErrors"] = a.FileErrors;
    algos.push_back(std::move(o));
  }
  // Becomes null, not an empty array, when no case produced a result; "algorithms" stays an array
  // even when empty.
  base::Json results = nullptr;
  if (!s.Results.empty()) {
    results = base::Json::array();
    for (const vectorTestResult& r : s.Results) {
      base::Json o = base::Json::object();
      o["algo"] = r.Algo;
      o["group"] = r.Group;
      o["testId"] = r.TestID;
      o["status"] = r.Status;
      if (!r.Reason.empty()) o["reason"] = r.Reason;
      results.push_back(std::move(o));
    }
  }
  base::Json out = base::Json::object();
  out["algorithms"] = std::move(algos);
  out["results"] = std::move(results);
  out["total"] = s.Total;
  out["matched"] = s.Matched;
  out["validated"] = s.Validated;
  out["skipped"] = s.Skipped;
  out["failed"] = s.Failed;
  return out;
}

void renderVectorSummary(const vectorTestSummary& s, std::FILE* out) {
  std::string text = "\n  Signature Known Answer Tests (NIST ACVP + Wycheproof)\n\n";
  for (const vectorAlgoSummary& a : s.Algos) {
    // A note stands for an algorithm whose vectors failed to load, so it replaces the counts,
    // which would be zeros.
    if (!a.Note.empty()) {
      text += base::Sprintf("  %-8s %s\n", a.Algo, styled(warnStyle, "skipped — " + a.Note));
    } else {
      // Formatted before styling, as for the validated column: padding applied to styled text
      // would count the escape codes as width.
      std::string failed = base::Sprintf("failed %d", a.Failed);
      text += base::Sprintf("  %-8s matched %-5d %s  skipped %-5d %s\n", a.Algo, a.Matched,
                            styled(vecValidatedStyle, base::Sprintf("validated %-5d", a.Validated)), a.Skipped,
                            a.Failed > 0 ? styled(errStyle, failed) : failed);
    }
    for (const std::string& e : a.FileErrors) {
      text += base::Sprintf("  %-8s %s\n", "", styled(warnStyle, "file not loaded — " + e));
    }
  }

  std::map<std::string, int64_t> reasons;
  bool anyFailed = false;
  for (const vectorTestResult& r : s.Results) {
    if (r.Status == kStatusSkip) reasons[r.Reason]++;
    if (r.Status == kStatusFail) anyFailed = true;
  }
  if (!reasons.empty()) {
    // The map has the reasons in alphabetical order and the stable sort keeps that order among
    // equal counts, so the same results print the same list.
    std::vector<std::pair<std::string, int64_t>> sorted(reasons.begin(), reasons.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    text += "\n  skipped (not supported by these providers):\n";
    for (size_t i = 0; i < sorted.size() && i < kShownReasons; ++i) {
      text += base::Sprintf("    %5d  %s\n", sorted[i].second, sorted[i].first);
    }
    if (sorted.size() > kShownReasons) {
      text += base::Sprintf("    … and %d more reason(s)\n", static_cast<int64_t>(sorted.size() - kShownReasons));
    }
  }
  if (anyFailed) {
    text += "\n";
    // The failures go through printError and not through text, so what has been gathered is
    // written and flushed first; otherwise the failures could appear above the table. Clearing
    // text keeps the table from being printed twice.
    std::fputs(text.c_str(), out);
    std::fflush(out);
    text.clear();
    for (const vectorTestResult& r : s.Results) {
      if (r.Status == kStatusFail) printError(base::Sprintf("%s %s #%d — %s", r.Algo, r.Group, r.TestID, r.Reason));
    }
  }
  text += "\n  legend: matched = byte-identical to the vector; " + styled(vecValidatedStyle, "validated (PASS*)") +
          " = signed & cryptographically valid, not compared to the vector";
  text += base::Sprintf("\n  %d matched, %d validated, %d skipped, %d failed\n", s.Matched, s.Validated, s.Skipped,
                        s.Failed);
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace tolvane::cli
