// tolvane as GnuPG's smart-card daemon: one Assuan conversation with gpg-agent
// on standard input and output that presents the keys of one or more keyrings
// as one OpenPGP card, the start-up that gpg-agent's "--multi-server" selects,
// and the detection of the program on whose behalf gpg asked for a key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "keyring/keyring.h"

namespace tolvane::cli {
class CliRun;
}  // namespace tolvane::cli

namespace tolvane::drivers::gpg {

// ---- Streams ----

// Fills `buf` with at most buf.size() bytes; 0 at the end of the input.
using ReadFunc = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;
// Writes all of `data`.
using WriteFunc = std::function<base::Status(base::ByteSpan data)>;

ReadFunc FdReader(int fd);
WriteFunc FdWriter(int fd);

// ---- The daemon ----

// One keyring served by the daemon: an open provider and the keyring's name.
struct ProviderEntry {
  std::shared_ptr<keyring::Provider> Provider;
  std::string Name;
};

// One key of the card's key table: the object as its keyring listed it, the
// keyring's position in the provider list, and the OpenPGP fingerprint the
// keyring reported for it at discovery (empty when none).
struct scdObj {
  keyring::CryptokiObject Obj;
  size_t provIdx = 0;
  std::string RealFpr;
};

class SCDaemon {
 public:
  // Discovers the keys, greets, and answers commands until the conversation
  // ends: no error at the end of input or after a closing command, the read
  // error otherwise. No command failure ends it.
  [[nodiscard]] base::Status Serve(const base::Context& ctx);

  // "D27600012401" and 20 upper-case hexadecimal digits.
  const std::string& Serial() const { return serial_; }

 private:
  friend std::unique_ptr<SCDaemon> NewSCDaemonMulti(std::vector<ProviderEntry> providers, ReadFunc in,
                                                    WriteFunc out);
  SCDaemon() = default;

  void send(std::string_view line);
  void sendStatus(std::string_view text);
  void sendErr(int code, std::string_view message);
  void sendData(base::ByteSpan data);

  void discoverKeys(const base::Context& ctx);
  const scdObj* findKey(std::string_view id) const;
  const scdObj* findKeyFromArgs(std::string_view args) const;
  std::string displayName() const;
  keyring::Provider& providerFor(const scdObj& entry) const;
  keyring::CryptokiObjectRef refFor(const scdObj& entry) const;
  // Whether the card command ended the conversation.
  bool dispatch(const base::Context& ctx, std::string_view word, std::string_view args);

  void cmdSerialNo();
  void cmdLearn();
  void cmdReadKey(std::string_view args);
  void cmdReadCert(std::string_view args);
  void cmdGetAttr(std::string_view args);
  void cmdKeyInfo(std::string_view args);
  void cmdSetData(std::string_view args);
  void cmdSetKey(std::string_view args);
  void cmdPKSign(const base::Context& ctx, std::string_view args);
  void cmdPKDecrypt(const base::Context& ctx, std::string_view args);
  void cmdPKAuth(const base::Context& ctx, std::string_view args);
  void cmdExport();
  void cmdGetInfo(std::string_view args);
  void cmdHelp();

  void sendKeyAttr(int slot, const scdObj& entry);
  void sendSerialLine();
  void sendDispNameLine();
  void sendExtCapLine();

  std::vector<ProviderEntry> providers_;
  ReadFunc reader_;
  WriteFunc writer_;
  base::Bytes data_;
  keyring::CryptokiObjectRef keyRef_;
  std::string serial_;
  std::vector<scdObj> objs_;
  // Positions in objs_ of the signing (1), encryption (2) and authentication (3) keys.
  std::optional<size_t> slots_[4];
};

// A daemon over `providers` (in the order that fixes the serial, the display
// name and the key table), reading commands from `in` and answering on `out`.
// Calls no provider and cannot fail.
std::unique_ptr<SCDaemon> NewSCDaemonMulti(std::vector<ProviderEntry> providers, ReadFunc in, WriteFunc out);

// The card serial for keyrings named `names`, in this order.
std::string cardSerial(const std::vector<std::string>& names);

// The installed gpg's version from "gpg --version", or "2.4.0" when it cannot
// be run or its first line holds no space.
std::string gpgVersion();

// ---- Caller detection ----

// The program that asked gpg for the operation: the parent of the first gpg or
// gpg2 process of this user with a readable command line, or that gpg itself
// when its parent is a shell, gpg-agent or unreadable. Command lines are masked.
std::optional<keyring::CallerInfo> discoverGPGCaller();
// The same over the given candidate processes, in order.
std::optional<keyring::CallerInfo> callerAmong(const std::vector<pid_t>& candidates);
keyring::CallerInfo callerFor(std::string_view gpgExe, std::string_view gpgCmdLine, std::string_view parentExe,
                              std::string_view parentCmdLine);
// The lower-case base name of an executable path without ".exe".
std::string processBaseName(std::string_view path);

// ---- GnuPG homes and scdaemon.conf ----

// GNUPGHOME when set, else gpgconf's homedir, else ~/.gnupg.
std::string GnupgHome();
// The value of "--homedir X" or "--homedir=X" (the first wins), else GnupgHome().
std::string HomedirFromArgs(const std::vector<std::string>& args);

struct SCDConf {
  std::vector<std::string> Keyrings;  // every "tolvane-keyring" value, in file order
  std::string ConfigHome;             // the first "tolvane-home" value, or ""
};
SCDConf ReadSCDConfAll(const std::string& gnupgHome);
std::vector<std::string> ReadKeyringsFromSCDConf(const std::string& gnupgHome);

// The key of a configuration line (lower case; "" for a blank or comment line).
std::string configKey(std::string_view line);
std::string readConfigValue(const std::string& path, std::string_view key);
std::vector<std::string> readConfigValues(const std::string& path, std::string_view key);

// ---- GnuPG installations ----

// One gpg found on the machine and the GnuPG home it uses (never empty).
struct GPGInstance {
  std::string BinDir;
  std::string HomeDir;
  std::string GPG;
  std::string GPGConf;  // empty when BinDir has none

  base::Json ToJSON() const;
};

// The folders searched after PATH: /usr/bin and /usr/local/bin.
std::vector<std::string> gpgSearchDirs();
// The absolute, non-empty entries of `pathVar` in order; "", "." and relative
// entries (the current folder in disguise) are never searched.
std::vector<std::string> safePathDirs(std::string_view pathVar);
// The first of `names` that is a regular executable file in `dir` ("<name>.exe",
// then "<name>"), or "".
std::string findBinaryIn(const std::string& dir, const std::vector<std::string>& names);
// `name` through the safe PATH entries, or "".
std::string lookPath(std::string_view name);
// gpgconf through PATH, else in the first search folder that has one.
std::string findGPGConfBin();
// Every installation in discovery order (gpg on PATH, gpg2 on PATH, the
// search folders), each gpg once by its absolute path.
std::vector<GPGInstance> FindAllGPG();
std::string FindGPG();
std::string FindGPGConf();

// gpgconf's percent escapes decoded; a malformed escape leaves the text as it is.
std::string gpgconfDecode(std::string_view s);
// "/c/Users/x" -> "C:\Users\x"; other paths only have their slashes turned.
std::string cygpathToWindows(std::string_view path);
// The candidate homes of a native Windows GnuPG from APPDATA, LOCALAPPDATA and
// the user's home folder (each when known), in that order.
std::vector<std::string> gpgHomeDirsWindows(const std::function<std::optional<std::string>(std::string_view)>& env,
                                            const std::optional<std::string>& userHome);
// The homes other than the installations' that setup writes and checks read:
// none on Linux (the default home comes from GnupgHome).
std::vector<std::string> gpgCandidateHomes();

// A GnuPG tool to run: the program (a path or a bare name), its arguments and
// what it reads on standard input.
struct ToolCmd {
  std::string Program;
  std::vector<std::string> Args;
  std::string Stdin;
};
struct ToolResult {
  int Exit = 0;
  std::string Stdout;
  std::string Stderr;  // empty when combined into Stdout
};
// Runs the tool without a window and waits for it. A start failure or a
// non-zero exit is an error whose message names the tool; the output of a run
// that failed is still in `out` when given.
[[nodiscard]] base::Result<ToolResult> runToolCmd(const ToolCmd& cmd, bool combined = false,
                                                  ToolResult* out = nullptr);

ToolCmd hiddenCommand(std::string program, std::vector<std::string> args);
ToolCmd GPGCmd(std::vector<std::string> args);
ToolCmd GPGConfCmd(std::vector<std::string> args);
ToolCmd GPGSMCmd(std::vector<std::string> args);
ToolCmd GPGConnectAgentCmd(std::vector<std::string> args);

// ---- Integration setup ----

// The record of one installation, in "gpg-instances" of the configuration
// home. TrustedRoots are the trustlist.txt lines setup added and rm takes away.
struct Instance {
  std::string Keyring;
  std::string GnupgHome;
  std::vector<std::string> TrustedRoots;

  base::Json ToJSON() const;
};

using ProgressFunc = std::function<void(const std::string&)>;

// A CA certificate that setup would add to gpg-agent's trust list.
struct CARoot {
  std::string Fingerprint;  // SHA-1 of the DER, 40 upper-case hex digits
  std::string Subject;
};
// The CA certificates of the keyring's chains (and of its folder's ca.pem)
// that the default home's trustlist.txt does not name yet.
std::vector<CARoot> PendingCARoots(const std::string& keyring);

struct InstallOptions {
  // Whether the keyring's CA certificates may become S/MIME roots.
  bool TrustCARoots = false;
};

[[nodiscard]] base::Result<Instance> Install(const std::string& keyring, const std::string& programPath,
                                             const ProgressFunc& report, const InstallOptions& opts = {});
[[nodiscard]] base::Status SyncKeys(const std::string& keyring, const ProgressFunc& report,
                                    const InstallOptions& opts = {});
[[nodiscard]] base::Status SyncKeysTo(const std::string& keyring, const std::string& gpgPath,
                                      const std::string& home);
[[nodiscard]] base::Status RemoveKeyring(const std::string& keyring);
// Takes away what Install added: its configuration lines (and the files they
// were all of), the key stubs of the card, the ultimate trust it gave the
// card's keys, the trust-list lines it added. What stays of it is named in
// `kept` when given.
[[nodiscard]] base::Status Remove(std::vector<std::string>* kept = nullptr);

[[nodiscard]] base::Status setConfigLine(const std::string& path, std::string_view key, std::string_view value);
[[nodiscard]] base::Status addConfigValue(const std::string& path, std::string_view key, std::string_view value);
[[nodiscard]] base::Status removeConfigLine(const std::string& path, std::string_view key);
// Drops only the lines whose value is `value`.
[[nodiscard]] base::Status removeConfigEntry(const std::string& path, std::string_view key, std::string_view value);
// Drops the "scdaemon-program" lines that name `program` (same file, or same
// path text); lines naming other programs stay.
[[nodiscard]] base::Status removeProgramLines(const std::string& path, const std::string& program);

// The fingerprints to trust ultimately: the primary keys of the secret-key
// blocks of `listing` (gpg -K --with-colons) whose "sec" or "ssb" record names
// `serial` in field 15 (GnuPG's mark of a card stub).
std::vector<std::string> cardKeyFingerprints(std::string_view listing, std::string_view serial);
// The card's application identifier from "gpg --card-status --with-colons"
// (its "AID" record), else "".
std::string cardSerialFromStatus(std::string_view status);

// ---- Checks ----

struct Status {
  bool Installed = false;
  std::string Binary;
  std::string Keyring;
  bool AgentRunning = false;

  base::Json ToJSON() const;
};

struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;

  base::Json ToJSON() const;
};

Status GetStatus();
std::vector<Check> Validate();
std::string findConfiguredHome();
// Failures: "fail" and "info-fail".
bool isFailure(const Check& c);

// ---- Self-tests (results on standard output; on standard error under the run's --json) ----

void runGpgSignAndVerify(cli::CliRun& run);
void runGpgSMSignAndVerify(cli::CliRun& run, const std::set<std::string>& activeGrips);
void runGpgDecryptTest(cli::CliRun& run);
// The keygrips of the card's keys as the agent reports them (upper case).
std::set<std::string> activeGrips();

// ---- Start-up ----

// The smart-card daemon mode over the program's arguments (without its name):
// the keyrings of the GnuPG home's scdaemon.conf, one conversation on `in`
// and `out`, the providers closed afterwards.
[[nodiscard]] base::Status runSCDaemon(const std::vector<std::string>& args, ReadFunc in, WriteFunc out);
// The process's own start-up mode for gpg-agent's "--multi-server": its own
// arguments, standard input and output; SIGPIPE is ignored.
[[nodiscard]] base::Status SCDaemonMode();

}  // namespace tolvane::drivers::gpg
