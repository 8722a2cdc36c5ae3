// Human output lines, the final error block and the JSON envelope.

#include <cstdio>

#include "base/format.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "config/safety.h"
#include "internal/http/httputil.h"

namespace tolvane::cli {

namespace {

using tui::style::Stream;

// One write per line, so lines of different tasks never interleave.
void writeLine(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

std::string mark(const Style& s, std::string_view glyph, Stream to) { return s.Render(glyph, to); }

}  // namespace

void printJSON(CliRun& run, base::Json v) { run.jsonData.push_back(std::move(v)); }

void printSuccess(CliRun& run, std::string_view msg) {
  if (run.jsonOutput) return;
  writeLine(stdout, "\n  " + mark(okStyle, "✓", Stream::Stdout) + " " + EscapeControls(msg, true) + "\n");
}

void printSuccessItem(CliRun& run, std::string_view msg) {
  if (run.jsonOutput) return;
  writeLine(stdout, "  " + mark(okStyle, "✓", Stream::Stdout) + " " + EscapeControls(msg, true) + "\n");
}

void printWarn(std::string_view msg) {
  writeLine(stderr, "  " + mark(warnStyle, "⚠", Stream::Stderr) + " " + EscapeControls(msg, true) + "\n");
}

void printError(std::string_view msg) {
  writeLine(stderr, "  " + mark(errStyle, "✗", Stream::Stderr) + " " + EscapeControls(msg, true) + "\n");
}

void PrintError(CliRun& run, const base::Status& st) {
  if (!st) PrintError(run, st.error());
}
void PrintError(CliRun& run, const base::Error& err) {
  if (run.jsonOutput) return;
  PrintError(err);
}

void PrintError(const base::Error& err) {
  if (classify(err) == kCodeCancelled) return;
  std::string out =
      "\n  " + errStyle.Render("✗ Error:", Stream::Stderr) + " " + EscapeControls(err.Message(), true) + "\n";
  if (const std::vector<std::string> hint = hintFor(err); !hint.empty()) {
    out += "\n" + dimStyle.Render("  Try:", Stream::Stderr) + "\n";
    for (const std::string& h : hint) out += dimStyle.Render("    " + EscapeControls(h), Stream::Stderr) + "\n";
  }
  writeLine(stderr, out);
}

std::string errMessage(const base::Error& err) {
  const CodedError* c = asCoded(err);
  if (c && c->Msg.empty() && !c->Err) return c->Code;
  return err.Message();
}

std::vector<std::string> hintFor(const base::Error& err) {
  if (const CodedError* c = asCoded(err); c && !c->Hint.empty()) return c->Hint;
  // A path refused for its owner or permissions (a keyring's module, say): the commands that mend it.
  if (const auto* u = err.As<config::UnsafeDirError>()) return u->FixCommands();
  return {};
}

base::Json jsonEnvelope(CliRun& run, const base::Status& outcome) {
  base::Json env = base::Json::object();
  env["schemaVersion"] = 1;
  env["command"] = run.commandPath;
  if (run.jsonData.size() == 1) {
    env["data"] = run.jsonData.front();
  } else if (run.jsonData.size() > 1) {
    base::Json list = base::Json::array();
    for (const base::Json& v : run.jsonData) list.push_back(v);
    env["data"] = std::move(list);
  }
  std::vector<std::string> warnings = run.jsonWarnings;
  for (std::string& n : keyring::zolhsm::InsecureNotices()) warnings.push_back(std::move(n));
  if (!warnings.empty()) env["warnings"] = warnings;
  if (!outcome) {
    const base::Error& err = outcome.error();
    base::Json e = base::Json::object();
    e["code"] = classify(err);
    e["message"] = errMessage(err);
    if (auto hint = hintFor(err); !hint.empty()) e["hint"] = hint;
    env["error"] = std::move(e);
  }
  return env;
}

void emitJSON(CliRun& run, const base::Status& outcome) {
  std::string text;
  try {
    base::EncodeOptions o;
    o.Indent = true;
    o.EscapeHTML = true;
    text = base::EncodeJSON(jsonEnvelope(run, outcome), o) + "\n";
  } catch (const std::exception& e) {
    writeLine(stderr, std::string(e.what()) + "\n");
    return;
  }
  writeLine(stdout, text);
}

}  // namespace tolvane::cli
