// The transport's TLS floor against a real TLS server: `openssl s_server` speaking only
// TLS 1.1 is refused, by our minimum version and not by the library's security level
// (the server and the control clients run at level 0); a TLS 1.2 server is accepted
// with normal certificate verification.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "internal/tlsconfig/tlsconfig.h"
#include "platform/proc.h"
#include "support/status_matchers.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
namespace tlsconfig = tolvane::internal::tlsconfig;
namespace platform = tolvane::platform;
using tolvane::testing::RequireProgram;
using tolvane::testing::Run;

// The port stays 0 in the zeroed address, so the kernel picks an unused one at bind and
// getsockname reads it back. The socket is closed before returning so that the server can bind the
// number itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. Serves
// both as the probe for a started server and as the transport for handshake().
int tcpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An `openssl s_server` on 127.0.0.1, stopped when destroyed.
class TLSServer {
 public:
  // Returns once the port accepts a TCP connection, so a test can connect straight away. Failures
  // are recorded without being fatal, and the object is then still built.
  TLSServer(const std::string& openssl, const std::string& dir, const std::string& versionFlag)
      : port_(freePort()) {
    int p[2];
    // O_CLOEXEC keeps these descriptors, above all the write end, from leaking into programs that
    // are executed later.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stdinRead_ = tolvane::base::File(p[0]);
    stdinWrite_ = tolvane::base::File(p[1]);  // kept open: the server must not see EOF
    auto log = tolvane::base::File::Open(dir + "/server" + versionFlag + ".log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_THAT(log, ::tolvane::testing::IsOk());
    platform::Command cmd;
    cmd.Path = openssl;
    // Level 0 is needed because current OpenSSL refuses TLS 1.1 at higher security levels. With
    // -www the server answers a GET with a status page, which is where the tests' status 200 comes
    // from.
    cmd.Args = {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), versionFlag,
                "-cipher", "DEFAULT@SECLEVEL=0", "-cert", dir + "/cert.pem", "-key", dir + "/key.pem", "-www"};
    cmd.Stdin = stdinRead_.fd();
    cmd.Stdout = log->fd();
    cmd.Stderr = log->fd();
    auto child = platform::Start(cmd);
    EXPECT_THAT(child, ::tolvane::testing::IsOk());
    if (child) child_.emplace(std::move(*child));
    // Up to 250 tries with 20 ms between them, so about five seconds before giving up. The probe
    // connection is closed without a TLS handshake.
    for (int i = 0; i < 250; i++) {
      int fd = tcpConnect(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "s_server did not start on port " << port_;
  }
  ~TLSServer() {
    // Empty when the start failed, and then there is nothing to stop. Otherwise signal 15
    // (SIGTERM) asks the server to end and Wait collects it, so that no zombie process stays
    // behind.
    if (child_) {
      (void)child_->Kill(15);
      (void)child_->Wait();
    }
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Port() const { return port_; }

 private:
  int port_;
  // Members, not locals, so that the pipe stays open for as long as the server object lives.
  tolvane::base::File stdinRead_, stdinWrite_;
  std::optional<platform::Child> child_;
};

// status stays 0 when no HTTP response arrived, as after a refused handshake; code and error then
// tell why.
struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// Must return the full byte count: curl takes any other number as a write error and ends the
// transfer. Without a callback the page would go to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One GET; `setup` adjusts the handle first.
template <typename F>
Fetch fetch(const std::string& url, F setup) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");  // straight to the local server
  // Runs after the defaults above, so a test can override any of them.
  setup(curl.get());
  Fetch f;
  f.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
  // Copies the text out of the local buffer, which is gone once this function returns.
  f.error = err;
  return f;
}

// A raw OpenSSL handshake with a level-0 context; `configure` may tighten it.
template <typename F>
bool handshake(int port, const std::string& caFile, F configure) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT@SECLEVEL=0");
  // Set explicitly so that a stricter system-wide OpenSSL default does not refuse TLS 1.1 before
  // configure has had its say.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_1_VERSION);
  SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Comes after the permissive settings, so what it sets wins, and before SSL_new, because an SSL
  // object takes its settings from the context when it is created.
  configure(ctx.get());
  int fd = tcpConnect(port);
  // A failed TCP connection also gives false, as does a certificate that does not verify. A false
  // result therefore means a refused version only beside a control call that returns true.
  if (fd < 0) return false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_set_fd does not take over the descriptor; SSL_free leaves it open, hence the close below.
  SSL_set_fd(ssl.get(), fd);
  // Only 1 means a completed handshake; failures are 0 or negative, and a negative value would
  // count as true in a plain test.
  bool ok = SSL_connect(ssl.get()) == 1;
  ::close(fd);
  return ok;
}

class TLSFloor : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = RequireProgram("openssl", "openssl");
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the clients' CA. The IP entry in subjectAltName is what lets curl match the address in the
    // URL, and -nodes leaves the key unencrypted so that s_server can start without a passphrase.
    auto r = tolvane::testing::Run({openssl_, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp_.File("key.pem"), "-out",
                  tmp_.File("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"});
    // Fatal, so googletest skips the test body when there is no certificate.
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  std::string CA() const { return tmp_.File("cert.pem"); }

  tolvane::testing::TempDir tmp_;
  std::string openssl_;
};

TEST_F(TLSFloor, NewTransportRefusesTLS11OnlyServer) {
  TLSServer server(openssl_, tmp_.path(), "-tls1_1");

  // The server does speak TLS 1.1 to a client that allows it.
  Fetch control = fetch(server.URL(), [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_CAINFO, CA().c_str());
    // Sets the lowest version allowed, not the only one. The cast is needed because
    // curl_easy_setopt is variadic and reads a long.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_1));
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
  });
  // Fatal on purpose: if this control cannot connect, a refusal below would prove nothing about
  // the version floor.
  ASSERT_EQ(control.code, CURLE_OK) << control.error;
  EXPECT_EQ(control.status, 200);

  // Ours, at the same security level, is refused during the handshake.
  Fetch ours = fetch(server.URL(), [&](CURL* c) {
    // Inside the lambda an ASSERT leaves only the lambda, so the request is still made. Apply
    // comes first so that the CA and the cipher list set after it hold.
    ASSERT_THAT(tlsconfig::NewTransport().Apply(c), ::tolvane::testing::IsOk());
    curl_easy_setopt(c, CURLOPT_CAINFO, CA().c_str());
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
  });
  EXPECT_EQ(ours.code, CURLE_SSL_CONNECT_ERROR) << curl_easy_strerror(ours.code) << ": " << ours.error;
  // The error code covers any failed handshake; the text narrows it to the protocol version.
  EXPECT_NE(ours.error.find("protocol version"), std::string::npos) << ours.error;

  // The same through the SSL_CTX form of the policy.
  EXPECT_TRUE(handshake(server.Port(), CA(), [](SSL_CTX*) {}));
  // Differs from the control above only in the policy call, so the refusal comes from the policy.
  EXPECT_FALSE(handshake(server.Port(), CA(), [](SSL_CTX* ctx) {
    ASSERT_THAT(tlsconfig::NewTransport().ConfigureSSLContext(ctx), ::tolvane::testing::IsOk());
  }));
}

TEST_F(TLSFloor, NewTransportTalksTLS12WithVerification) {
  TLSServer server(openssl_, tmp_.path(), "-tls1_2");
  Fetch ok = fetch(server.URL(), [&](CURL* c) {
    ASSERT_THAT(tlsconfig::NewTransport().Apply(c), ::tolvane::testing::IsOk());
    curl_easy_setopt(c, CURLOPT_CAINFO, CA().c_str());
  });
  ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
  EXPECT_EQ(ok.status, 200);

  // Certificate verification is still on: an unknown certificate is refused.
  Fetch unknown = fetch(server.URL(), [&](CURL* c) { ASSERT_THAT(tlsconfig::NewTransport().Apply(c), ::tolvane::testing::IsOk()); });
  // That request sets no CAINFO, so the self-signed certificate has no trusted issuer.
  EXPECT_EQ(unknown.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(unknown.code) << ": " << unknown.error;

  // Also shows that the policy leaves the CA file loaded by handshake() in force.
  EXPECT_TRUE(handshake(server.Port(), CA(), [](SSL_CTX* ctx) {
    ASSERT_THAT(tlsconfig::NewTransport().ConfigureSSLContext(ctx), ::tolvane::testing::IsOk());
  }));
}

}  // namespace
