/*
 * Turns the C table of the secret module into calls that return Result and Status. Each call gets
 * the table first and passes on the load error, then lends its texts for the length of one call
 * and turns a failure's error buffer into the returned error.
 */
#include "platform/modules/secret.h"

#include "base/module.h"
#include "platform/modules/abi.h"

namespace tolvane::platform::secret {

namespace {

base::Result<const tolvane_secret_v1*> table() {
  return base::LoadModuleTable<tolvane_secret_v1>(base::Module::Secret);
}

// Copies exactly `len` bytes, so a secret may hold NUL bytes.
void found(void* user, const char* secret, size_t len) {
  static_cast<std::optional<std::string>*>(user)->emplace(secret, len);
}

}  // namespace

base::Result<std::optional<std::string>> Lookup(const std::string& target) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  std::optional<std::string> out;
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  // Only negative values are failures: 1 means no item, and then `found` has not run and `out` is
  // still empty.
  if ((*t)->lookup(target.c_str(), &out, found, err, sizeof err) < 0) return base::Fail(std::string(err));
  return out;
}

base::Status Store(const std::string& target, const std::string& account, const std::string& label,
                   std::string_view secret) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  if ((*t)->store(target.c_str(), account.c_str(), label.c_str(), secret.data(), secret.size(), err, sizeof err) !=
      0) {
    return base::Fail(std::string(err));
  }
  return {};
}

base::Status Clear(const std::string& target) {
  auto t = table();
  if (!t) return base::Fail(t.error());
  char err[TOLVANE_MODULE_ERROR_SIZE] = {};
  if ((*t)->clear(target.c_str(), err, sizeof err) != 0) return base::Fail(std::string(err));
  return {};
}

}  // namespace tolvane::platform::secret
