// The JSON reader's cost against the number of members of an object: one
// object of N and one of 4N members (a keyring file of 8,000 and 32,000
// fields, an MCP line of 75,000 and 300,000 keys), the ratio of their times
// beside the ratio a plain ordered vector map gives, and the time until
// `tolvane mcp` answers one 300,000-key line. Exits 1 when the reader's ratio
// is above 5 or the answer takes a second or more.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string object(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"field" + std::to_string(i) + "\":\"v\"";
  }
  return s + "}";
}

template <typename Fn>
double best(Fn fn, int rounds = 5) {
  double b = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    fn();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return b;
}

// Seconds from writing `line` to tolvane mcp until its first output line.
double mcpAnswer(const std::string& tolvane, const std::string& line, std::string& answer) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(in[1]);
    close(out[0]);
    execl(tolvane.c_str(), tolvane.c_str(), "mcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string msg = line + "\n";
  auto t = Clock::now();
  size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = write(in[1], msg.data() + done, msg.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t).count();
  close(in[1]);
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tolvane") == 0) tolvane = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  std::printf("%-28s %10s %10s %7s %12s\n", "object members", "1x (s)", "4x (s)", "ratio", "vector map");
  for (size_t n : {size_t(8000), size_t(75000)}) {
    const std::string one = object(n), four = object(4 * n);
    double a = best([&] { (void)tolvane::base::ParseJSON(one); });
    double b = best([&] { (void)tolvane::base::ParseJSON(four); });
    // The plain ordered vector map only at the small size: at the large one
    // it takes minutes.
    double va = 1, vb = 0;
    if (n <= 8000) {
      va = best([&] { auto v = nlohmann::ordered_json::parse(one); (void)v; }, 1);
      vb = best([&] { auto v = nlohmann::ordered_json::parse(four); (void)v; }, 1);
    }
    double ratio = b / a;
    std::string vector = vb > 0 ? std::to_string(vb / va).substr(0, 5) : "-";
    std::printf("%-28s %10.4f %10.4f %7.2f %12s\n", (std::to_string(n) + " / " + std::to_string(4 * n)).c_str(), a, b,
                ratio, vector.c_str());
    if (ratio > 5) ok = false;
  }
  if (!tolvane.empty()) {
    // Short keys, so the line stays under the server's 4 MiB message limit.
    std::string args = "{";
    for (size_t i = 0; i < 300000; ++i) args += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    args += "}";
    std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"inspect","arguments":)" + args + "}}";
    std::string answer;
    double secs = mcpAnswer(tolvane, line, answer);
    std::printf("tolvane mcp, one line of 300,000 keys (%zu bytes): answered in %.3f s: %s", line.size(), secs,
                answer.substr(0, 200).c_str());
    if (answer.find('\n') == std::string::npos) std::printf("\n");
    if (secs < 0 || secs >= 1.0 || answer.empty()) ok = false;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
