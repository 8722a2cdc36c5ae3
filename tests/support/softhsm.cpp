/*
 * Builds a private SoftHSM2 token store in a temporary folder and drives it through softhsm2-util
 * and pkcs11-tool. The constructor writes the configuration and sets SOFTHSM2_CONF, which the
 * programs started later through Run inherit. InitToken has to come before the key and object
 * methods, because those pick their token by its label through Tool. Tool hands back the raw
 * result, while the methods built on it record a non-fatal test failure and also return a failure
 * value, so the calling test keeps running and must check it.
 */
#include "support/softhsm.h"

#include <glob.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"

namespace tolvane::testing {

namespace {

// Fixed paths come before pattern matches, so they win when both exist. Whether a fixed path
// exists is left to SoftHSMModule to check.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> c = {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib64/softhsm/libsofthsm2.so",
                                "/usr/local/lib/softhsm/libsofthsm2.so", "/usr/lib64/pkcs11/libsofthsm2.so"};
  // Multiarch folders (/usr/lib/x86_64-linux-gnu/softhsm/...) by pattern, not by name.
  for (const char* pattern : {"/usr/lib/*/softhsm/libsofthsm2.so", "/usr/lib/*/pkcs11/libsofthsm2.so"}) {
    glob_t g{};
    // No match is a non-zero result too, and simply adds no candidates. The strings are copied
    // into the vector, so they outlive globfree.
    if (glob(pattern, 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) c.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
  }
  return c;
}

}  // namespace

std::string SoftHSMModule() {
  // A variable that is set but empty counts as unset. A non-empty one is returned without an
  // access check, so a wrong path shows up only when the module is used.
  if (const char* env = std::getenv("TOLVANE_TEST_SOFTHSM2_MODULE"); env && *env) return env;
  for (const std::string& p : moduleCandidates()) {
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  ADD_FAILURE() << "libsofthsm2.so not found: scripts/setup.sh should install the Debian package softhsm2";
  return "";
}

SoftHSM::SoftHSM() {
  RequireProgram("softhsm2-util", "softhsm2");
  tool_ = RequireProgram("pkcs11-tool", "opensc");
  module_ = SoftHSMModule();
  if (auto st = base::MkdirAll(dir_.File("tokens"), 0700); !st) ADD_FAILURE() << st.error().Message();
  WriteText(dir_.File("softhsm2.conf"), "directories.tokendir = " + dir_.File("tokens") +
                                            "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  // Being declared after dir_, env_ is destroyed first, so the old value is back before the folder
  // is removed.
  env_.Set("SOFTHSM2_CONF", dir_.File("softhsm2.conf"));
}

std::optional<uint64_t> SoftHSM::InitToken(const std::string& label, const std::string& pin,
                                           const std::string& soPin) {
  // softhsm2-util reads PINs only from a terminal or its arguments; these PINs
  // guard a token that lives as long as the test.
  RunResult r = Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPin, "--pin", pin});
  if (r.ExitCode != 0) {
    ADD_FAILURE() << "softhsm2-util --init-token: " << r.Stdout << r.Stderr;
    return std::nullopt;
  }
  // "The token has been initialized and is reassigned to slot 123456"
  const std::string marker = "reassigned to slot ";
  auto at = r.Stdout.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "softhsm2-util gave no slot: " << r.Stdout;
    return std::nullopt;
  }
  // The number ends at the first non-digit, so "slot 123456" followed by a newline gives 123456.
  return std::stoull(r.Stdout.substr(at + marker.size()));
}

RunResult SoftHSM::Tool(const std::string& token, const std::string& pin, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {tool_, "--module", module_, "--token-label", token};
  RunOptions opts;
  // Without a PIN there is no login, and the command sees only public objects.
  if (!pin.empty()) {
    argv.insert(argv.end(), {"--login", "--pin", "env:TOLVANE_TEST_PIN"});
    opts.Env["TOLVANE_TEST_PIN"] = pin;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, opts);
}

bool SoftHSM::GenerateKeyPair(const std::string& token, const std::string& pin, const std::string& keyType,
                              const std::string& idHex, const std::string& label) const {
  RunResult r = Tool(token, pin, {"--keypairgen", "--key-type", keyType, "--id", idHex, "--label", label});
  if (r.ExitCode != 0) ADD_FAILURE() << "pkcs11-tool --keypairgen " << keyType << ": " << r.Stdout << r.Stderr;
  return r.ExitCode == 0;
}

bool SoftHSM::WriteObject(const std::string& token, const std::string& pin, const std::string& type,
                          const std::string& der, const std::string& idHex, const std::string& label) const {
  // ID and type are both in the name, so a certificate and a public key sharing ID 01 get separate
  // files, the first being object-01-cert.der.
  const std::string file = dir_.File("object-" + idHex + "-" + type + ".der");
  WriteText(file, der);
  RunResult r = Tool(token, pin, {"--write-object", file, "--type", type, "--id", idHex, "--label", label});
  if (r.ExitCode != 0) ADD_FAILURE() << "pkcs11-tool --write-object: " << r.Stdout << r.Stderr;
  return r.ExitCode == 0;
}

std::string SoftHSM::ReadPublicKey(const std::string& token, const std::string& idHex) const {
  const std::string file = dir_.File("pubkey-" + token + "-" + idHex);
  // Reading a public key needs no login, hence the empty PIN. On success the caller gets the path
  // of the output file, not its contents.
  RunResult r = Tool(token, "", {"--read-object", "--type", "pubkey", "--id", idHex, "--output-file", file});
  if (r.ExitCode != 0) {
    ADD_FAILURE() << "pkcs11-tool --read-object: " << r.Stdout << r.Stderr;
    return "";
  }
  return file;
}

}  // namespace tolvane::testing
