// A test's own remote signing service: the fake on 127.0.0.1 over https, a
// configuration home of the test's own, and the fake's root trusted through
// SSL_CERT_FILE, so that both the plain and the traced clients reach it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "base/bytes.h"
#include "crypto/ossl.h"
#include "integration/https_fixtures.h"
#include "keyring/zolhsm/auth.h"
#include "keyring/zolhsm/client.h"
#include "support/fakezolhsm.h"
#include "support/support.h"

namespace tolvane::testing {

class ZolhsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = IsolateHTTPClient(tmp, env);
    env.Set("SSL_CERT_FILE", fake.CAFile());
    keyring::zolhsm::SetSharedHTTPClient(nullptr);
  }
  void TearDown() override {
    keyring::zolhsm::SetSharedHTTPClient(nullptr);
    keyring::zolhsm::setPollSleeperForTesting(nullptr);
  }

  // A client of the fake with a fresh access token.
  keyring::zolhsm::Config config() {
    keyring::zolhsm::Config c;
    c.URL = fake.URL();
    c.Token = fake.IssueAccessToken();
    return c;
  }

  TempDir tmp;
  ScopedEnv env;
  std::string home;
  FakeZolhsm fake{{.HTTPS = true, .Dir = tmp.path()}};
  base::Context bg = base::Context::Background();
};

// A fault that answers `status` with a text body.
inline FakeZolhsm::Fault FakeStatus(int status, std::string body, int times = 1) {
  FakeZolhsm::Fault f;
  f.Times = times;
  f.Status = status;
  f.Body = std::move(body);
  f.ContentType = "text/plain";
  return f;
}

inline crypto::PKeyPtr PublicFromPEM(const std::string& pem) {
  crypto::BIOPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return crypto::PKeyPtr(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace tolvane::testing
