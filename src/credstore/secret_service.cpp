// The credential store on Linux: items of the Secret Service (the desktop keyring
// daemon over D-Bus), one per account, found by their target attribute.

#include <chrono>

#include "base/format.h"
#include "base/timeutil.h"
#include "credstore/credstore.h"
#include "platform/modules/secret.h"
#include "trace/trace.h"

namespace tolvane::credstore {

namespace {

std::string target(std::string_view account) { return "tolvane:" + std::string(account); }

// The steady clock only moves forward, so a change of the system time during a keyring call cannot
// make the logged duration negative.
base::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

class SecretService : public Store {
 public:
  base::Status Delete(std::string_view account) override {
    auto start = std::chrono::steady_clock::now();
    // The error is held here instead of being returned at once, so that failed deletions reach the
    // trace too, with their duration.
    std::optional<base::Error> err;
    if (auto st = platform::secret::Clear(target(account)); !st) err = st.error();
    trace::Log("keyring", "credstore:delete", trace::Args("account", std::string(account)), nullptr, since(start),
               err);
    if (err) return base::Fail(*err);
    return {};
  }

  // A missing item is not an error. Lookup yields a result around an optional: a failed result
  // becomes err, an empty optional leaves Found false and the call succeeds.
  base::Result<GetResult> Get(std::string_view account) override {
    auto start = std::chrono::steady_clock::now();
    GetResult out;
    std::optional<base::Error> err;
    auto v = platform::secret::Lookup(target(account));
    if (!v) {
      err = v.error();
    } else if (*v) {
      // The first star opens the result and the second the optional; both were tested above.
      out.Secret = std::move(**v);
      out.Found = true;
    }
    // Only the account and the found flag are logged; out.Secret must stay out of the trace.
    trace::Log("keyring", "credstore:get", trace::Args("account", std::string(account)),
               trace::Args("found", out.Found), since(start), err);
    if (err) return base::Fail(*err);
    return out;
  }

  std::string Name() const override { return "Secret Service"; }

  base::Status Set(std::string_view account, std::string_view secret) override {
    auto start = std::chrono::steady_clock::now();
    std::optional<base::Error> err;
    // Checked before the keyring is called, so an oversized secret is never handed over; exactly
    // kMaxSecretBytes still passes. The refusal is traced like any other failure.
    if (secret.size() > kMaxSecretBytes) {
      err = base::Error(std::string(kErrTooBig));
    } else {
      if (auto st = platform::secret::Store(target(account), std::string(account), target(account), secret); !st) {
        err = st.error();
      }
    }
    trace::Log("keyring", "credstore:set", trace::Args("account", std::string(account)), nullptr, since(start), err);
    if (err) return base::Fail(*err);
    return {};
  }
};

}  // namespace

StoreRef NewSecretService() { return std::make_shared<SecretService>(); }

}  // namespace tolvane::credstore
