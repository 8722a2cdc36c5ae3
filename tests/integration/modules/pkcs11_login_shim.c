/* A PKCS#11 module for tests: forwards every call to the module named by
   PKCS11_SHIM_TARGET, appends one line per C_Login to PKCS11_SHIM_LOG ("login
   <user type> <pin> <rv>"), and ORs the number in the file PKCS11_SHIM_FLAGS
   (when it exists) into every token's flags. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST *target;
static CK_FUNCTION_LIST shim;

static CK_RV load(void) {
  if (target != NULL) return CKR_OK;
  const char *path = getenv("PKCS11_SHIM_TARGET");
  if (path == NULL) return CKR_GENERAL_ERROR;
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) return CKR_GENERAL_ERROR;
  CK_C_GetFunctionList get;
  void *sym = dlsym(h, "C_GetFunctionList");
  memcpy(&get, &sym, sizeof get); /* POSIX lets a data pointer hold a function */
  if (get == NULL || get(&target) != CKR_OK) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

static CK_RV shim_Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  CK_RV rv = target->C_Login(s, user, pin, len);
  const char *log = getenv("PKCS11_SHIM_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "login %lu %.*s 0x%lx\n", (unsigned long)user, (int)len, (const char *)pin, (unsigned long)rv);
      fclose(f);
    }
  }
  return rv;
}

static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = target->C_GetTokenInfo(slot, info);
  const char *flags = getenv("PKCS11_SHIM_FLAGS");
  if (rv == CKR_OK && flags != NULL) {
    FILE *f = fopen(flags, "r");
    if (f != NULL) {
      unsigned long extra = 0;
      if (fscanf(f, "%lu", &extra) == 1) info->flags |= extra;
      fclose(f);
    }
  }
  return rv;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  CK_RV rv = load();
  if (rv != CKR_OK) return rv;
  memcpy(&shim, target, sizeof shim);
  shim.C_Login = shim_Login;
  shim.C_GetTokenInfo = shim_GetTokenInfo;
  *list = &shim;
  return CKR_OK;
}
