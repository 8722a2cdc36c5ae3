// The smart-card daemon mode that gpg-agent starts with "--multi-server": the
// keyrings named in the GnuPG home's scdaemon.conf, one conversation on
// standard input and output. The program's entry hands it to the process entry.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cli/core/cli.h"
#include "config/config.h"
#include "drivers/gpg/gpg.h"
#include "keyring/krconfig/krconfig.h"
#include "platform/proc.h"

namespace tolvane::drivers::gpg {

base::Status runSCDaemon(const std::vector<std::string>& args, ReadFunc in, WriteFunc out) {
  const std::string home = HomedirFromArgs(args);
  SCDConf conf = ReadSCDConfAll(home);
  if (conf.Keyrings.empty()) {
    return base::Errorf("scdaemon: no keyring configured (missing tolvane-keyring in scdaemon.conf)");
  }
  auto store = config::StoreForConfigHome(conf.ConfigHome);
  if (!store) return cli::ConfigDirError(base::Errorf("scdaemon: %w", store.error()));
  // Standard output carries the conversation; the warning goes to standard error.
  if (std::string w = config::HomeOverrideWarning(*store); !w.empty()) {
    std::fprintf(stderr, "scdaemon: warning: %s\n", w.c_str());
    std::fflush(stderr);
  }

  std::vector<ProviderEntry> entries;
  for (const std::string& name : conf.Keyrings) {
    auto cfg = store->LoadKeyring(name);
    if (!cfg) continue;
    keyring::krconfig::Options opts;
    opts.Store = *store;
    auto provider = keyring::krconfig::Build(*cfg, opts);
    if (!provider) continue;
    ProviderEntry e;
    e.Provider = std::shared_ptr<keyring::Provider>(std::move(*provider));
    e.Name = name;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return base::Errorf("scdaemon: no keyrings could be opened");

  auto daemon = NewSCDaemonMulti(entries, std::move(in), std::move(out));
  base::Status st = daemon->Serve(base::Context::Background());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) (void)it->Provider->Close();
  return st;
}

base::Status SCDaemonMode() {
  // gpg-agent may close our output at any time; that ends the conversation, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto argv = platform::ProcessArgs(::getpid());
  if (!argv) return base::Errorf("scdaemon: read own arguments: %w", argv.error());
  std::vector<std::string> args;
  if (!argv->empty()) args.assign(argv->begin() + 1, argv->end());
  return runSCDaemon(args, FdReader(STDIN_FILENO), FdWriter(STDOUT_FILENO));
}

}  // namespace tolvane::drivers::gpg
