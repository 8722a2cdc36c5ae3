#include "base/module.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"

namespace tolvane::base {

namespace {

struct Slot {
  Slot() = default;
  Slot(std::string f, const char* e) : file(std::move(f)), entry(e) {}
  std::string file;
  const char* entry = nullptr;
  bool tried = false;
  const void* table = nullptr;
  std::optional<base::Error> err;
};

std::mutex mu;

std::array<Slot, 5>& slots() {
  static std::array<Slot, 5> s = [] {
    std::array<Slot, 5> a;
    a[static_cast<size_t>(Module::HTTP)] = {"libtolvane-http.so", "tolvane_http_module_v1"};
    a[static_cast<size_t>(Module::Secret)] = {"libtolvane-secret.so", "tolvane_secret_module_v1"};
    a[static_cast<size_t>(Module::XML)] = {"libtolvane-xml.so", "tolvane_xml_module_v1"};
    a[static_cast<size_t>(Module::XMLTokens)] = {"libtolvane-xmltokens.so", "tolvane_xmltokens_module_v1"};
    a[static_cast<size_t>(Module::Flate)] = {"libtolvane-flate.so", "tolvane_flate_module_v1"};
    return a;
  }();
  return s;
}

Slot& slotOf(Module m) { return slots()[static_cast<size_t>(m)]; }

std::string programFolder() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  return slash == std::string::npos ? "" : buf.substr(0, slash);
}

// Whether `dir` (resolved) lies in the folder this program was built in, as it
// resolves now.
bool insideBuildFolder(const std::string& dir) {
  char* real = ::realpath(TOLVANE_BUILD_DIR, nullptr);
  if (!real) return false;
  std::string build = std::string(real) + "/";
  std::free(real);
  return (dir + "/").compare(0, build.size(), build) == 0;
}

// Under mu. A file name with a slash is taken as it is (tests).
void load(Slot& s) {
  if (s.tried) return;
  s.tried = true;
  std::vector<std::string> candidates;
  if (s.file.find('/') != std::string::npos) {
    candidates.push_back(s.file);
  } else {
    std::string dir = programFolder();
    if (!dir.empty()) candidates.push_back(dir + "/" + s.file);
    // The build folder's modules serve the programs built there (the tests);
    // a copy of the program elsewhere never loads code from a path it was
    // built at, which another user may own by now.
    if (insideBuildFolder(dir)) candidates.push_back(std::string(TOLVANE_MODULE_DIR) + "/" + s.file);
  }
  std::string why;
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), F_OK) != 0) {
      why += (why.empty() ? "no " : ", no ") + path;
      continue;
    }
    // RTLD_LOCAL: the module's libraries serve the module alone; what it shares
    // with the program (libcrypto, libssl) is the process's one copy.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      why = e ? e : "unknown reason";
      break;
    }
    using Entry = const void* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(h, s.entry));
    if (!entry || !(s.table = entry())) {
      why = std::string("no ") + s.entry;
      break;
    }
    return;
  }
  s.err = ErrorfIs(ErrModuleUnavailable, "%s could not be loaded: %s", s.file, why).error();
}

}  // namespace

std::string ModuleFile(Module m) {
  std::lock_guard lk(mu);
  return slotOf(m).file;
}

Result<const void*> LoadModule(Module m) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(m);
  load(s);
  if (s.err) return Fail(*s.err);
  return s.table;
}

bool ModuleLoaded(Module m) {
  std::lock_guard lk(mu);
  return slotOf(m).table != nullptr;
}

void setModuleFileForTest(Module m, std::string file) {
  std::lock_guard lk(mu);
  Slot& s = slotOf(m);
  if (!s.tried) s.file = std::move(file);
}

}  // namespace tolvane::base
