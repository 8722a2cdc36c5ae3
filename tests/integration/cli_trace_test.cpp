// The trace command as a user runs it: listings of what other commands wrote,
// a live tail, clearing, and the full-screen viewer in tmux over a log that
// other processes keep appending to.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "support/support.h"
#include "tmux_fixtures.h"

// Each test makes its own Home, puts records into its trace.jsonl either by running real commands
// or by writing lines straight into the log, and then judges what the trace command shows.
// One-shot listings and clears run through Home::Run and RunJSON, the live tail runs as a
// background Follower whose output file is polled, and the viewer is driven by keystrokes and
// screen captures in tmux. The log file is the only state these processes share. Checks on
// changing output therefore wait for a known text first, since a capture taken earlier could show
// a half-finished state.
extern char** environ;

namespace tolvane::clitest {
namespace {

using tolvane::testing::ReadText;
using tolvane::testing::WriteText;

// A home with file keyrings r1..rN and an empty trace log.
void addKeyrings(Home& h, int n) {
  // Setting up keyrings can itself leave records in the log, so the file is removed after the loop
  // and a test's counts start from zero. An ASSERT that fails here leaves only this helper, not
  // the calling test.
  for (int i = 1; i <= n; ++i) {
    std::string name = "r" + std::to_string(i);
    ASSERT_TRUE(base::MkdirAll(h.File(name), 0700));
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File(name), name}).ExitCode, 0);
  }
  (void)unlink((h.ConfigHome() + "/trace.jsonl").c_str());
}

std::vector<std::string> logLines(const Home& h) {
  std::vector<std::string> out;
  // The log ends in a newline, so the split yields an empty last piece, which must not count as a
  // record.
  for (const std::string& l : base::Split(ReadText(h.ConfigHome() + "/trace.jsonl"), "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// One record in the log's own form. `extra` is spliced in unescaped after the op value, so it has
// to be empty or start with a comma and hold valid JSON members; `sec` has to stay within 0 to 59
// for a valid time.
std::string logLine(int sec, const std::string& source, const std::string& op, const std::string& extra = "") {
  return base::Sprintf(R"({"ts":"2026-01-02T03:04:%02dZ","pid":99,"source":"%s","op":"%s"%s})", sec, source, op,
                       extra) +
         "\n";
}

void appendLog(const Home& h, const std::string& text) {
  std::string path = h.ConfigHome() + "/trace.jsonl";
  // O_APPEND puts the text at the end even when a running command has written in between, and
  // O_CREAT brings the log back after a clear. The directory is not created, so it has to exist
  // already.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(TraceCommand, JSONListsWhatOtherCommandsWrote) {
  Home h;
  addKeyrings(h, 2);
  for (const char* k : {"r1", "r2", "r1"}) ASSERT_EQ(h.Run({"keys", "--keyring", k, "--json"}).ExitCode, 0);
  const std::vector<std::string> lines = logLines(h);
  ASSERT_GE(lines.size(), 3u);

  RunResult r;
  base::Json env = h.RunJSON({"trace", "--all"}, &r);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_TRUE(env["data"].is_array()) << r.Stdout;
  // Without --all the listing stops at 50 entries, so the flag is what makes the two counts
  // comparable in general.
  ASSERT_EQ(env["data"].size(), lines.size());
  // Each entry carries the record's keys as the log holds them.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto want = base::ParseJSON(lines[i]);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(env["data"][i], *want) << i;
  }
  // Each keys run leaves one build record, so the names repeat the order of the commands, with r1
  // twice: entries are neither merged nor sorted by name.
  std::vector<std::string> names;
  for (const auto& e : env["data"]) {
    if (e["op"] == "build") names.push_back(e["args"]["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r1"}));
  EXPECT_EQ(logLines(h).size(), lines.size());  // listing writes nothing itself

  // The human listing of the same.
  r = h.Run({"trace", "--cat", " keyring ,,"});
  // The category was given with blanks around it and empty parts after it. The three entries
  // counted below are the three build records, so neither the blanks nor the empty parts spoil the
  // match.
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, " keyring  build  ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "\n         → name=r2\n         → type=file\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "\n\n  3 entries · " + h.ConfigHome() + "/trace.jsonl\n")) << r.Stdout;
}

TEST(TraceCommand, LimitCategoriesAndEmptyLog) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.ConfigHome(), 0700));
  RunResult r = h.Run({"trace"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "  No trace entries.\n  Log file: " + h.ConfigHome() + "/trace.jsonl\n");
  base::Json env = h.RunJSON({"trace"});
  // With no log, data is present but null, not an empty array and not left out.
  EXPECT_TRUE(env.contains("data") && env["data"].is_null()) << env.dump();

  std::string text;
  // The seconds wrap at 60, so op60 carries the same time as op0. The default listing shows 120 -
  // 50 = 70, that is op70 to op119, which proves that the place in the file decides what is last,
  // not the timestamp.
  for (int i = 0; i < 120; ++i) {
    text += logLine(i % 60, i % 3 == 0 ? "http" : i % 3 == 1 ? "sign" : "git", "op" + std::to_string(i));
  }
  appendLog(h, text);
  r = h.Run({"trace"});
  EXPECT_TRUE(contains(r.Stdout, "  50 entries · ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, " op70\n")) << r.Stdout;
  EXPECT_FALSE(contains(r.Stdout, " op69\n")) << r.Stdout;
  EXPECT_EQ(h.RunJSON({"trace", "--all"})["data"].size(), 120u);
  env = h.RunJSON({"trace", "--all", "--cat", "http, sign"});
  // The three sources take turns, 40 records each, so http and sign together make 80.
  ASSERT_EQ(env["data"].size(), 80u);
  for (const auto& e : env["data"]) EXPECT_NE(e["source"], "git");
  EXPECT_TRUE(h.RunJSON({"trace", "--cat", "nothing"})["data"].is_null());
}

TEST(TraceCommand, ClearThenNotFound) {
  Home h;
  addKeyrings(h, 1);
  ASSERT_EQ(h.Run({"keys", "--json"}).ExitCode, 0);
  ASSERT_FALSE(logLines(h).empty());
  RunResult r = h.Run({"trace", "clear"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  ✓ Trace log cleared.\n");
  // Clearing deletes the file instead of emptying it, which is why a second clear has nothing to
  // find and exits with 4, with or without --json.
  EXPECT_FALSE(base::PathExists(h.ConfigHome() + "/trace.jsonl"));
  base::Json env = h.RunJSON({"trace", "clear"}, &r);
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(env["error"]["code"], "NOT_FOUND") << r.Stdout;
  r = h.Run({"trace", "clear"});
  EXPECT_EQ(r.ExitCode, 4);
}

// `tolvane trace -f` in the background, its standard output into a file.
class Follower {
 public:
  Follower(const Home& h, std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env)
      : out_(h.File("follow.out")) {
    // The child's environment is the inherited one without the variables named in `env`, plus
    // those of them that have a value. A nullopt thus removes a variable, where an empty string
    // would set it to empty.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) {
      if (v) envs.push_back(k + "=" + *v);
    }
    args.insert(args.begin(), program());
    // These arrays point into the strings of `args` and `envs`, so neither vector may change
    // between here and the spawn. Both lists end in a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Follower() {
    // The guard matters because pid_ starts at -1, and kill with -1 signals every process the user
    // may signal. The waitpid reaps the child so that it does not stay behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const { return ReadText(out_); }
  // Waits until the output holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // The whole file is read again every 50 ms until the text shows up or the limit passes. The
    // steady clock keeps a change of the system time from stretching or cutting the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (contains(Output(), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// The environment for programs started without Home::Run. Follower and the tmux scripts both read
// nullopt as "unset", so settings of the user running the tests do not reach the program.
std::map<std::string, std::optional<std::string>> homeEnv(const Home& h) {
  return {{"HOME", h.path()},
          {"XDG_CONFIG_HOME", h.File("config")},
          {"XDG_RUNTIME_DIR", h.File("run")},
          {"TOLVANE_HOME", h.ConfigHome()},
          {"NO_COLOR", "1"},
          {"TOLVANE_KEYRING", std::nullopt},
          {"TOLVANE_INTERACTIVE", std::nullopt},
          {"SSL_CERT_FILE", std::nullopt},
          {"SSL_CERT_DIR", std::nullopt}};
}

TEST(TraceCommand, FollowPrintsExactlyTheNewEntries) {
  Home h;
  addKeyrings(h, 2);
  // More than the listing shows: the tail starts after all of them.
  std::string text;
  for (int i = 0; i < 60; ++i) text += logLine(i, "http", "old" + std::to_string(i));
  appendLog(h, text);

  Follower f(h, {"trace", "-f"}, homeEnv(h));
  ASSERT_TRUE(f.WaitFor(" old59\n"));
  // old59 ends the first listing. The pause gives a wrongly repeated listing time to appear before
  // the baseline is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string before = f.Output();
  EXPECT_FALSE(contains(before, " old9\n")) << before;  // the last 50 only
  EXPECT_FALSE(contains(before, "entries ·")) << before;

  ASSERT_EQ(h.Run({"keys", "--keyring", "r2", "--json"}).ExitCode, 0);
  ASSERT_TRUE(f.WaitFor("→ name=r2\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two more reads: nothing again
  // The follower's file only grows, so cutting off the length of `before` leaves just what was
  // printed since.
  std::string added = f.Output().substr(before.size());
  EXPECT_TRUE(added.starts_with("  ")) << added;
  EXPECT_TRUE(contains(added, " keyring  build  ")) << added;
  // Two pieces after the split mean exactly one " build " in the added text.
  EXPECT_EQ(base::Split(added, " build ").size(), 2u) << added;  // printed once
  EXPECT_FALSE(contains(added, "old")) << added;

  // Cleared while following: what comes after is printed from its first entry.
  ASSERT_EQ(h.Run({"trace", "clear"}).ExitCode, 0);
  // The follower needs time to see that the log is gone before appendLog creates it anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  appendLog(h, logLine(1, "sign", "after-clear"));
  ASSERT_TRUE(f.WaitFor(" after-clear\n")) << f.Output();
}

// The viewer in a real terminal, over a log that other processes append to.
TEST(TraceViewer, InTmuxOverAGrowingLog) {
  Home h;
  addKeyrings(h, 3);
  ASSERT_EQ(h.Run({"keys", "--keyring", "r1", "--json"}).ExitCode, 0);
  base::Json body = base::Json::object();
  // Twelve members, one to a line, and the two braces make the 14 lines that the collapsed view
  // cuts to 10. Below, the object is dumped twice, so that the record holds it as a JSON string
  // and not as a nested object.
  for (int i = 0; i < 12; ++i) body["field" + std::to_string(i)] = i;
  appendLog(h, logLine(5, "http", "POST /v1/sign",
                       ",\"args\":{\"body\":" + base::Json(body.dump()).dump() + ",\"wide\":\"" +
                           std::string(120, 'a') + "WIDE-END\"}"));

  tolvane::testing::Tmux t(100, 36);
  std::string script;
  for (auto& [k, v] : homeEnv(h)) script += v ? "export " + k + "=" + base::ShellQuote(*v) + "\n" : "unset " + k + "\n";
  // These lines have to follow the loop, because homeEnv sets NO_COLOR and unsets
  // TOLVANE_INTERACTIVE and the last word in the script wins.
  script += "export TOLVANE_INTERACTIVE=1\nunset NO_COLOR\n";
  script += base::ShellQuote(program()) + " trace\n";
  t.Start(script);

  // List and detail panes, the cursor on the newest entry.
  ASSERT_TRUE(t.WaitFor("2 entries · ↑↓ navigate")) << t.Capture();
  std::string s = t.Capture();
  EXPECT_TRUE(contains(s, "keyring build")) << s;
  EXPECT_TRUE(contains(s, "POST /v1/sign")) << s;
  EXPECT_TRUE(contains(s, "PID: 99  Source: http")) << s;
  EXPECT_TRUE(contains(s, "  body: ▶")) << s;
  EXPECT_TRUE(contains(s, "… 4 more lines (e to expand)")) << s;  // 14 lines, 10 shown

  // "e" opens every section, and again closes them.
  t.Keys({"e"});
  ASSERT_TRUE(t.WaitFor("  body: ▼")) << t.Capture();
  EXPECT_TRUE(t.WaitFor("\"field10\": 10")) << t.Capture();
  EXPECT_FALSE(contains(t.Capture(), "more lines"));
  t.Keys({"e"});
  ASSERT_TRUE(t.WaitFor("  body: ▶")) << t.Capture();

  // Horizontal scroll in the detail pane: the wide value's end comes into view.
  t.Keys({"Tab"});
  ASSERT_TRUE(t.WaitFor("←→ h-scroll")) << t.Capture();
  EXPECT_FALSE(contains(t.Capture(), "WIDE-END"));
  EXPECT_TRUE(contains(t.Capture(), "  wide: aaaa")) << t.Capture();
  for (int i = 0; i < 6; ++i) t.Keys({"Right"});
  ASSERT_TRUE(t.WaitFor("WIDE-END")) << t.Capture();
  EXPECT_FALSE(contains(t.Capture(), "  wide: aaaa")) << t.Capture();
  // The focus goes back to the list, so that the next Up moves the cursor to the r1 entry.
  t.Keys({"Tab"});

  // Follow mode: entries other processes write appear, the cursor on each.
  t.Keys({"Up"});
  ASSERT_TRUE(t.WaitFor("name: r1")) << t.Capture();
  t.Keys({"f"});
  ASSERT_TRUE(t.WaitFor("[FOLLOW]")) << t.Capture();
  for (const char* k : {"r2", "r3"}) {
    ASSERT_EQ(h.Run({"keys", "--keyring", k, "--json"}).ExitCode, 0);
    ASSERT_TRUE(t.WaitFor(std::string("name: ") + k)) << t.Capture();
  }
  // The two entries from the start and one for each of the two keys runs.
  EXPECT_TRUE(t.WaitFor("4 entries")) << t.Capture();
  // Out of follow mode the cursor stays where it is while entries arrive.
  t.Keys({"p"});
  // "p" does two things at once: it ends follow mode and steps from the r3 entry back to r2.
  ASSERT_TRUE(t.WaitFor("name: r2")) << t.Capture();
  EXPECT_FALSE(contains(t.Capture(), "[FOLLOW]"));
  appendLog(h, logLine(9, "sign", "later-entry"));
  ASSERT_TRUE(t.WaitFor("later-entry")) << t.Capture();
  // The new entry is in the list while the detail pane still shows r2, so the cursor has not
  // moved.
  EXPECT_TRUE(contains(t.Capture(), "name: r2")) << t.Capture();

  // Leaving restores the screen and prints the selected entry.
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  s = t.Capture();
  EXPECT_FALSE(contains(s, "entries · ↑↓")) << s;
  EXPECT_TRUE(contains(s, " keyring  build  ")) << s;
  EXPECT_TRUE(contains(s, "         → name=r2\n         → type=file\n")) << s;
  // The last entry in the log is not the selected one, so its absence shows that the cursor
  // decides what is printed.
  EXPECT_FALSE(contains(s, "later-entry")) << s;
}

TEST(TraceViewer, CtrlCOnAnEmptyLogPrintsNothing) {
  Home h;
  ASSERT_TRUE(base::MkdirAll(h.ConfigHome(), 0700));
  tolvane::testing::Tmux t(80, 24);
  std::string script;
  for (auto& [k, v] : homeEnv(h)) script += v ? "export " + k + "=" + base::ShellQuote(*v) + "\n" : "unset " + k + "\n";
  script += "export TOLVANE_INTERACTIVE=1\n";
  // The shell prints the exit status because the screen is all the test can read from tmux.
  script += base::ShellQuote(program()) + " trace; echo \"rc=$?\"\n";
  t.Start(script);
  // Ctrl+C is sent only once the viewer has drawn itself; sent sooner, it could reach the shell or
  // a program that is still starting.
  ASSERT_TRUE(t.WaitFor("No entry selected")) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), "0 entries")) << t.Capture();
  t.Keys({"C-c"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  std::string s = t.Capture();
  EXPECT_TRUE(contains(s, "rc=0")) << s;
  EXPECT_FALSE(contains(s, "No entry selected")) << s;
  // The screen is gone and nothing was printed for want of an entry.
  EXPECT_FALSE(contains(s, "╭")) << s;
  EXPECT_FALSE(contains(s, "entries")) << s;
}

}  // namespace
}  // namespace tolvane::clitest
