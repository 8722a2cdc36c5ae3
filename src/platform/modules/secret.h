// The desktop's secret store, in libtolvane-secret.so (over libsecret): items
// found by their "target" attribute.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform::secret {

// The secret of the item for `target`; none when there is no item.
base::Result<std::optional<std::string>> Lookup(const std::string& target);

// Stores `secret` as the item for `target`, with `account` beside it and
// `label` as what the store shows.
base::Status Store(const std::string& target, const std::string& account, const std::string& label,
                   std::string_view secret);

// Removes the item for `target`; no item is success.
base::Status Clear(const std::string& target);

}  // namespace tolvane::platform::secret
