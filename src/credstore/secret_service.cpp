// The credential store on Linux: items of the Secret Service (the desktop keyring
// daemon over D-Bus), one per account, found by their target attribute.

#include <libsecret/secret.h>

#include <chrono>

#include "base/format.h"
#include "base/timeutil.h"
#include "credstore/credstore.h"
#include "trace/trace.h"

namespace tolvane::credstore {

namespace {

// Items carry the target ("tolvane:" + account) and the account; lookups use the
// target alone, like a generic credential's target name.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.tolvane.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string target(std::string_view account) { return "tolvane:" + std::string(account); }

struct Attributes {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  Attributes() = default;
  void Add(const char* key, const std::string& value) {
    g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
  }
};

base::Error fromGError(GError* err) {
  base::Error e(err && err->message ? std::string(err->message) : std::string("secret service failure"));
  if (err) g_error_free(err);
  return e;
}

base::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
}

class SecretService : public Store {
 public:
  base::Status Delete(std::string_view account) override {
    auto start = std::chrono::steady_clock::now();
    Attributes attrs;
    attrs.Add("target", target(account));
    GError* gerr = nullptr;
    // FALSE without an error: there was no entry, which is success.
    secret_password_clearv_sync(schema(), attrs.table, nullptr, &gerr);
    std::optional<base::Error> err;
    if (gerr) err = fromGError(gerr);
    trace::Log("keyring", "credstore:delete", trace::Args("account", std::string(account)), nullptr, since(start),
               err);
    if (err) return base::Fail(*err);
    return {};
  }

  base::Result<GetResult> Get(std::string_view account) override {
    auto start = std::chrono::steady_clock::now();
    Attributes attrs;
    attrs.Add("target", target(account));
    GError* gerr = nullptr;
    SecretValue* v = secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, &gerr);
    GetResult out;
    std::optional<base::Error> err;
    if (gerr) {
      err = fromGError(gerr);
    } else if (v) {
      gsize n = 0;
      const gchar* p = secret_value_get(v, &n);
      out.Secret.assign(p, n);
      out.Found = true;
    }
    if (v) secret_value_unref(v);
    trace::Log("keyring", "credstore:get", trace::Args("account", std::string(account)),
               trace::Args("found", out.Found), since(start), err);
    if (err) return base::Fail(*err);
    return out;
  }

  std::string Name() const override { return "Secret Service"; }

  base::Status Set(std::string_view account, std::string_view secret) override {
    auto start = std::chrono::steady_clock::now();
    std::optional<base::Error> err;
    if (secret.size() > kMaxSecretBytes) {
      err = base::Error(std::string(kErrTooBig));
    } else {
      Attributes attrs;
      attrs.Add("target", target(account));
      attrs.Add("account", std::string(account));
      SecretValue* v = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      GError* gerr = nullptr;
      gboolean ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                       target(account).c_str(), v, nullptr, &gerr);
      secret_value_unref(v);
      if (gerr) {
        err = fromGError(gerr);
      } else if (!ok) {
        err = base::Error("secret service refused the item");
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
