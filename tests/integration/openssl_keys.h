// Keys made by openssl for the key storage daemon and library tests: a key
// file for a keyring folder, with its public key and certificate beside it
// for the checks.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/support.h"

namespace tolvane::testing {

inline RunResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return Run(args);
}

inline void mustOpenssl(std::vector<std::string> args) {
  RunResult r = openssl(args);
  ASSERT_EQ(r.ExitCode, 0) << "openssl " << (args.empty() ? "" : args[0]) << ": " << r.Stderr;
}

inline base::Bytes readBytes(const std::string& path) {
  auto b = base::ReadFile(path);
  EXPECT_TRUE(b.has_value()) << path;
  return b ? *b : base::Bytes{};
}

inline void writeBytes(const std::string& path, base::ByteSpan b) {
  ASSERT_TRUE(base::WriteFile(path, b, 0600).has_value());
}

struct OpenSSLKey {
  std::string dir, name;
  std::string Pub() const { return dir + "/" + name + ".pub.pem"; }
  std::string PubDER() const { return dir + "/" + name + ".pub.der"; }
  std::string Priv() const { return dir + "/" + name + ".key.pem"; }
  std::string CertDER() const { return dir + "/" + name + ".cert.der"; }
};

// A key made with openssl's `newkey` arguments and, with `withCert`, a
// self-signed certificate for it ("/CN=<name>"); the key then the certificate
// go to <ringDir>/<name>.pem. Without a certificate the key is RSA.
inline OpenSSLKey makeKey(const std::string& work, const std::string& ringDir, const std::string& name,
                          std::vector<std::string> newkey, bool withCert = true) {
  OpenSSLKey k{work, name};
  std::string certPEM = work + "/" + name + ".cert.pem";
  if (withCert) {
    std::vector<std::string> args = {"req", "-x509", "-nodes", "-keyout", k.Priv(), "-out", certPEM,
                                     "-subj", "/CN=" + name, "-days", "30"};
    args.insert(args.end(), newkey.begin(), newkey.end());
    mustOpenssl(args);
    mustOpenssl({"x509", "-in", certPEM, "-outform", "DER", "-out", k.CertDER()});
  } else {
    mustOpenssl({"genpkey", "-algorithm", "RSA", "-out", k.Priv()});
  }
  mustOpenssl({"pkey", "-in", k.Priv(), "-pubout", "-out", k.Pub()});
  mustOpenssl({"pkey", "-in", k.Priv(), "-pubout", "-outform", "DER", "-out", k.PubDER()});
  std::string pem = ReadText(k.Priv());
  if (withCert) pem += ReadText(certPEM);
  WriteText(ringDir + "/" + name + ".pem", pem, 0600);
  return k;
}

}  // namespace tolvane::testing
