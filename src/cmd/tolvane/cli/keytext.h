// The key a text names in a keyring's listing, and why a key file that is
// there cannot be used: the lookup that the key commands and the pick-lists
// share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "keyring/keyring.h"

namespace tolvane::cli {

// The object a key text names among `objects`: a label first (more than one key
// with that label is a USAGE error listing their IDs), then an ID, then a
// fingerprint (refused the same way when several keys have it); null when none
// matches.
base::Result<const keyring::CryptokiObject*> resolveKeyText(const std::vector<keyring::CryptokiObject>& objects,
                                                            const std::string& key, const std::string& keyringName);
// Why the key `key` names is missing from the keyring when its file is there
// but cannot be used (unreadable, not opened, its halves not one key): an
// error naming the file; none otherwise.
std::optional<base::Error> unusableKeyFile(keyring::Provider& p, const std::string& key);
// The objects `key` names by label or ID, read alone where the keyring tells
// them by name (a file keyring reads only their files), those `usable` keeps;
// none when it cannot tell or none is so named: then a listing decides, as
// resolveKeyText over it finds the same key.
std::vector<keyring::CryptokiObject> objectsNamedBy(keyring::Provider& p, const std::string& key,
                                                    const std::function<bool(const keyring::CryptokiObject&)>& usable);

}  // namespace tolvane::cli
