/*
 * Exercises the trace log through its public calls and then checks the bytes, modes and entries
 * left on disk, with a fresh temporary home for each fixture test. Behaviour that needs several
 * processes, or the end of one, runs in copies of this same binary: runChildren starts them with
 * an extra variable, and the global ChildMode object acts on it before the test framework starts,
 * then exits. Parent and children meet only in the log file and in exit codes, so a child calls
 * Stop before the parent may rely on the file. Lines with a long one-letter filler make mixed or
 * torn writes visible, and lines that are not JSON make up a log large enough to be trimmed.
 */
#include "trace/trace.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "trace/internal.h"

using tolvane::testing::StatusIs;

extern char** environ;

namespace tolvane::trace {
namespace {

using base::Json;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The test binary also runs as a child process that writes to the log, so that
// tests can see several processes at once and the end of a process (Stop, rotations).
// TOLVANE_TRACE_TEST_CHILD is "lines:<threads>:<per thread>", "once-stop" or "stop".
// Long enough that a torn write would show, short enough that 600 lines stay
// below the rotation threshold.
constexpr size_t kFiller = 1500;

// Turns the process into a writer child when the variable is set. The work is done in the
// constructor, so it happens during static initialization, before main and before a test could
// run.
struct ChildMode {
  ChildMode() {
    const char* mode = std::getenv("TOLVANE_TRACE_TEST_CHILD");
    // Without the variable this is the ordinary test run: the constructor does nothing and main
    // goes on.
    if (!mode) return;
    std::string m = mode;
    if (m.starts_with("lines:")) {
      auto parts = base::Split(m, ":");
      // "lines:4:50" splits into "lines", "4" and "50", so 4 threads write 50 entries each. A
      // missing or non-numeric part throws, which ends the child by a signal and shows as -1 in
      // runChildren.
      int threads = std::stoi(parts.at(1)), per = std::stoi(parts.at(2));
      writeLines("child", threads, per);
      Stop();  // let a running rotation finish before the process ends
    } else if (m == "once-stop") {
      Log("child", "last");
      Stop();
    } else if (m == "stop") {
      // The first entry after Stop meets a home that may not exist, the second one a home that
      // surely does. Without the second, a missing file could be due to the missing directory
      // alone.
      Stop();
      Log("child", "after-stop");
      if (!base::MkdirAll(base::GetenvTrimmed("TOLVANE_HOME"), 0700)) std::_Exit(3);
      Log("child", "after-stop-again");
    }
    // An unknown mode ends here too, with code 0. _Exit runs no destructors or exit handlers, so
    // nothing waits for background work on the way out; a mode that needs this has to call Stop
    // itself.
    std::_Exit(0);
  }

  // Entries with a long argument, so that a torn write would show.
  static void writeLines(const std::string& source, int threads, int per) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([=] {
        // One letter a thread: thread 0 writes 'a', thread 25 'z', thread 26 'a' again. A line
        // pieced together from two threads would then hold two letters, which expectWholeLines
        // looks for.
        const std::string filler(kFiller, static_cast<char>('a' + t % 26));
        for (int i = 0; i < per; ++i) Log(source, "write", Args("t", t, "i", i, "filler", filler));
      });
    }
    // The threads are joined before returning, so on return each Log call has come back and a
    // caller may count the lines or call Stop.
    for (auto& t : ts) t.join();
  }
};
// Its construction is the whole point: without this object a child would run the complete test
// suite instead of its mode.
const ChildMode childMode;

// Starts this test binary as children with the given extra variables and waits for all.
std::vector<int> runChildren(const std::vector<std::map<std::string, std::string>>& envs) {
  // The children are all started before the first is waited for, so that they really write at the
  // same time.
  std::vector<pid_t> pids;
  for (const auto& extra : envs) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      // An inherited variable that `extra` sets again is left out, since with two entries of one
      // name it would be unclear which one the child sees. The others pass through, among them the
      // TOLVANE_HOME that SetUp chose, which is how a child finds the same log.
      if (!extra.contains(name)) env.push_back(kv);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    // These pointers lead into the strings of `env`, so `env` must not change or go away before
    // posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    // Only the program name is passed: the mode travels in the environment, because a child acts
    // before main could look at arguments.
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    // A child ended by a signal counts as -1, which no exit code can be. The codes come in the
    // order of `envs`, not in the order in which the children ended.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// A missing file gives no lines, the same as an empty one. A last line without a newline is
// returned as well.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives each test its own home and an environment free of settings from outside. SetUp does not
// create the home, so tests that write the file themselves call MkdirAll first, while the others
// leave that to Log.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.File("home/sub");
    env_.Set("TOLVANE_HOME", home_);
    // A maximum set in the caller's environment would change when and how far the log is trimmed,
    // and with it the expected counts.
    env_.Set("TOLVANE_TRACE_MAX", std::nullopt);
    env_.Set("TOLVANE_TRACE_TEST_CHILD", std::nullopt);
  }
  std::string path() const { return home_ + "/trace.jsonl"; }
  // The single line the log holds, parsed.
  Json onlyEntry() {
    // The checks here do not stop the test: an empty log gives an empty object, a line that does
    // not parse gives null, and with several lines the last one is returned.
    auto lines = fileLines(path());
    EXPECT_EQ(lines.size(), 1u);
    auto j = base::ParseJSON(lines.empty() ? "{}" : lines.back());
    EXPECT_TRUE(j.has_value());
    return j ? *j : Json();
  }

  // Members are destroyed in reverse order, so env_ goes before the directory its TOLVANE_HOME
  // points into.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // path() is built from this on each call, so a test that moves the home has to change both this
  // and the variable.
  std::string home_;
};

// The keys come in the order the object holds them, which is the order of the line and not the
// alphabet: "ts" is expected before "pid".
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Args and result are null here, so their keys must be absent and not written as empty objects.
// The home did not exist before, so its 0700 is the mode Log gave it.
TEST_F(TraceTest, BareEntryHasFourKeysAndPrivateModes) {
  Log("sign", "cms:sign");
  Json e = onlyEntry();
  EXPECT_EQ(keysOf(e), (std::vector<std::string>{"ts", "pid", "source", "op"}));
  EXPECT_EQ(e["pid"], getpid());
  EXPECT_EQ(e["source"], "sign");
  EXPECT_EQ(e["op"], "cms:sign");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TraceTest, TimestampTrimsZerosAndDurationRoundsToMicroseconds) {
  struct Case {
    int64_t nanos;
    nanoseconds dur;
    std::string_view wantTs, wantDur;  // wantDur "" means no "dur" key
  };
  // Durations round to the nearest microsecond with halves going up: 1499 ns gives "1µs", 1500 ns
  // gives "2µs". 400 ns rounds to "0s" but keeps its key, because the duration passed in was
  // positive; zero and negative ones have no key at all.
  for (const Case& c : std::initializer_list<Case>{
           {123456700, hours(1) + minutes(2) + milliseconds(3500), "2026-12-21T14:00:20.1234567Z", "1h2m3.5s"},
           {0, minutes(4) + milliseconds(250), "2026-12-21T14:00:20Z", "4m0.25s"},
           {500000000, milliseconds(1500), "2026-12-21T14:00:20.5Z", "1.5s"},
           {1, milliseconds(250), "2026-12-21T14:00:20.000000001Z", "250ms"},
           {0, microseconds(12345) + nanoseconds(400), "2026-12-21T14:00:20Z", "12.345ms"},
           {0, microseconds(7), "2026-12-21T14:00:20Z", "7µs"},
           {0, nanoseconds(1500), "2026-12-21T14:00:20Z", "2µs"},
           {0, nanoseconds(1499), "2026-12-21T14:00:20Z", "1µs"},
           {0, nanoseconds(400), "2026-12-21T14:00:20Z", "0s"},
           {0, nanoseconds(0), "2026-12-21T14:00:20Z", ""},
           {0, nanoseconds(-5), "2026-12-21T14:00:20Z", ""},
       }) {
    const base::Time t = base::FromUnix(1797861620, c.nanos);  // 2026-12-21T14:00:20Z
    base::ScopedClock clock([&] { return t; });
    // Each case starts without a file, since onlyEntry expects exactly one line.
    ASSERT_TRUE(base::RemoveIfExists(path()));
    Log("sign", "op", nullptr, nullptr, c.dur);
    Json e = onlyEntry();
    EXPECT_EQ(e.value("ts", ""), c.wantTs) << c.nanos;
    if (c.wantDur.empty()) {
      EXPECT_FALSE(e.contains("dur")) << c.dur.count();
    } else {
      EXPECT_EQ(e.value("dur", ""), c.wantDur) << c.dur.count();
    }
  }
}

TEST_F(TraceTest, LineSortsKeysEscapesHTMLAndCarriesError) {
  Log("http", "GET /x", Args("z", 1, "a", "<&>", "m", Json{{"y", 2}, {"b", true}}), Args("status", 200),
      milliseconds(2), base::Error("boom"));
  auto lines = fileLines(path());
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // The search starts at "args" because time and process number vary, and it includes the closing
  // brace, so nothing may follow "err". Keys are passed as z, a, m and must come out as a, m, z,
  // the nested y and b likewise.
  EXPECT_NE(l.find(R"("args":{"a":"\u003c\u0026\u003e","m":{"b":true,"y":2},"z":1},"result":{"status":200},"dur":"2ms","err":"boom"})"),
            std::string::npos)
      << l;
}

// The line is what the one JSON encoder writes for the entry's object with its
// args and result scrubbed, whatever the values hold.
TEST(EncodeEntry, SameBytesAsTheJSONEncoderOfTheScrubbedObject) {
  // Builds the expected line the slow way, as an object handed to the general encoder. The order
  // of the assignments is the order of the keys in the line, so a new key in EncodeEntry needs its
  // place here too.
  auto reference = [](const Entry& e) {
    Json j = Json::object();
    j["ts"] = base::FormatRFC3339Nano(e.Timestamp);
    j["pid"] = e.PID;
    j["source"] = e.Source;
    j["op"] = e.Op;
    if (e.Args.is_object() && !e.Args.empty()) j["args"] = Scrub(e.Args);
    if (e.Result.is_object() && !e.Result.empty()) j["result"] = Scrub(e.Result);
    if (!e.Duration.empty()) j["dur"] = e.Duration;
    if (!e.Error.empty()) j["err"] = e.Error;
    return base::EncodeJSON(j, {.Indent = false, .EscapeHTML = true});
  };
  // 70 levels, deeper than the 64 that Scrub follows, so the truncated form is compared as well.
  // "d" is put in before "a" at each level to make sorting matter there.
  Json deep = "bottom";
  for (int i = 0; i < 70; ++i) deep = Json{{"d", deep}, {"a", Json::array({i, deep.is_string() ? Json(1) : Json()})}};
  // The first part holds quotes, a backslash, control characters and the HTML characters; its
  // length of 17 is given explicitly and has to change with the text. After it come U+2028 and
  // U+2029, two invalid UTF-8 sequences (0xff, and 0xc3 followed by a bracket), a four-byte
  // character and a two-byte one.
  const std::string odd = std::string("q\"b\\s/\n\r\t\b\f\x01\x1f<>&\x7f", 17) + "\xe2\x80\xa8\xe2\x80\xa9\xff\xc3(\xf0\x9f\x94\x91é";
  const std::vector<Json> values = {
      Json::object(),
      Json{{"z", 1}, {"a", -2}, {"m", 18446744073709551615ull}, {"f", 1.5}, {"n", nullptr}, {"t", true}, {"b", false}},
      Json{{odd, odd}, {"list", Json::array({odd, Json::object(), Json::array(), 0.1, -0.0})}},
      Json{{"Password", "x"}, {"nested", Json{{"client-secret", Json{{"k", 1}}}, {"PIN", 7}}}, {"tokenType", "B"}},
      Json{{"deep", deep}},
      Json{{"bin", Json::binary({1, 2, 3})}},
  };
  // The four values also choose which optional keys are present: 0 gives neither "dur" nor "err",
  // 1 only "dur", 120000000 only "err", and 999999999 both.
  for (int64_t nanos : {int64_t{0}, int64_t{1}, int64_t{120000000}, int64_t{999999999}}) {
    for (const Json& args : values) {
      for (const Json& result : {Json::object(), values[1], args}) {
        Entry e;
        e.Timestamp = base::FromUnix(1797861620 + nanos % 7, nanos);
        e.PID = 4242;
        e.Source = odd;
        e.Op = "op<" + odd;
        e.Args = args;
        e.Result = result;
        e.Duration = nanos % 2 ? "1.5ms" : "";
        e.Error = nanos > 1 ? odd : "";
        EXPECT_EQ(EncodeEntry(e), reference(e));
      }
    }
  }
}

TEST_F(TraceTest, BatchWritesItsEntriesInOrderWhenItEnds) {
  Log("api", "before");
  {
    Batch outer;
    Log("keyring", "file:sign", Args("key", "k"));
    {
      Batch inner;
      Log("api", "pkcs11:C_Sign", Args("session", 1));
    }
    EXPECT_EQ(fileLines(path()).size(), 1u);  // the inner one writes with the outer
    std::thread other([] { Log("api", "other thread"); });
    other.join();
    EXPECT_EQ(fileLines(path()).size(), 2u);  // another thread's entries are its own
  }
  auto entries = Read(0, {});
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> ops;
  for (const Entry& e : *entries) ops.push_back(e.Op);
  // File order is the order of writing, not of logging: "other thread" was logged after
  // "file:sign" but stands before it, because the batch wrote its two entries only when the outer
  // one ended.
  EXPECT_EQ(ops, (std::vector<std::string>{"before", "other thread", "file:sign", "pkcs11:C_Sign"}));
  EXPECT_EQ(entries->at(2).Args, (Json{{"key", "k"}}));
  EXPECT_EQ(entries->at(3).Args, (Json{{"session", 1}}));
}

TEST_F(TraceTest, LogRedactsSecretValuesAtAnyDepth) {
  // The secrets include a number and an object, to show that a value is replaced whole whatever
  // its type. "tokenType" contains a secret name but is not one.
  Json args = {
      {"user", "alice"},
      {"Password", "hunter2"},
      {"nested", {{"refresh_token", "r"}, {"list", Json::array({Json{{"ACCESSTOKEN", "a"}, {"keep", 1}}})}}},
      {"pin", 1234},
      {"privateKey", Json{{"d", "x"}}},
      {"tokenType", "Bearer"},
  };
  Log("keyring", "op", args, Args("client_secret", "c", "id_token", "i", "apiKey", "k", "secret", "s"));
  Json e = onlyEntry();
  // Written in the byte order Scrub sorts by, where capitals come before small letters: "Password"
  // precedes "nested".
  Json wantArgs = {
      {"Password", "[REDACTED]"},
      {"nested", {{"list", Json::array({Json{{"ACCESSTOKEN", "[REDACTED]"}, {"keep", 1}}})}, {"refresh_token", "[REDACTED]"}}},
      {"pin", "[REDACTED]"},
      {"privateKey", "[REDACTED]"},
      {"tokenType", "Bearer"},
      {"user", "alice"},
  };
  EXPECT_EQ(e["args"], wantArgs);
  EXPECT_EQ(e["result"], (Json{{"apiKey", "[REDACTED]"}, {"client_secret", "[REDACTED]"}, {"id_token", "[REDACTED]"},
                               {"secret", "[REDACTED]"}}));
  // Searches the raw bytes, so the value would also be found if it had ended up outside the parsed
  // args.
  EXPECT_EQ(base::ReadFileString(path())->find("hunter2"), std::string::npos);
}

TEST(IsSecretKey, FoldsCaseAndSeparators) {
  for (std::string_view k : {"password", "Password", "PASSWORD", "pin", "Pin", "PIN", "secret", "Secret", "clientSecret",
                             "client_secret", "Client-Secret", "CLIENTSECRET", "refresh_token", "RefreshToken",
                             "access-token", "id_token", "device_code", "PrivateKeyPassword", "api_key", "X-Api-Key",
                             "Authorization", "proxy-authorization", "Cookie", "Set-Cookie", "token", "passphrase", "so_pin"}) {
    EXPECT_TRUE(IsSecretKey(k)) << k;
  }
  // The whole folded name has to match, not a part of it: "pinned", "secrets" and "passwordSet"
  // stay readable. "_" folds to an empty name, which is no secret either.
  for (std::string_view k : {"", "user", "keyId", "tokenType", "pinned", "secrets", "publicKey", "passwordSet", "_"}) {
    EXPECT_FALSE(IsSecretKey(k)) << k;
  }
  for (std::string_view k : SecretKeyNames()) EXPECT_TRUE(IsSecretKey(k)) << k;
}

TEST(Scrub, RedactsJSONAndFormsAtAnyDepth) {
  struct Case {
    Json in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Json{{"b", 1}, {"a", "x"}}, Json{{"a", "x"}, {"b", 1}}},
           {Json{{"clientSecret", "s"}, {"Pin", 1}}, Json{{"Pin", "[REDACTED]"}, {"clientSecret", "[REDACTED]"}}},
           {Json{{"l", Json::array({Json{{"SECRET", Json{{"x", 1}}}}, 3})}}, Json{{"l", Json::array({Json{{"SECRET", "[REDACTED]"}}, 3})}}},
           {Json{{"a", Json{{"b", Json{{"c", Json{{"api-key", "k"}, {"n", nullptr}}}}}}}},
            Json{{"a", Json{{"b", Json{{"c", Json{{"api-key", "[REDACTED]"}, {"n", nullptr}}}}}}}}},
           {Json::array({"password"}), Json::array({"password"})},  // a value, not a key
       }) {
    EXPECT_EQ(Scrub(c.in), c.want) << c.in.dump();
  }
  // 100 levels pass the limit of 64, so the innermost value must give way to the marker.
  Json deep = "x";
  for (int i = 0; i < 100; ++i) deep = Json{{"k", deep}};
  EXPECT_NE(Scrub(deep).dump().find("[TRUNCATED]"), std::string::npos);

  struct FormCase {
    std::string_view in;
    std::optional<Json> want;
  };
  // Names are decoded before they are judged: "Client%5FSecret" becomes "Client_Secret" and is
  // redacted. One bad part rejects the whole text, so "a=1&b" gives nothing rather than an object
  // with only "a".
  for (const FormCase& c : std::initializer_list<FormCase>{
           {"secret=s&a=1", Json{{"a", "1"}, {"secret", "[REDACTED]"}}},
           {"Client%5FSecret=s%2B&user=a+b", Json{{"Client_Secret", "[REDACTED]"}, {"user", "a b"}}},
           {"PIN=1234", Json{{"PIN", "[REDACTED]"}}},
           {"", std::nullopt},
           {"no form", std::nullopt},
           {"a=1&b", std::nullopt},
           {"a=%zz", std::nullopt},
       }) {
    EXPECT_EQ(ScrubForm(c.in), c.want) << c.in;
  }
}

TEST(SanitizeBytes, LengthAndFirstSixteenBytes) {
  base::Bytes hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  // The ellipsis is there even when fewer than 16 bytes were given and nothing was left out; only
  // empty input has no hex part.
  EXPECT_EQ(SanitizeBytes({}), "0 bytes");
  EXPECT_EQ(SanitizeBytes(base::Bytes{1, 2, 3}), "3 bytes (010203…)");
  EXPECT_EQ(SanitizeBytes(hundred), "100 bytes (000102030405060708090a0b0c0d0e0f…)");
}

TEST(ParseCategories, SplitsTrimsAndDropsEmptyParts) {
  EXPECT_TRUE(ParseCategories("").empty());
  // The text splits into " git", "", "gpg " and ""; trimming and dropping the empty parts leaves
  // two.
  EXPECT_EQ(ParseCategories(" git,,gpg ,"), (std::vector<std::string>{"git", "gpg"}));
  EXPECT_EQ(ParseCategories("http"), (std::vector<std::string>{"http"}));
}

TEST(MaxEntries, LeadingPositiveIntegerElseDefault) {
  struct Case {
    std::optional<std::string> in;
    int64_t want;
  };
  // Text after the digits is ignored, so "200abc" is 200, and leading blanks and a plus sign are
  // accepted. Zero, negative numbers and a number too large for the type fall back to 1000 and are
  // not clamped.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 1000}, {"abc", 1000}, {"0", 1000}, {"-3", 1000}, {"", 1000}, {"200abc", 200},
           {"  +42", 42}, {"10", 10}, {"1", 1}, {"99999999999999999999999", 1000},
       }) {
    EXPECT_EQ(detail::MaxEntriesFrom(c.in), c.want) << c.in.value_or("<unset>");
  }
}

TEST_F(TraceTest, FilePathFromHomeOrConfigFolder) {
  // Blanks and the newline around the value are trimmed. With the variable unset, the path comes
  // from the configuration folder plus "tolvane".
  env_.Set("TOLVANE_HOME", "  /x/home \n");
  EXPECT_EQ(FilePath(), "/x/home/trace.jsonl");
  env_.Set("TOLVANE_HOME", std::nullopt);
  env_.Set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(FilePath(), "/cfg/tolvane/trace.jsonl");
}

TEST_F(TraceTest, ReadFiltersLimitsAndSkipsGarbage) {
  EXPECT_TRUE(Read(0, {})->empty());  // no file yet

  ASSERT_TRUE(base::MkdirAll(home_, 0700));
  std::string text;
  for (int i = 0; i < 10; ++i) {
    const char* src = i % 3 == 0 ? "git" : i % 3 == 1 ? "gpg" : "http";
    text += base::Sprintf(R"({"ts":"2026-12-21T14:00:%02dZ","pid":7,"source":"%s","op":"op%d"})", i, src, i) + "\n";
    // Five lines to skip: no JSON, empty, blank, an array, and an object whose source is not a
    // string. They stand in the middle, so reading must go on after them.
    if (i == 4) text += "this is not json\n\n   \n[1,2]\n{\"source\":5}\n";
  }
  // The last line has no newline, spells its keys in another case and carries an unknown key; it
  // still counts as an entry.
  text += R"({"TS":"2026-12-21T14:01:00.5Z","PID":8,"Source":"git","OP":"last","Args":{"k":"v"},"extra":1})";
  ASSERT_TRUE(base::WriteFile(path(), text, 0600));

  auto all = Read(0, {});
  ASSERT_TRUE(all.has_value());
  // The ten generated entries and the last one.
  ASSERT_EQ(all->size(), 11u);
  EXPECT_EQ(all->back().Op, "last");
  EXPECT_EQ(all->back().PID, 8);
  EXPECT_EQ(all->back().Args, (Json{{"k", "v"}}));
  EXPECT_EQ(base::FormatRFC3339Nano(all->back().Timestamp), "2026-12-21T14:01:00.5Z");

  auto last5 = Read(5, {});
  ASSERT_EQ(last5->size(), 5u);
  // The last five of eleven are op6 to op9 and "last".
  EXPECT_EQ(last5->front().Op, "op6");

  auto vcs = Read(0, {"git", "gpg"});
  // git has op0, op3, op6, op9 and "last", gpg has op1, op4 and op7.
  ASSERT_EQ(vcs->size(), 8u);
  for (const Entry& e : *vcs) EXPECT_TRUE(e.Source == "git" || e.Source == "gpg") << e.Source;

  // The limit counts entries after the filter: the last two of the file would be op9 and "last"
  // only by chance, but the last two of git have to be.
  auto lastTwoGit = Read(2, {"git"});
  ASSERT_EQ(lastTwoGit->size(), 2u);
  EXPECT_EQ(lastTwoGit->at(0).Op, "op9");
  EXPECT_EQ(lastTwoGit->at(1).Op, "last");

  EXPECT_EQ(Read(100, {"GIT"})->size(), 0u);  // categories compare exactly
}

TEST_F(TraceTest, ReadRecentReadsOnlyTheNewestBytes) {
  std::vector<Entry> got;
  EXPECT_TRUE(ReadRecentInto(100, {}, got).has_value());  // no file yet
  EXPECT_TRUE(got.empty());

  ASSERT_TRUE(base::MkdirAll(home_, 0700));
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 20; ++i) {
    lines.push_back(base::Sprintf(R"({"ts":"2026-12-21T14:00:%02dZ","pid":7,"source":"git","op":"op%02d"})", i, i));
    text += lines.back() + "\n";
  }
  ASSERT_TRUE(base::WriteFile(path(), text, 0600));
  // All lines are equally long because the numbers have two digits, so byte limits can be given in
  // lines; the 1 is the newline.
  const int64_t line = static_cast<int64_t>(lines[0].size()) + 1;

  struct Case {
    int64_t bytes;
    size_t want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {line * 3, 3},       // exactly three lines: none is cut
           {line * 3 + 5, 3},   // a cut line is dropped
           {line * 3 - 1, 2},   // the oldest of the three is cut
           {line * 100, 20},    // more than the file: all of it
           {1, 0},
       }) {
    // `got` is reused from case to case without clearing, so the sizes hold only if a call
    // replaces what was in it: after the case with 20 entries, the last one must leave none.
    ASSERT_TRUE(ReadRecentInto(c.bytes, {}, got).has_value());
    ASSERT_EQ(got.size(), c.want) << c.bytes;
    if (c.want > 0) {
      EXPECT_EQ(got.back().Op, "op19");
      EXPECT_EQ(got.front().Op, base::Sprintf("op%02d", 20 - static_cast<int>(c.want))) << c.bytes;
    }
  }
}

TEST_F(TraceTest, ClearDeletesAndReportsMissingFile) {
  Log("git", "x");
  ASSERT_TRUE(base::PathExists(path()));
  EXPECT_TRUE(Clear().has_value());
  EXPECT_FALSE(base::PathExists(path()));
  auto again = Clear();
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again, StatusIs(base::ErrNotExist));
  // Clearing does not end tracing: the next entry creates the file again.
  Log("git", "y");
  EXPECT_EQ(Read(0, {})->size(), 1u);
}

// Every line is one whole entry of the expected writer, and none is missing.
void expectWholeLines(const std::string& path, size_t want) {
  // The ASSERTs leave only this helper at the first bad line; the calling test goes on. The length
  // is checked before filler[0] is used.
  auto lines = fileLines(path);
  EXPECT_EQ(lines.size(), want);
  for (const std::string& l : lines) {
    auto j = base::ParseJSON(l);
    ASSERT_TRUE(j.has_value()) << l.substr(0, 200);
    const std::string filler = (*j)["args"]["filler"];
    ASSERT_EQ(filler.size(), kFiller);
    EXPECT_EQ(filler, std::string(kFiller, filler[0]));
  }
}

TEST_F(TraceTest, ConcurrentThreadsWriteWholeLines) {
  // 8 threads of 50 entries, at about 1.5 KB each, stay well below kTrimAbove, so no trimming may
  // take lines away from the 400.
  ChildMode::writeLines("main", 8, 50);
  expectWholeLines(path(), 400);
}

TEST_F(TraceTest, ConcurrentProcessesWriteWholeLines) {
  // This process writes from a thread of its own because runChildren blocks until its children
  // end. With 4 times 50 entries from each of three processes, 600 lines are expected.
  std::thread local([] { ChildMode::writeLines("main", 4, 50); });
  auto codes = runChildren({{{"TOLVANE_TRACE_TEST_CHILD", "lines:4:50"}}, {{"TOLVANE_TRACE_TEST_CHILD", "lines:4:50"}}});
  local.join();
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  expectWholeLines(path(), 600);
  std::set<int64_t> pids;
  auto entries = Read(0, {});
  ASSERT_TRUE(entries.has_value());
  for (const Entry& e : *entries) pids.insert(e.PID);
  EXPECT_EQ(pids.size(), 3u);
}

TEST_F(TraceTest, ConcurrentProcessesStayWholeAcrossRotations) {
  // Two children write 3 MB with a maximum of 2000: rotations replace the file
  // while writers wait for its lock; the writers must follow to the new file.
  std::map<std::string, std::string> env{{"TOLVANE_TRACE_TEST_CHILD", "lines:4:250"}, {"TOLVANE_TRACE_MAX", "2000"}};
  EXPECT_EQ(runChildren({env, env}), (std::vector<int>{0, 0}));
  // Both children called Stop before they ended, so no rotation of theirs is still running when
  // the file is read.
  auto lines = fileLines(path());
  // A rotation keeps at most 1000 lines and 1 MiB: about 700 of these lines.
  EXPECT_GE(lines.size(), 600u);
  // 2 children with 4 threads of 250 entries log 2000 in all, so more lines would mean that a
  // rotation had doubled some.
  EXPECT_LE(lines.size(), 2000u);
  expectWholeLines(path(), lines.size());
}

// Writes `n` lines of about `width` bytes each ("line <i> xxx...").
void fillLog(const std::string& path, int n, size_t width) {
  // The width leaves out the newline, so a line takes width + 1 bytes. The lines are not JSON:
  // rotation counts and keeps them like any others, while the checks that parse entries can tell
  // them apart.
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l.resize(width, 'x');
    text += l + "\n";
  }
  ASSERT_TRUE(base::WriteFile(path, text, 0600));
}

TEST_F(TraceTest, RotationKeepsNewestHalfOfMaximum) {
  struct Case {
    std::optional<std::string> max;
    int lines;
    size_t width;
    size_t wantLines;
    std::string wantFirst;  // first line afterwards ("" when the file is empty)
  };
  // 3000 lines of 801 bytes are 2403000 bytes, above the 2097152 of kTrimAbove. The default of
  // 1000 keeps 500 lines: 2501 to 2999 and the new entry. A maximum of 10 keeps 5, and 1 halves to
  // 0. In the last case 1 MiB has room for three lines of 307201 bytes and the new entry, but not
  // for a fourth.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 3000, 800, 500, "line 2501 "},  // 2499 old lines dropped, the new entry last
           {"10", 3000, 800, 5, "line 2996 "},
           {"1", 3000, 800, 0, ""},
           // Few lines but over the threshold in bytes: trimmed to half of it,
           // dropping entries that alone are larger.
           {std::nullopt, 3, 1 << 20, 1, ""},
           {std::nullopt, 12, 300 << 10, 4, "line 9 "},
       }) {
    SCOPED_TRACE(c.max.value_or("default") + " " + std::to_string(c.lines));
    ASSERT_TRUE(base::MkdirAll(home_, 0700));
    fillLog(path(), c.lines, c.width);
    // What a rotation killed midway leaves: gone with the next rotation.
    ASSERT_TRUE(base::WriteFile(base::JoinPath(home_, ".trace.jsonl.tmpleftover1"), "x", 0600));
    // One entry is enough to start the rotation, and Stop in the child waits for it, so the file
    // is in its final state once runChildren returns.
    std::map<std::string, std::string> env{{"TOLVANE_TRACE_TEST_CHILD", "once-stop"}};
    if (c.max) env["TOLVANE_TRACE_MAX"] = *c.max;
    EXPECT_EQ(runChildren({env}), std::vector<int>{0});
    EXPECT_FALSE(base::PathExists(base::JoinPath(home_, ".trace.jsonl.tmpleftover1")));
    auto lines = fileLines(path());
    ASSERT_EQ(lines.size(), c.wantLines);
    if (c.wantLines == 0) continue;
    if (!c.wantFirst.empty()) {
      EXPECT_TRUE(lines.front().starts_with(c.wantFirst)) << lines.front().substr(0, 40);
    }
    EXPECT_NE(lines.back().find(R"("op":"last")"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The trimmed log must be as private as the one it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(TraceTest, NothingIsWrittenAfterStop) {
  // Code 0 also says that the child could create the home, as it ends with 3 otherwise; so only
  // Stop can have kept the file away.
  EXPECT_EQ(runChildren({{{"TOLVANE_TRACE_TEST_CHILD", "stop"}}}), std::vector<int>{0});
  EXPECT_FALSE(base::PathExists(path()));
}


// The writer keeps its handle between entries; whatever happens to the file
// the path names, the next entry lands in the file the path names then.
TEST_F(TraceTest, WriterFollowsTheFileThePathNames) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> wantOps;  // of the file afterwards, in order
  };
  // The changes read home_ when they run, not when this list is built, so they act on the folder
  // the loop has set up for their case.
  const std::vector<Case> cases{
      {"replaced by a rename",
       [this] {
         // The rename puts another file under the same path while the writer still holds the old
         // one. Writing on through the old handle would succeed but lose "after" from the file
         // readers see.
         ASSERT_TRUE(base::WriteFile(home_ + "/new", R"({"ts":"","pid":1,"source":"other","op":"kept"})" + std::string() + "\n", 0600));
         ASSERT_EQ(::rename((home_ + "/new").c_str(), path().c_str()), 0);
       },
       {"kept", "after"}},
      {"removed", [] { ASSERT_TRUE(Clear().has_value()); }, {"after"}},
      {"home removed", [this] { ASSERT_TRUE(base::RemoveAll(home_)); }, {"after"}},
      {"rotated by another process",
       [this] {
         fillLog(path(), 3000, 800);
         // The filled log is above the threshold, so the child's entry makes it rotate, and this
         // process has to notice a replacement made elsewhere.
         ASSERT_EQ(runChildren({{{"TOLVANE_TRACE_TEST_CHILD", "once-stop"}}}), std::vector<int>{0});
       },
       {"last", "after"}},
      {"home changed",
       [this] {
         home_ += "-moved";
         env_.Set("TOLVANE_HOME", home_);
       },
       {"after"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A folder for each case, so that entries of an earlier case cannot pass for those of this
    // one.
    home_ = dir_.File("follow" + std::to_string(i));
    env_.Set("TOLVANE_HOME", home_);
    // Makes the writer open the file before the change; without it, "after" would simply be the
    // first entry and prove nothing.
    Log("main", "before");
    ASSERT_TRUE(base::PathExists(path()));
    c.change();
    Log("main", "after");
    std::vector<std::string> ops;
    for (const std::string& l : fileLines(path())) {
      auto j = base::ParseJSON(l);
      if (j && j->is_object() && j->contains("op")) ops.push_back((*j)["op"]);
    }
    // A rotation keeps lines of the fill before the child's entry: only the tail matters.
    if (ops.size() > c.wantOps.size()) ops.erase(ops.begin(), ops.end() - static_cast<ptrdiff_t>(c.wantOps.size()));
    EXPECT_EQ(ops, c.wantOps);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The descriptors of this process that name `path`.
int openHandlesOf(const std::string& path) {
  // /proc/self/fd shows resolved paths, so the wanted one is resolved too. canonical throws when
  // the file does not exist, so the log has to be there before the call.
  const std::string want = std::filesystem::canonical(path).string();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code keeps a descriptor that closes during the walk from throwing; its empty path
    // matches nothing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == want) ++n;
  }
  return n;
}

// A fork child gets neither the parent's handle (whose file lock it would
// share) nor a mutex a parent thread held at the fork: it writes through a
// handle of its own, while the parent keeps writing.
TEST_F(TraceTest, ForkChildWritesThroughItsOwnHandle) {
  Log("main", "before");
  // The parent has to hold exactly one handle at this point, or a count of 0 in the children would
  // say nothing about what a fork does with it.
  ASSERT_EQ(openHandlesOf(path()), 1);
  std::atomic<bool> done{false};
  // Logs without pause, so that some of the forks are likely to fall in the middle of a write.
  std::thread busy([&] {
    while (!done) Log("main", "busy");
  });
  constexpr int kChildren = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Counted before the child logs, because its own Log opens a handle. Code 2 reports one that
      // came over from the parent.
      int code = openHandlesOf(path()) == 0 ? 0 : 2;
      Log("child", "forked", Args("i", i));
      // _Exit keeps the child from running the rest of the test and the destructors of objects
      // copied from the parent, such as the thread object of `busy`.
      std::_Exit(code);
    }
    kids.push_back(pid);
  }
  // A child stuck on a stale mutex never ends: wait with a generous deadline.
  std::vector<int> codes;
  const auto deadline = std::chrono::steady_clock::now() + minutes(2);
  for (pid_t p : kids) {
    int status = 0;
    pid_t r = 0;
    // waitpid with WNOHANG gives 0 while the child runs and its number once it has ended. The
    // deadline is shared, so several stuck children together cost two minutes, not two each.
    while ((r = waitpid(p, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // A child still running is killed and then reaped, so that none outlives the test. `r` stays
    // 0, which turns its code into -1.
    if (r == 0) {
      kill(p, SIGKILL);
      waitpid(p, &status, 0);
    }
    codes.push_back(r == p && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  // The writer stops only after the last child has ended, so the parent competes for the log
  // during the life of each of them.
  done = true;
  busy.join();
  EXPECT_EQ(codes, std::vector<int>(kChildren, 0));
  auto entries = Read(0, {"child"});
  ASSERT_TRUE(entries.has_value());
  std::set<int64_t> pids;
  for (const Entry& e : *entries) pids.insert(e.PID);
  // Eight different numbers, none of them the parent's, show that each child's entry arrived and
  // that the process number is not one remembered from before the fork.
  EXPECT_EQ(pids.size(), static_cast<size_t>(kChildren));
  EXPECT_FALSE(pids.contains(getpid()));
}

// Not a check: the cost of one entry (wall and processor time), printed for
// one and for 16 threads. Run with --gtest_also_run_disabled_tests
// --gtest_filter='*PerEntryCost*'.
TEST_F(TraceTest, DISABLED_PerEntryCost) {
  // Processor time of the whole process in microseconds, summed over its threads, so with 16
  // threads it can exceed the wall time.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  };
  for (int threads : {1, 16}) {
    // `n` is computed back from `per`, so it is the number of entries really written even if the
    // division leaves a rest; 16 threads write 1250 each.
    const int per = 20000 / threads, n = per * threads;
    auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpu();
    std::vector<std::thread> ts;
    // Sized before the threads start and written by each only in its own slot, so it needs no
    // lock; it is read after the joins.
    std::vector<double> longest(threads);  // an entry that rotated the log, likely
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([=, &longest] {
        for (int i = 0; i < per; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          Log("api", "pkcs11:C_Sign", Args("session", t, "mechanism", "CKM_ECDSA", "i", i));
          longest[t] = std::max(longest[t], std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : ts) t.join();
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    // For example, 20000 entries in 400000 us of wall time print as 20.00 us per entry and 50000
    // entries/s.
    std::printf("trace::Log, %2d thread(s): %.2f us wall, %.2f us processor per entry (%d entries, %.0f entries/s), "
                "longest %.0f us\n",
                threads, us / n, (cpu() - cpuStart) / n, n, n / us * 1e6, *std::max_element(longest.begin(), longest.end()));
  }
}

}  // namespace
}  // namespace tolvane::trace
