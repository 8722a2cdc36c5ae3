/* libtolvane-secret.so: the desktop's secret store over libsecret. */

#include <libsecret/secret.h>
#include <stdio.h>

#include "platform/modules/abi.h"

#define EXPORT __attribute__((visibility("default")))

/* Items carry the target and the account; lookups use the target alone. */
static const SecretSchema schema = {
    "org.tolvane.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {NULL, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, NULL, NULL, NULL, NULL, NULL, NULL, NULL};

/* The table frees its keys and values with g_free, so each is a fresh copy. Without an account the
   attribute is left out, and a search then matches on the target whatever the account. */
static GHashTable* attributes(const char* target, const char* account) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("target"), g_strdup(target));
  if (account) g_hash_table_insert(t, g_strdup("account"), g_strdup(account));
  return t;
}

/* Takes over `err` and frees it, after copying its message. Returns -1 so that callers can end
   with it. */
static int fail(GError* err, const char* fallback, char* error, size_t error_size) {
  snprintf(error, error_size, "%s", err && err->message ? err->message : fallback);
  if (err) g_error_free(err);
  return -1;
}

static int lookup(const char* target, void* user, void (*found)(void* user, const char* secret, size_t len),
                  char* error, size_t error_size) {
  GHashTable* attrs = attributes(target, NULL);
  GError* err = NULL;
  SecretValue* v = secret_password_lookupv_binary_sync(&schema, attrs, NULL, &err);
  g_hash_table_unref(attrs);
  /* The error is looked at first, because a null value alone also means that no item matched. */
  if (err) {
    if (v) secret_value_unref(v);
    return fail(err, "secret service failure", error, error_size);
  }
  if (!v) return 1;
  gsize n = 0;
  const gchar* p = secret_value_get(v, &n);
  /* `p` belongs to `v`, which is released next, so the callback must copy the bytes. */
  found(user, p, n);
  secret_value_unref(v);
  return 0;
}

static int store(const char* target, const char* account, const char* label, const char* secret, size_t len,
                 char* error, size_t error_size) {
  GHashTable* attrs = attributes(target, account);
  /* Copies `len` bytes, so the caller's buffer is not needed afterwards. */
  SecretValue* v = secret_value_new(secret, (gssize)len, "text/plain");
  GError* err = NULL;
  gboolean ok = secret_password_storev_binary_sync(&schema, attrs, SECRET_COLLECTION_DEFAULT, label, v, NULL, &err);
  /* The call has finished, so both are released before the result is looked at, on success and
     failure alike. */
  secret_value_unref(v);
  g_hash_table_unref(attrs);
  if (err) return fail(err, "secret service failure", error, error_size);
  /* A refusal may come without a GError, so it gets a text of its own. */
  if (!ok) return fail(NULL, "secret service refused the item", error, error_size);
  return 0;
}

/* FALSE without an error: there was no item, which is success. */
static int clear(const char* target, char* error, size_t error_size) {
  GHashTable* attrs = attributes(target, NULL);
  GError* err = NULL;
  secret_password_clearv_sync(&schema, attrs, NULL, &err);
  g_hash_table_unref(attrs);
  if (err) return fail(err, "secret service failure", error, error_size);
  return 0;
}

EXPORT const struct tolvane_secret_v1* tolvane_secret_module_v1(void) {
  /* The order must match the fields of tolvane_secret_v1: lookup and clear have different types,
     but a changed table layout must be followed here. Being static, it outlives the call. */
  static const struct tolvane_secret_v1 table = {lookup, store, clear};
  return &table;
}
