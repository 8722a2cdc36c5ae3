// Signed git commits with tolvane as git's signing program against the same
// with gpg and a key of its own, side by side: 100 commits each (by default),
// run in alternating rounds of ten so that machine load falls on both alike.
// tolvane signs with a file-keyring ECDSA P-256 key in both of its formats
// (X.509 CMS and OpenPGP); gpg with an ECDSA P-256 key without passphrase,
// through its agent. Prints seconds per commit, the ratios to gpg, and the peak
// resident memory of one signing run of each program.
//
//   tolvane_git_commit_bench --tolvane PATH [--commits 100]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// run() hands this to posix_spawnp, so what main sets with setenv and unsetenv reaches git, gpg
// and tolvane.
extern char** environ;

namespace {

// `status` is the exit code, or -1 when the program could not start or died of a signal; must()
// and commit() take anything but 0 as failure.
struct Result {
  int status = -1;
  long maxRSSKiB = 0;
  std::string out;
};

// Runs argv in `dir`; standard input from `in` (a file, or /dev/null), output
// to a file that is read back.
Result run(const std::vector<std::string>& argv, const std::string& dir = "", const std::string& in = "/dev/null") {
  // The pid together with this counter gives each call an output file of its own.
  static int seq = 0;
  std::string outPath = std::filesystem::temp_directory_path() / ("tolvane-bench-out-" + std::to_string(getpid()) +
                                                                  "-" + std::to_string(++seq));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: `in` and the output file are opened before the
  // change of directory, and only the program itself starts in `dir`.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  Result r;
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int st = 0;
    struct rusage ru {};
    // wait4 reports on this one child; getrusage(RUSAGE_CHILDREN) would give the largest of the
    // children waited for so far.
    wait4(pid, &st, 0, &ru);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.maxRSSKiB = ru.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream f(outPath);
  std::stringstream ss;
  ss << f.rdbuf();
  r.out = ss.str();
  std::filesystem::remove(outPath);
  return r;
}

// For setup steps: a failure ends the whole benchmark with exit code 1, so callers go on without a
// check of their own.
void must(const std::vector<std::string>& argv, const std::string& dir = "") {
  Result r = run(argv, dir);
  if (r.status != 0) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    std::fprintf(stderr, "failed (%d): %s\n", r.status, shown.c_str());
    std::exit(1);
  }
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the mode is set.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `seconds` and `commits` are running totals that commit() adds to; main zeroes them after the
// warm-up and divides one by the other for the table.
struct Repo {
  std::string name;
  std::string dir;
  double seconds = 0;
  int commits = 0;
};

// The settings go into the repository's own config, which keeps the three signers apart although
// they share one HOME.
void newRepo(const Repo& r, const std::vector<std::pair<std::string, std::string>>& config) {
  must({"git", "init", "-q", r.dir});
  for (const auto& [k, v] : config) must({"git", "-C", r.dir, "config", k, v});
}

// The time covers the whole `git commit` process, the signing program it starts and the reading
// back of its output, alike for the three signers. --allow-empty lets commits follow one another
// without any file to change.
bool commit(Repo& r, int n) {
  auto start = std::chrono::steady_clock::now();
  Result res = run({"git", "-C", r.dir, "commit", "-q", "-S", "--allow-empty", "-m", "commit " + std::to_string(n)});
  r.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++r.commits;
  return res.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvane;
  int commits = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tolvane") == 0) tolvane = argv[i + 1];
    if (std::strcmp(argv[i], "--commits") == 0) commits = std::atoi(argv[i + 1]);
  }
  // atoi gives 0 for text that is no number, so that ends here too. Past this point `commits` is
  // at least 1, which the divisions at the end rely on.
  if (tolvane.empty() || commits <= 0) {
    std::fprintf(stderr, "usage: tolvane_git_commit_bench --tolvane PATH [--commits 100]\n");
    return 2;
  }
  // git runs with -C and the memory runs start inside a repository, so a relative path would be
  // looked up from the wrong directory.
  tolvane = std::filesystem::absolute(tolvane);

  char tmpl[] = "/tmp/tolvane-git-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string d = tmpl;
  // Parents are listed as well as their children so that each directory gets mode 0700; gpg warns
  // about a home directory that others can read.
  for (const char* sub : {"home", "home/keyrings", "keys", "gnupg", "pki"}) {
    std::filesystem::create_directories(d + "/" + sub);
    ::chmod((d + "/" + sub).c_str(), 0700);
  }
  // From here on the children see only this temporary home: the user's git settings, gpg keys and
  // agent neither affect the figures nor get changed.
  setenv("HOME", d.c_str(), 1);
  setenv("TOLVANE_HOME", (d + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (d + "/xdg").c_str(), 1);
  setenv("GNUPGHOME", (d + "/gnupg").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
    setenv((std::string(v) + "_NAME").c_str(), "Bench Signer", 1);
    setenv((std::string(v) + "_EMAIL").c_str(), "bench@example.com", 1);
  }
  // An inherited GIT_DIR would override the repository that -C selects, and the commits would land
  // there.
  unsetenv("GIT_DIR");
  unsetenv("TOLVANE_TRACE");

  // The file keyring: an ECDSA P-256 key with a certificate from a test CA.
  const std::string p = d + "/pki/";
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        p + "ca.key", "-out", p + "ca.pem", "-subj", "/CN=Bench CA", "-days", "2", "-addext",
        "basicConstraints=critical,CA:TRUE"});
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        p + "signer.key", "-out", p + "signer.csr", "-subj", "/CN=Bench Signer"});
  // `openssl x509 -req` does not take extensions over from the request by default, so the key
  // usages come in through -extfile.
  writeFile(p + "ext", "extendedKeyUsage=emailProtection,codeSigning\n", 0600);
  must({"openssl", "x509", "-req", "-in", p + "signer.csr", "-CA", p + "ca.pem", "-CAkey", p + "ca.key",
        "-CAcreateserial", "-out", p + "signer.pem", "-days", "2", "-extfile", p + "ext"});
  // Key, leaf and CA certificate go into one file, named after the `signer` that tolvane.key and
  // the memory runs ask for.
  writeFile(d + "/keys/signer.pem", readFile(p + "signer.key") + readFile(p + "signer.pem") + readFile(p + "ca.pem"),
            0600);
  writeFile(d + "/home/keyrings/bench.json",
            "{\"name\": \"bench\", \"type\": \"file\", \"path\": \"" + d + "/keys\"}", 0600);

  // gpg's own key, the same curve, no passphrase.
  must({"gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Bench Signer <bench@example.com>", "nistp256",
        "sign", "never"});
  Result list = run({"gpg", "--batch", "--with-colons", "--list-keys"});
  std::string fpr;
  // The keyring is new and holds one key, so the first fpr record is that key's primary
  // fingerprint. Matching from the newline skips the records before it.
  if (size_t at = list.out.find("\nfpr:"); at != std::string::npos) {
    std::string line = list.out.substr(at + 1, list.out.find('\n', at + 1) - at - 1);
    // The value sits between the last two colons. For "fpr:::::::::AB12:" (17 characters) the
    // search starts at index 15, before the closing colon, and finds the one at 11; that leaves
    // "AB12:", whose colon is then dropped.
    fpr = line.substr(line.rfind(':', line.size() - 2) + 1);
    if (!fpr.empty() && fpr.back() == ':') fpr.pop_back();
  }
  if (fpr.empty()) {
    std::fprintf(stderr, "no gpg key\n");
    return 1;
  }

  // The order matters: the configuration below, the memory runs, `gpgPer` and `rss` address these
  // entries by index.
  std::vector<Repo> repos = {{"tolvane x509", d + "/r-x509"}, {"tolvane openpgp", d + "/r-pgp"}, {"gpg", d + "/r-gpg"}};
  const std::vector<std::pair<std::string, std::string>> tolvaneKeys = {
      {"gpg.x509.program", tolvane}, {"gpg.openpgp.program", tolvane}, {"tolvane.keyring", "bench"},
      {"tolvane.key", "signer"}};
  // Works on a copy, and sets the format twice: once for git, which picks the program by it, and
  // once for tolvane.
  auto withFormat = [&](const std::string& f) {
    auto v = tolvaneKeys;
    v.emplace_back("gpg.format", f);
    v.emplace_back("tolvane.format", f);
    return v;
  };
  newRepo(repos[0], withFormat("x509"));
  newRepo(repos[1], withFormat("openpgp"));
  newRepo(repos[2], {{"user.signingkey", fpr}, {"gpg.program", "gpg"}});

  // One warm-up commit each (the agent starts, caches fill), not counted.
  for (auto& r : repos) {
    if (!commit(r, 0)) {
      std::fprintf(stderr, "%s: signed commit failed\n", r.name.c_str());
      return 1;
    }
    r.seconds = 0;
    r.commits = 0;
  }
  const int round = 10;
  for (int done = 0; done < commits; done += round) {
    for (auto& r : repos) {
      // The second condition cuts the last round short: with 25 commits the rounds hold 10, 10 and
      // 5, numbered 1 to 25 in each repository.
      for (int i = 0; i < round && done + i < commits; ++i) {
        if (!commit(r, done + i + 1)) {
          std::fprintf(stderr, "%s: signed commit failed\n", r.name.c_str());
          return 1;
        }
      }
    }
  }

  // Peak memory of one signing run of each program, as git starts it.
  writeFile(d + "/payload", "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\nbench\n", 0600);
  // Both tolvane runs have the same arguments; what differs is the directory, whose git config
  // names the format.
  Result tx = run({tolvane, "--status-fd=2", "-bsau", "signer"}, repos[0].dir, d + "/payload");
  Result tp = run({tolvane, "--status-fd=2", "-bsau", "signer"}, repos[1].dir, d + "/payload");
  Result gp = run({"gpg", "--status-fd=2", "-bsau", fpr}, repos[2].dir, d + "/payload");

  const double gpgPer = repos[2].seconds / repos[2].commits;
  std::printf("%d signed commits each (git commit -S, alternating rounds of %d)\n", commits, round);
  std::printf("%-16s %12s %10s %14s\n", "signer", "s/commit", "vs gpg", "sign peak RSS");
  const long rss[3] = {tx.maxRSSKiB, tp.maxRSSKiB, gp.maxRSSKiB};
  for (size_t i = 0; i < repos.size(); ++i) {
    double per = repos[i].seconds / repos[i].commits;
    std::printf("%-16s %12.4f %9.2fx %11ld KiB\n", repos[i].name.c_str(), per, per / gpgPer, rss[i]);
  }
  std::printf("(gpg's figure is the gpg process alone; its agent does the signing in a process of its own)\n");

  // The agent outlives the gpg runs that started it, so it is stopped before its home directory is
  // deleted.
  run({"gpgconf", "--kill", "gpg-agent"});
  std::filesystem::remove_all(d);
  return 0;
}
