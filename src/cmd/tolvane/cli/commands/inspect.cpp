// The inspect command: whether a file carries a signature and what its format
// signer says about it, without checking it; in raw mode the length and
// encoding of a hex signature.

#include <cstdio>

#include "base/encoding.h"
#include "cli/core/cli.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/commands/signcmds.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/parts.h"
#include "cmd/tolvane/cli/picklists.h"

namespace tolvane::cli {

namespace {

using Stream = tui::style::Stream;

// Both modes end here. With JSON output the result goes out whole through ToJSON and nothing else
// is printed.
void printInspectResult(CliRun& run, const signing::InspectResult& r) {
  if (run.jsonOutput) {
    printJSON(run, r.ToJSON());
    return;
  }
  const Style& status = r.Signed ? okStyle : errStyle;
  std::fputs((status.Render(r.Signed ? "Signed" : "Not Signed", Stream::Stdout) + "\n").c_str(), stdout);
  printLabelLine("Format:", r.Format);
  if (!r.File.empty()) printLabelLine("File:", r.File);
  // The details are a sorted map: the lines come in key order, as in the JSON.
  // Lists and records spread over indented lines, one item a line.
  for (const auto& [key, value] : r.Details) {
    for (const DetailLine& l : detailLines(key, value)) {
      // The indent is two spaces plus two for each level, so a line of Depth 1 starts after four
      // spaces. Label and value are escaped because they can hold text read from the inspected
      // file.
      std::string line = "  " + std::string(static_cast<size_t>(2 * l.Depth), ' ') +
                         dimStyle.Render(EscapeControls(l.Label), Stream::Stdout) +
                         (l.Value.empty() ? "" : " " + EscapeControls(l.Value)) + "\n";
      std::fputs(line.c_str(), stdout);
    }
  }
  std::fflush(stdout);
}

}  // namespace

// Raw mode opens no file and checks nothing: Signed is set to true as soon as the hex decodes.
base::Status runInspectRaw(CliRun& run) {
  const SignOptions& so = signOpts(run);
  if (so.inspectSig.empty()) return base::Fail(std::string("--sig is required for raw inspect"));
  auto sig = base::HexDecode(so.inspectSig);
  if (!sig) return base::Errorf("decode --sig: %w", sig.error());
  signing::InspectResult r;
  r.Format = "raw";
  r.Signed = true;
  // This counts decoded bytes, not hex digits: "deadbeef" gives 4.
  r.Details["signatureLength"] = static_cast<uint64_t>(sig->size());
  r.Details["encoding"] = detectSigEncoding(*sig);
  printInspectResult(run, r);
  return {};
}

base::Status runInspect(Command& cmd, const std::vector<std::string>& args) {
  CliRun& run = runOf(cmd);
  SignOptions& so = signOpts(run);
  // A signature given without a format is enough to choose raw mode. With another format named,
  // the file path is taken and the signature text is not looked at here.
  if (so.inspectFormat == "raw" || (so.inspectFormat.empty() && !so.inspectSig.empty())) return runInspectRaw(run);
  std::string path = args.empty() ? "" : args[0];
  form f(run);
  f.title = "Inspect file";
  // The form writes into path and so.inspectFormat directly, so the code below reads the answers
  // from the same variables the arguments filled.
  f.fields = {fileField("File", &path, {}), selectField("Format", &so.inspectFormat, signingFormatOptions(), false)};
  f.help = so.inspectCmd;
  auto proceed = f.prompt();
  if (!proceed) return base::Fail(proceed.error());
  // Leaving the form is a normal end with success, unlike mustSubmit in the key commands, which
  // turns it into an error.
  if (!*proceed) return {};
  if (path.empty()) return base::Fail(std::string("file path required"));

  signing::Registry reg = newSignRegistry(so);
  signing::InspectOpts o;
  o.Format = canonicalFormat(so.inspectFormat);
  auto res = reg.Inspect(base::Context::Background(), expandPathLocal(path), o);
  if (!res) return base::Fail(res.error());
  printInspectResult(run, *res);
  // The hint repeats the path as it was entered, before expansion, quoted for the shell.
  if (isInteractive(run)) {
    std::string part = "inspect";
    if (!so.inspectFormat.empty()) part += " --format " + shellQuote(so.inspectFormat);
    printHint(run, {part + " " + shellQuote(path)});
  }
  return {};
}

void inspectCommands(CliRun& run, Command& root) {
  auto& c = root.AddCommand("inspect [file]", "Inspect signature information on a file");
  c.Args = command::MaximumNArgs(1);
  c.GroupID = "signing";
  c.Run = runInspect;
  SignOptions& so = signOpts(run);
  c.Flags().String("format", 0, &so.inspectFormat, "", "signature format (auto-detect if empty)");
  c.Flags().String("sig", 0, &so.inspectSig, "", "hex-encoded signature to inspect (raw mode)");
  // runInspect passes this pointer to the form as its help, so it must be set before the command
  // runs.
  so.inspectCmd = &c;
}

}  // namespace tolvane::cli
