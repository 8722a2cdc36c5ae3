// The short status of the GnuPG integration and its full validation: named
// checks of the installations, the configuration files, the keyrings, the
// agent, the card and its key stubs.
#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "config/safety.h"
#include "drivers/gpg/gpg.h"
#include "keyring/krconfig/krconfig.h"
#include "trace/trace.h"

namespace tolvane::drivers::gpg {

namespace {

// Reports on the GnuPG integration at two depths. GetStatus takes a quick snapshot from the
// default GnuPG home, while Validate follows the chain from the gpg program through the
// configuration files and keyrings to the agent, the card and its key stubs. Validate collects a
// named result for what it finds instead of stopping at the first failure. Later steps build on
// earlier ones: scdaemon.conf says which configuration home and keyrings to open, and the card's
// serial selects the stubs to look for.
Check check(std::string name, std::string status, std::string detail = "") {
  Check c;
  c.Name = std::move(name);
  c.Status = std::move(status);
  c.Detail = std::move(detail);
  return c;
}

// Only an UnsafeDirError carries repair commands, and they are appended in order: commands a and b
// end the text with "run `a` then `b`". Other errors give their plain message.
std::string storeErrorDetail(const base::Error& err) {
  const auto* u = err.As<config::UnsafeDirError>();
  if (!u) return err.Message();
  std::string out = u->Message();
  if (!u->FixCommands().empty()) {
    std::vector<std::string> quoted;
    for (const auto& f : u->FixCommands()) quoted.push_back("`" + f + "`");
    out += " \xE2\x80\x94 run " + base::JoinStrings(quoted, " then ");
  }
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

// An unset binary or keyring is left out of the object, whereas Check::ToJSON writes its detail
// even when it is empty.
base::Json Status::ToJSON() const {
  base::Json o = base::Json::object();
  o["installed"] = Installed;
  if (!Binary.empty()) o["binary"] = Binary;
  if (!Keyring.empty()) o["keyring"] = Keyring;
  o["agentRunning"] = AgentRunning;
  return o;
}

base::Json Check::ToJSON() const {
  base::Json o = base::Json::object();
  o["name"] = Name;
  o["status"] = Status;
  o["detail"] = Detail;
  return o;
}

// Statuses are compared as exact text, so "info-warn" does not count, and a new kind of failure
// would count only once it is added here.
bool isFailure(const Check& c) { return c.Status == "fail" || c.Status == "info-fail"; }

Status GetStatus() {
  Status s;
  const std::string home = GnupgHome();
  s.Binary = readConfigValue(base::JoinPath(home, "gpg-agent.conf"), "scdaemon-program");
  // Installed follows from the configuration line alone. Whether the named program exists is
  // looked at in Validate.
  s.Installed = !s.Binary.empty();
  auto krs = ReadKeyringsFromSCDConf(home);
  if (!krs.empty()) s.Keyring = krs.front();
  // When gpgconf cannot be run, AgentRunning simply stays false. Otherwise the existence of the
  // socket path stands for the agent; nothing connects to it.
  if (auto r = runToolCmd(GPGConfCmd({"--list-dirs", "agent-socket"}))) {
    std::string sock(base::TrimSpace(r->Stdout));
    s.AgentRunning = !sock.empty() && base::PathExists(sock);
  }
  return s;
}

// Returns the first home whose scdaemon.conf names a keyring, trying the default home, then those
// of the installations, then the candidates. The list starts with the default home and so is never
// empty, which makes front() a valid answer when none is configured.
std::string findConfiguredHome() {
  std::vector<std::string> cands = {GnupgHome()};
  for (const auto& i : FindAllGPG()) {
    if (!i.HomeDir.empty()) cands.push_back(i.HomeDir);
  }
  for (const auto& h : gpgCandidateHomes()) cands.push_back(h);
  for (const auto& h : cands) {
    if (!ReadKeyringsFromSCDConf(h).empty()) return h;
  }
  return cands.front();
}

std::vector<Check> Validate() {
  const base::Time start = base::Now();
  std::vector<Check> out;
  const std::string home = findConfiguredHome();
  auto insts = FindAllGPG();
  if (insts.empty()) {
    out.push_back(check("gpg", "fail", "not found in PATH or known install locations"));
  } else {
    out.push_back(check("gpg", "ok",
                        base::Sprintf("%d installation%s found", insts.size(), insts.size() == 1 ? "" : "s")));
    for (const auto& i : insts) out.push_back(check(i.GPG, "info-ok", "homedir: " + i.HomeDir));
  }

  const std::string agentConf = base::JoinPath(home, "gpg-agent.conf");
  std::string program = readConfigValue(agentConf, "scdaemon-program");
  if (program.empty()) {
    out.push_back(check("gpg-agent.conf", "fail", "scdaemon-program not set (" + agentConf + ")"));
  } else {
    out.push_back(check("gpg-agent.conf", "ok", "scdaemon-program = " + program));
    if (base::PathExists(program)) out.push_back(check("scdaemon binary", "ok", program));
    else out.push_back(check("scdaemon binary", "fail", program + " not found"));
  }

  const std::string scdConf = base::JoinPath(home, "scdaemon.conf");
  SCDConf conf = ReadSCDConfAll(home);
  if (conf.Keyrings.empty()) {
    out.push_back(check("scdaemon.conf", "fail", "no keyrings configured (" + scdConf + ")"));
  } else {
    out.push_back(check("scdaemon.conf", "ok", base::JoinStrings(conf.Keyrings, ", ")));
  }

  // Keyrings are looked up in the configuration home that scdaemon.conf names. If that store does
  // not open, the keyring checks are skipped and this one failure stands for them.
  auto store = config::StoreForConfigHome(conf.ConfigHome);
  if (!store) {
    out.push_back(check("tolvane-home", "fail", storeErrorDetail(store.error())));
  } else {
    if (std::string w = config::HomeOverrideWarning(*store); !w.empty()) {
      out.push_back(check("tolvane-home", "info-warn", w));
    }
    for (const std::string& name : conf.Keyrings) {
      auto cfg = store->LoadKeyring(name);
      if (!cfg) {
        out.push_back(check(name, "fail", "not found"));
        // One unusable keyring must not hide the state of those after it, so each problem is
        // recorded and the loop goes on.
        continue;
      }
      auto p = keyring::krconfig::Build(*cfg, {});
      if (!p) {
        out.push_back(check(name, "fail", p.error().Message()));
        continue;
      }
      auto objs = (*p)->ListObjects(base::Context::Background());
      (void)(*p)->Close();
      if (!objs) {
        std::string msg = objs.error().Message();
        // "nauthorized" matches both "Unauthorized" and "unauthorized". A keyring that only wants
        // a login becomes a warning, which isFailure does not count.
        if (msg.find("401") != std::string::npos || msg.find("nauthorized") != std::string::npos) {
          out.push_back(check(name, "info-warn", "authentication required"));
        } else {
          out.push_back(check(name, "info-fail", msg));
        }
        continue;
      }
      out.push_back(check(name, "info-ok", base::Sprintf("%d keys exposed", objs->size())));
    }
  }

  // If gpgconf fails or prints no path, no gpg-agent entry appears in the list at all.
  if (auto r = runToolCmd(GPGConfCmd({"--list-dirs", "agent-socket"}))) {
    std::string sock(base::TrimSpace(r->Stdout));
    if (!sock.empty()) out.push_back(check("gpg-agent", base::PathExists(sock) ? "ok" : "fail", sock));
  }

  // The card's serial, which GnuPG writes in field 15 of its stubs' records.
  std::string serial;
  // The second argument merges standard error into Stdout, so the search below covers both
  // streams.
  auto cs = runToolCmd(GPGCmd({"--batch", "--card-status"}), true);
  if (cs) {
    size_t at = cs->Stdout.find("D27600012401");
    if (at != std::string::npos) {
      // The serial runs from the found prefix to the first character that is not a hexadecimal
      // digit: the 12-digit prefix and 20 more digits give 32 characters.
      size_t end = at;
      while (end < cs->Stdout.size() && isHex(cs->Stdout[end])) end++;
      serial = base::ToUpperASCII(std::string_view(cs->Stdout).substr(at, end - at));
    }
  }
  out.push_back(check("card visible", serial.empty() ? "fail" : "ok"));
  bool stubs = false;
  // Without a serial there is nothing to match stubs against, so the listing is not run and the
  // check below reports a failure.
  if (!serial.empty()) {
    if (auto k = runToolCmd(GPGCmd({"--batch", "--with-colons", "-K"}))) {
      // Only stubs that name this card's serial count; those of another card leave the check
      // failing.
      stubs = !cardKeyFingerprints(k->Stdout, serial).empty();
    }
  }
  out.push_back(check("secret key stubs", stubs ? "ok" : "fail"));

  // Counted after the last check is added, so that the trace covers the whole list.
  int failures = static_cast<int>(std::count_if(out.begin(), out.end(), isFailure));
  trace::Log("gpg", "validate", nullptr,
             trace::Args("checks", static_cast<int>(out.size()), "failures", failures), base::Now() - start);
  return out;
}

}  // namespace tolvane::drivers::gpg
