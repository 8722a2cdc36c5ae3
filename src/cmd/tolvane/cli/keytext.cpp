/*
 * Turns the text a user types for a key into objects of a keyring. resolveKeyText searches a
 * listing that is already loaded, while objectsNamedBy asks a file keyring for the named objects
 * directly and gives nothing for other providers. unusableKeyFile supplies the reason when a key
 * file is present but cannot be used.
 */
#include "cmd/tolvane/cli/keytext.h"

#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "keyring/file/file.h"

namespace tolvane::cli {

using keyring::CryptokiObject;

// The pointer returned points into objects, so the vector must outlive it and stay unchanged.
// Labels win: if "01" is one key's label and another's ID, the labelled key is chosen.
base::Result<const CryptokiObject*> resolveKeyText(const std::vector<CryptokiObject>& objects, const std::string& key,
                                                   const std::string& keyringName) {
  std::vector<const CryptokiObject*> labelled;
  for (const CryptokiObject& o : objects) {
    if (o.Label == key) labelled.push_back(&o);
  }
  if (labelled.size() > 1) {
    std::vector<std::string> ids;
    for (const CryptokiObject* o : labelled) ids.push_back(o->ID);
    return withHint(codedErrorf(kCodeUsage, "%d keys in keyring %q have the label %q; name one by ID: %s",
                                static_cast<int>(labelled.size()), keyringName, key, base::JoinStrings(ids, ", ")),
                    {base::Sprintf("tolvane keys --keyring %s", keyringName)});
  }
  if (labelled.size() == 1) return labelled.front();
  for (const CryptokiObject& o : objects) {
    // The empty test keeps objects without an ID from matching an empty text. The first match is
    // taken, with no check for duplicates.
    if (!o.ID.empty() && o.ID == key) return &o;
  }
  // The same key may sit in several files (PEM and PKCS#12 beside each other):
  // its fingerprint then names none of them alone.
  std::vector<const CryptokiObject*> printed;
  for (const CryptokiObject& o : objects) {
    if (!o.Fingerprint.empty() && o.Fingerprint == key) printed.push_back(&o);
  }
  if (printed.size() > 1) {
    std::vector<std::string> ids;
    for (const CryptokiObject* o : printed) ids.push_back(o->ID);
    return withHint(codedErrorf(kCodeUsage, "%d keys in keyring %q have the fingerprint %q; name one by ID: %s",
                                static_cast<int>(printed.size()), keyringName, key, base::JoinStrings(ids, ", ")),
                    {base::Sprintf("tolvane keys --keyring %s", keyringName)});
  }
  if (printed.size() == 1) return printed.front();
  return static_cast<const CryptokiObject*>(nullptr);
}

std::optional<base::Error> unusableKeyFile(keyring::Provider& p, const std::string& key) {
  auto* files = keyring::Offers<keyring::file::Provider>(p);
  if (!files) return std::nullopt;
  auto problem = files->ProblemOf(key);
  if (!problem) return std::nullopt;
  // A file that was not opened gets the authentication code, other problems the general one.
  return NewCodedError(problem->Unopened ? kCodeAuth : kCodeError,
                       base::Sprintf("key %q cannot be used: %s", key, problem->Text), std::nullopt);
}

std::vector<keyring::CryptokiObject> objectsNamedBy(keyring::Provider& p, const std::string& key,
                                                    const std::function<bool(const keyring::CryptokiObject&)>& usable) {
  auto* files = keyring::Offers<keyring::file::Provider>(p);
  if (!files || key.empty()) return {};
  std::vector<keyring::CryptokiObject> out = files->ObjectsNamed(key);
  // An empty usable function keeps all objects.
  std::erase_if(out, [&](const keyring::CryptokiObject& o) { return usable && !usable(o); });
  return out;
}

}  // namespace tolvane::cli
