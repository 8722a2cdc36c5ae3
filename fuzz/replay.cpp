// The replay driver: the seeds of an entry, every file of the corpus folders
// named on the command line, and a fixed set of mutations of each, run through
// LLVMFuzzerTestOneInput in one process. A finding aborts (or a sanitizer stops
// the run); the input being replayed is named on standard error first.
//
//   <reader>_fuzzer [--mutations N] [--write-seeds DIR] [FOLDER]...
//   <reader>_fuzzer FILE...
//
// Given files alone, as libFuzzer's programs are, it runs just those, once
// each: the way to replay a finding.
// --write-seeds writes the built-in seeds into DIR (a starting corpus for the
// libFuzzer build) and runs nothing. TOLVANE_ROBUSTNESS_ITERATIONS, when set,
// is the count of mutations an input gets, as in the robustness tests.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "fuzz.h"
#include "support/mutate.h"

// The sanitizers' runtime, when linked, calls this before it ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using tolvane::base::Bytes;

// What is being replayed, for the signal handler: set before every run.
char gCurrent[512] = "nothing yet";
const uint8_t* gData = nullptr;
size_t gSize = 0;

// Names the input and writes it to replay-finding in the working folder: the
// seeds that hold fresh keys differ from run to run, the file does not.
void nameCurrent() {
  auto say = [](const char* s) { (void)!::write(2, s, std::strlen(s)); };
  say("fuzz replay: failed on ");
  say(gCurrent);
  say("\n");
  int fd = ::open("replay-finding", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < gSize) {
    ssize_t n = ::write(fd, gData + done, gSize - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done == gSize) say("fuzz replay: the input is in replay-finding\n");
}

void onAbort(int sig) {
  nameCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Input {
  std::string name;
  Bytes data;
};

// FNV-1a: the mutations of an input depend on its bytes alone, so adding a
// corpus file leaves the others' runs as they were.
uint64_t hashOf(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

void run(const Bytes& data, const std::string& what) {
  std::snprintf(gCurrent, sizeof gCurrent, "%s", what.c_str());
  // A copy of exactly the input's size, so a read one past the end is caught.
  std::vector<uint8_t> exact(data.begin(), data.end());
  gData = exact.data();
  gSize = exact.size();
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

int usage() {
  std::fprintf(stderr, "usage: fuzzer [--mutations N] [--write-seeds DIR] [FOLDER|FILE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(nameCurrent);
    ::signal(SIGABRT, onAbort);
  } else {
    // Without a sanitizer a crash is a signal, a stack overflow among them: on
    // a stack of its own the handler still runs.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onAbort;
    sa.sa_flags = SA_ONSTACK;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
  }
  int mutations = tolvane::testing::RobustnessIterations(600);
  std::string writeSeeds;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mutations" && i + 1 < argc) {
      mutations = std::atoi(argv[++i]);
    } else if (a == "--write-seeds" && i + 1 < argc) {
      writeSeeds = argv[++i];
    } else if (a.starts_with("-")) {
      return usage();
    } else {
      paths.push_back(a);
    }
  }

  std::error_code ec;
  const bool filesOnly = !paths.empty() && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return fs::is_regular_file(p, ec);
  });
  std::vector<Input> inputs;
  if (!filesOnly) {
    std::vector<Bytes> seeds = tolvane::fuzz::Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) inputs.push_back({"seed " + std::to_string(i), std::move(seeds[i])});
  }
  if (!writeSeeds.empty()) {
    fs::create_directories(writeSeeds, ec);
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string p = writeSeeds + "/seed-" + std::to_string(i);
      if (!tolvane::base::WriteFile(p, inputs[i].data)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        return 1;
      }
    }
    std::printf("%zu seeds written to %s\n", inputs.size(), writeSeeds.c_str());
    return 0;
  }
  for (const std::string& p : paths) {
    std::vector<std::string> files;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.is_regular_file(ec)) files.push_back(e.path().string());
      }
      std::sort(files.begin(), files.end());
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    }
    for (const std::string& f : files) {
      auto data = tolvane::base::ReadFile(f);
      if (!data) {
        std::fprintf(stderr, "cannot read %s: %s\n", f.c_str(), data.error().Message().c_str());
        return 1;
      }
      inputs.push_back({f, std::move(*data)});
    }
  }

  size_t runs = 0;
  for (const Input& in : inputs) {
    run(in.data, in.name);
    ++runs;
    if (filesOnly) continue;
    // Every cut of a short input, sixty-four of a long one, and the last few.
    size_t step = std::max<size_t>(1, in.data.size() / 64);
    for (size_t cut = 0; cut < in.data.size(); cut += step) {
      run(Bytes(in.data.begin(), in.data.begin() + static_cast<ptrdiff_t>(cut)),
          in.name + ", truncate " + std::to_string(cut));
      ++runs;
    }
    tolvane::testing::Mutator m(in.data, hashOf(in.data), /*der=*/true, /*words=*/true);
    for (int i = 0; i < mutations; ++i) {
      tolvane::testing::Mutation mut = m.Next();
      run(mut.data, in.name + ", " + mut.what);
      ++runs;
    }
  }
  std::printf("%zu inputs (%zu from the corpus), %zu runs, no finding\n", inputs.size(),
              inputs.size() - std::count_if(inputs.begin(), inputs.end(),
                                            [](const Input& i) { return i.name.starts_with("seed "); }),
              runs);
  return 0;
}
