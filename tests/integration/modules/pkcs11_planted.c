/* A library for tests whose constructor leaves a mark (the file named by
   PKCS11_PLANTED_MARK): loading it at all runs code. */
#include <stdio.h>
#include <stdlib.h>

#include <p11-kit/pkcs11.h>

__attribute__((constructor)) static void planted(void) {
  const char *mark = getenv("PKCS11_PLANTED_MARK");
  if (mark == NULL) return;
  FILE *f = fopen(mark, "w");
  if (f != NULL) {
    fputs("ran\n", f);
    fclose(f);
  }
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  (void)list;
  return CKR_GENERAL_ERROR;
}
