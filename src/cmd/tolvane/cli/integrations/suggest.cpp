// The integrations offered right after a keyring was added: set up at once in
// an interactive run, else printed as the commands that set them up.

#include <cstdio>
#include <memory>

#include "base/context.h"
#include "base/format.h"
#include "cmd/tolvane/cli/integrations/integrations.h"
#include "cmd/tolvane/cli/picklists.h"
#include "config/config.h"
#include "drivers/catalog/catalog.h"

namespace tolvane::cli {

namespace {

// A remote keyring that does not answer must not hold the add command up for
// long: its objects count as unknown then.
constexpr auto kListTimeout = std::chrono::seconds(30);

// Turns the objects of a newly added keyring into integration suggestions and acts on them. The
// keyring is listed under a time limit, the catalog judges which integrations fit, and the result
// is either printed as commands or shown as a dialog of switches. After a submitted dialog the
// chosen installers run one by one in catalog order. Nothing here reports failure to the caller,
// because the keyring has already been added by then.
void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  // Flushed so that the text appears before the output of an installer that runs next.
  std::fflush(stdout);
}

void printRecommendationLines(const std::vector<drivers::catalog::Recommendation>& recs) {
  std::string s = "\nSet up integrations to use this keyring:\n";
  for (const auto& r : recs) {
    // Availability is tested first: an entry that cannot be used shows its reason and no command,
    // whatever its recommendation says.
    if (!r.Applicable) {
      s += base::Sprintf("  (unavailable) %s — %s\n", r.Name, r.Unavailable);
    } else if (r.Recommended) {
      s += base::Sprintf("  %s   # recommended: %s\n", r.Command, r.Reason);
    } else {
      s += base::Sprintf("  %s\n", r.Command);
    }
  }
  out(s);
}

}  // namespace

// No value means the objects are unknown; an empty vector means the keyring was read and holds
// nothing.
std::optional<std::vector<keyring::CryptokiObject>> listKeyringObjects(CliRun& run, const std::string& keyringName) {
  config::Store store = config::DefaultStore();
  auto cfg = store.LoadKeyring(keyringName);
  if (!cfg) return std::nullopt;
  auto p = providerFromConfig(run, *cfg);
  if (!p) return std::nullopt;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kListTimeout);
  auto objs = (*p)->ListObjects(ctx);
  // Cancel and Close come before the result is examined, so a failed listing releases the context
  // and the provider too.
  cancel();
  (void)(*p)->Close();
  if (!objs) return std::nullopt;
  return std::move(*objs);
}

void suggestDriversAfterAdd(CliRun& run, const std::string& keyringName) {
  suggestDriversAfterAdd(run, keyringName, listKeyringObjects(run, keyringName));
}

void suggestDriversAfterAdd(CliRun& run, const std::string& keyringName,
                            const std::optional<std::vector<keyring::CryptokiObject>>& objs) {
  // An unknown listing is passed on as such, so the catalog can tell it from an empty keyring.
  auto recs = drivers::catalog::Recommend(keyringName, objs);
  if (recs.empty()) return;
  if (!isInteractive(run)) {
    printRecommendationLines(recs);
    return;
  }

  form f(run);
  f.title = "Recommended integrations";
  f.fields.push_back(headingField("Set up integrations for this keyring"));
  // One switch per entry; the fields point into this array.
  auto chosen = std::make_unique<bool[]>(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    fieldPtr fld = boolField(r.Name, &chosen[i]);
    fld->spaceBefore = true;
    if (r.Applicable) {
      chosen[i] = r.Recommended;
      if (r.Recommended && !r.Reason.empty()) fld->note = "recommended — " + r.Reason;
    } else {
      chosen[i] = false;
      // Disabled and off together keep the entry out of the installer loop.
      fld->disabledFunc = [] { return true; };
      fld->note = r.Unavailable;
      fld->noteWarn = true;
    }
    f.fields.push_back(std::move(fld));
  }
  auto go = f.confirm();
  // A cancelled dialog and one that failed both end here without a message.
  if (!go || !*go) return;

  for (size_t i = 0; i < recs.size(); ++i) {
    if (!chosen[i]) continue;
    const auto& r = recs[i];
    auto it = run.driverInstallers.find(r.ID);
    // Covers an integration without an entry and an entry with an empty function, which would
    // throw when called.
    if (it == run.driverInstallers.end() || !it->second) {
      out(base::Sprintf("\n  To set up %s, run:\n      %s\n", r.Name, r.Command));
      continue;
    }
    out(base::Sprintf("\n  Setting up %s…\n", r.Name));
    // A failure becomes a warning and the loop goes on, so a failing git setup does not keep the
    // next integration from being set up.
    if (auto st = it->second(keyringName); !st) printWarn(base::Sprintf("%s setup: %v", r.Name, st.error()));
  }
}

}  // namespace tolvane::cli
