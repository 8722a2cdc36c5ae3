// Start-up time of `tolvane --version` against `openssl version`, side by side:
// the two run in turn, `--runs` times each, as child processes with their output
// discarded; the medians of their wall times, the ratio and the peak resident
// memory are printed. Git starts the signing program once per commit, so the
// program must not pay at start for what a version print does not need. Fails
// (exit 1) when the median ratio exceeds --max-ratio.
//
//   tolvane_startup_bench --tolvane PATH [--runs 200] [--max-ratio 1.5]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double ms = 0;
  long maxRSSKiB = 0;
  int status = -1;
};

Run spawnOnce(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.maxRSSKiB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane;
  int runs = 200;
  double maxRatio = 1.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tolvane") tolvane = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--max-ratio") maxRatio = std::strtod(argv[i + 1], nullptr);
  }
  if (tolvane.empty() || runs < 1) {
    std::fprintf(stderr, "usage: tolvane_startup_bench --tolvane PATH [--runs 200] [--max-ratio 1.5]\n");
    return 2;
  }
  const std::vector<std::string> ours = {tolvane, "--version"};
  const std::vector<std::string> peer = {"openssl", "version"};
  // Warm the page cache for both before measuring.
  for (int i = 0; i < 5; ++i) {
    spawnOnce(ours);
    spawnOnce(peer);
  }
  std::vector<double> t, o;
  long rssT = 0, rssO = 0;
  for (int i = 0; i < runs; ++i) {
    Run a = spawnOnce(ours);
    Run b = spawnOnce(peer);
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "run %d: a child failed (tolvane %d, openssl %d)\n", i + 1, a.status, b.status);
      return 1;
    }
    t.push_back(a.ms);
    o.push_back(b.ms);
    rssT = std::max(rssT, a.maxRSSKiB);
    rssO = std::max(rssO, b.maxRSSKiB);
  }
  double mt = median(t), mo = median(o), ratio = mt / mo;
  std::printf("%d runs each\n", runs);
  std::printf("tolvane --version: median %.2f ms, peak RSS %ld KiB\n", mt, rssT);
  std::printf("openssl version:   median %.2f ms, peak RSS %ld KiB\n", mo, rssO);
  bool ok = ratio <= maxRatio;
  std::printf("median ratio tolvane/openssl: %.3f (limit %.2f)\n%s\n", ratio, maxRatio, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
