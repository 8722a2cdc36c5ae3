// tolvane: the code-signing client.
#include <openssl/crypto.h>

#include "cli/core/cli.h"
#include "crypto/ossl.h"

int main(int argc, char** argv) {
  // The process ends right after its one run: OpenSSL's freeing of all its
  // tables at exit would only cost time (a signing run spends more on it than
  // on its signature).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tolvane::crypto::PreferHashDRBG();
  return tolvane::cli::Main(argc, argv);
}
