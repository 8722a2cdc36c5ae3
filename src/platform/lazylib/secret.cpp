// libsecret and the GLib functions its callers use, loaded on first call.

#include <string>

#include <libsecret/secret.h>

#include "platform/lazylib/forward.h"

namespace {

using ::tolvane::platform::lazylib::Library;
using ::tolvane::platform::lazylib::lookup;
constexpr auto kSecret = Library::Secret;
constexpr auto kGLib = Library::GLib;

// Reports a missing libsecret through the caller's GError, as the library
// reports its own failures. Without GLib there is no allocator for one, and
// g_error_free below is then a no-op, so a static error serves.
void setMissing(GError** error) {
  // A caller that passed no GError gets only the return value. One already set is kept, because
  // GLib does not allow an error to be overwritten.
  if (!error || *error) return;
  const char* text = ::tolvane::platform::lazylib::missingText(kSecret);
  static const auto quark = lookup<GQuark (*)(const gchar*)>(kGLib, "g_quark_from_static_string");
  static const auto make = lookup<GError* (*)(GQuark, gint, const gchar*)>(kGLib, "g_error_new_literal");
  // Both functions are needed: the quark is the error's domain, and g_error_new_literal copies the
  // text into an error the caller frees as usual.
  if (quark && make) {
    *error = make(quark("tolvane-lazylib"), 1, text);
    return;
  }
  // Built once and shared by later callers. Its message can point at the text without a copy,
  // because what missingText returns lives as long as the process.
  static GError fallback = {1, 1, const_cast<gchar*>(text)};
  *error = &fallback;
}

}  // namespace

#ifdef g_str_equal
#undef g_str_equal
#endif
#ifdef g_strdup
#undef g_strdup
#endif

extern "C" {

// With GLib missing, the creating functions return null and the freeing ones do nothing, as there
// is nothing to free. The definitions have GLib's own signatures, so callers can also pass them by
// address, for example g_str_hash and g_free to g_hash_table_new_full.
TOLVANE_LAZY_VOID(kGLib, g_error_free, (GError * e), (e))
TOLVANE_LAZY_VOID(kGLib, g_free, (gpointer p), (p))
TOLVANE_LAZY(kGLib, gchar*, g_strdup, (const gchar* s), (s), nullptr)
TOLVANE_LAZY(kGLib, guint, g_str_hash, (gconstpointer v), (v), 0)
TOLVANE_LAZY(kGLib, gboolean, g_str_equal, (gconstpointer a, gconstpointer b), (a, b), FALSE)
TOLVANE_LAZY(kGLib, GHashTable*, g_hash_table_new_full,
             (GHashFunc hash, GEqualFunc equal, GDestroyNotify keyDestroy, GDestroyNotify valueDestroy),
             (hash, equal, keyDestroy, valueDestroy), nullptr)
TOLVANE_LAZY(kGLib, gboolean, g_hash_table_insert, (GHashTable * t, gpointer k, gpointer v), (t, k, v), FALSE)
TOLVANE_LAZY_VOID(kGLib, g_hash_table_unref, (GHashTable * t), (t))

TOLVANE_LAZY(kSecret, SecretValue*, secret_value_new, (const gchar* secret, gssize length, const gchar* contentType),
             (secret, length, contentType), nullptr)
TOLVANE_LAZY(kSecret, const gchar*, secret_value_get, (SecretValue * value, gsize* length), (value, length), nullptr)
TOLVANE_LAZY_VOID(kSecret, secret_value_unref, (gpointer value), (value))

gboolean secret_password_clearv_sync(const SecretSchema* schema, GHashTable* attributes, GCancellable* cancellable,
                                     GError** error) {
  // Written out rather than made with TOLVANE_LAZY, since the error must be set before returning.
  // __func__ is the symbol looked up, so the function's name must stay exactly that of libsecret.
  static const auto real =
      lookup<gboolean (*)(const SecretSchema*, GHashTable*, GCancellable*, GError**)>(kSecret, __func__);
  if (!real) {
    setMissing(error);
    return FALSE;
  }
  return real(schema, attributes, cancellable, error);
}

SecretValue* secret_password_lookupv_binary_sync(const SecretSchema* schema, GHashTable* attributes,
                                                 GCancellable* cancellable, GError** error) {
  static const auto real =
      lookup<SecretValue* (*)(const SecretSchema*, GHashTable*, GCancellable*, GError**)>(kSecret, __func__);
  if (!real) {
    // In libsecret, null without an error means that no secret matched; the error is what tells a
    // missing library from that.
    setMissing(error);
    return nullptr;
  }
  return real(schema, attributes, cancellable, error);
}

gboolean secret_password_storev_binary_sync(const SecretSchema* schema, GHashTable* attributes,
                                            const gchar* collection, const gchar* label, SecretValue* value,
                                            GCancellable* cancellable, GError** error) {
  static const auto real = lookup<gboolean (*)(const SecretSchema*, GHashTable*, const gchar*, const gchar*,
                                               SecretValue*, GCancellable*, GError**)>(kSecret, __func__);
  // Without the real function nothing is stored and the value is not touched, so the caller still
  // has its own reference to release.
  if (!real) {
    setMissing(error);
    return FALSE;
  }
  return real(schema, attributes, collection, label, value, cancellable, error);
}

}  // extern "C"
