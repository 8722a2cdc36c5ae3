// The self-test against a fake signing daemon: a signature counts only when the
// certificate's key verifies it, and a decryption the daemon refuses is a failure.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "cli/core/cli.h"
#include "crypto/memsigner.h"
#include "crypto/x509.h"
#include "drivers/ksp/ksp.h"
#include "platform/pipe.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {

// Runs the self-test against a daemon thread in the same process and reads the outcome from the
// JSON the run collected. The fixture points the runtime directory at a temporary one before the
// test body creates the daemon, which asks for the pipe name in its constructor. The daemon lists
// one RSA key with a matching certificate, and each test picks how it signs and decrypts.
base::Status runKspSelfTest(CliRun& run, const std::string& keyring);

namespace {

using namespace std::chrono_literals;
namespace ksp = drivers::ksp;

struct FakeDaemon {
  // How the daemon answers "sign" and "decrypt" for the one RSA key it lists.
  enum class Sign { Good, Wrong };
  // Even Good does not return the test text: it answers with the single byte "t", which the
  // self-test reports as a plaintext mismatch.
  enum class Decrypt { Refuse, Good };

  FakeDaemon(Sign sign, Decrypt decrypt) {
    key = testing::GenerateKey("RSA");
    testing::CertOptions co;
    co.CommonName = "fake";
    cert = testing::MakeCert(key.get(), co);
    auto ln = platform::PipeListener::Listen(ksp::pipeName());
    EXPECT_THAT(ln, IsOk());
    listener = std::make_shared<platform::PipeListener>(std::move(*ln));
    // The thread works on this object's members, so key, certificate and listener must be set
    // before it starts. It serves one request per connection and leaves the loop only when Accept
    // yields none.
    served = std::async(std::launch::async, [this, sign, decrypt] {
      for (;;) {
        auto c = listener->Accept(5000ms);
        if (!c) return;
        auto line = c->ReadLine(1 << 20);
        if (!line) continue;
        auto req = ksp::DecodeRequest(*line);
        ksp::Response resp;
        resp.Version = ksp::DaemonVersion;
        if (!req) {
          resp.Error = "invalid request";
        } else if (req->Op == "list") {
          ksp::KeyObject k;
          k.ID = ksp::EncodeKeyName("ring", "1");
          k.Label = "one";
          k.CertDER = crypto::CertDER(cert.get());
          k.KeyType = "RSA";
          k.KeySizeBits = 2048;
          resp.Keys = {k};
        } else if (req->Op == "sign") {
          // The signer takes ownership of the key it is given, so each request gets a duplicate
          // and the daemon keeps its own.
          auto signer = crypto::NewMemorySigner(crypto::PKeyPtr(EVP_PKEY_dup(key.get())));
          base::Bytes digest = req->Digest;
          // One flipped bit makes the key sign a different digest: the signature is well formed
          // but does not verify over the digest that was sent.
          if (sign == Sign::Wrong) digest[0] ^= 1;
          auto sig = signer->Sign(digest, crypto::Hash::SHA256);
          if (sig) resp.Sig = *sig;
        } else if (req->Op == "decrypt") {
          if (decrypt == Decrypt::Refuse) resp.Error = "ksp: decrypt: key refused";
          else resp.Plaintext = base::Bytes{'t'};
        }
        (void)c->Write(ksp::EncodeResponse(resp));
      }
    });
  }
  // Stops the listener and then waits, so the thread has ended before the members it uses are
  // destroyed.
  ~FakeDaemon() {
    listener->Shutdown();
    served.wait();
  }

  crypto::PKeyPtr key;
  crypto::X509Ptr cert;
  std::shared_ptr<platform::PipeListener> listener;
  std::future<void> served;
};

class KspSelfTest : public ::testing::Test {
 protected:
  KspSelfTest() {
    ::chmod(runtime.path().c_str(), 0700);
    env.Set("XDG_RUNTIME_DIR", runtime.path());
    run.jsonOutput = true;
  }
  testing::TempDir runtime;
  testing::ScopedEnv env;
  CliRun run;
};

TEST_F(KspSelfTest, AVerifiedSignatureAndARefusedDecryptionFailOneKey) {
  FakeDaemon d(FakeDaemon::Sign::Good, FakeDaemon::Decrypt::Refuse);
  auto st = runKspSelfTest(run, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "1 of 1 key(s) failed");
  ASSERT_EQ(run.jsonData.size(), 1u);
  const auto& checks = run.jsonData[0]["keys"][0]["checks"];
  // One check for signing and one for decryption; an RSA key never enters the derive pass.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]["result"], "ok");
  EXPECT_EQ(checks[0]["detail"], "signed OK (RSA), signature verified");
  EXPECT_EQ(checks[1]["check"], "decrypt");
  EXPECT_EQ(checks[1]["result"], "failed");
  EXPECT_EQ(run.jsonData[0]["keys"][0]["label"], "ring / one");
}

TEST_F(KspSelfTest, ASignatureTheCertificateDoesNotVerifyIsAFailure) {
  FakeDaemon d(FakeDaemon::Sign::Wrong, FakeDaemon::Decrypt::Good);
  auto st = runKspSelfTest(run, "");
  ASSERT_FALSE(st.has_value());
  // Both checks fail here, yet the key is counted once.
  EXPECT_EQ(st.error().Message(), "1 of 1 key(s) failed");
  const auto& checks = run.jsonData[0]["keys"][0]["checks"];
  EXPECT_EQ(checks[0]["result"], "failed");
  EXPECT_NE(checks[0]["detail"].get<std::string>().find("does not verify"), std::string::npos);
  EXPECT_EQ(checks[1]["detail"], "decrypt: plaintext mismatch");
}

}  // namespace
}  // namespace tolvane::cli
