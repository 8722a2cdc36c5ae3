/* pkcs11module/module.h
 *
 * The inside of libtolvane-pkcs11.so: the PKCS#11 module that hosts load. It
 * holds no keys; every call it cannot answer itself becomes one JSON request line
 * to the PKCS#11 daemon of the main program on the per-user pipe. Plain C with its
 * own JSON scanning and base64, so a host takes in no C++ runtime with it. Only
 * C_GetFunctionList, C_GetInterfaceList, C_GetInterface and
 * tl_pkcs11_home_pipe_suffix leave the library; the rest is declared here for the
 * module's own files and its tests.
 */
#ifndef TOLVANE_PKCS11MODULE_MODULE_H
#define TOLVANE_PKCS11MODULE_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TL_EXPORT __attribute__((visibility("default")))

/* ---- JSON scanning of the daemon's compact one-line replies (json.c) ---- */

/* The value after the first `"name":` anywhere in `text` (blanks skipped), or NULL. */
const char *json_find(const char *text, const char *name);
/* 0 and the de-escaped string value in `buf` (cut to size-1, terminated), or -1
 * when the key is missing or its value is not a complete string. */
int json_str(const char *text, const char *name, char *buf, size_t size);
/* A malloc'd de-escaped copy of the string value (length in *len when not NULL),
 * or NULL when missing, not a string, or out of memory. */
char *json_str_dup(const char *text, const char *name, size_t *len);
/* The number of the key as a signed / unsigned 64-bit value; 0 when missing. */
int64_t json_int(const char *text, const char *name);
uint64_t json_uint(const char *text, const char *name);
/* Up to `cap` unsigned 64-bit numbers of the key's array; 0 when missing or not an array. */
size_t json_int_array(const char *text, const char *name, uint64_t *out, size_t cap);
/* Escapes `src` for a JSON string into `dst` (always terminated, an escape never
 * cut): quote and backslash get a backslash, bytes below 0x20 become \u00xx, and
 * a byte that does not belong to valid UTF-8 becomes \ufffd. Returns the length. */
size_t json_escape(const char *src, char *dst, size_t size);

/* Standard base64 with padding; malloc'd and terminated (NULL: no memory). */
char *base64_encode(const unsigned char *in, size_t len, size_t *out_len);
/* Decodes `len` characters; characters outside the alphabet count as 0. */
unsigned char *base64_decode(const char *text, size_t len, size_t *out_len);
int b64_val(int c);

/* ---- Digests (sha2.c) ---- */

/* The CKM_SHA256 / CKM_SHA384 / CKM_SHA512 digest of the data into `out`; its
 * length, or 0 for another mechanism. */
size_t tl_digest(CK_MECHANISM_TYPE hash, const unsigned char *data, size_t len, unsigned char out[64]);

/* ---- Caller information (caller.c) ---- */

/* The arguments `args` (each terminated by a zero byte, `len` bytes in all, as
 * /proc/PID/cmdline holds them) joined by single blanks into `out`, the values
 * of secret-bearing options replaced by "***", cut to size-1 bytes. */
size_t mask_command_line(const char *args, size_t len, char *out, size_t size);
/* `,"callerExe":"…","callerCmdLine":"…"` for the executable path and the masked
 * command line (cut to 511 and 4,095 bytes before escaping); 0 on success. */
int build_caller_suffix(const char *exe, const char *cmdline, char *out, size_t size);

/* ---- Pipe client (ipc.c) ---- */

struct tl_config {
  char sock_path[512];       /* the socket of the pipe name */
  char daemon_bin[512];      /* the program to start, "" when none: the one beside
                                the module, else the first on PATH */
  char caller_suffix[16384]; /* see build_caller_suffix */
};

/* Fills the three fields anew. */
void resolve_sock_path(char *out, size_t size);
void resolve_daemon_bin(char *out, size_t size);
void resolve_caller_info(char *out, size_t size);
/* The first program `name` in an absolute folder of PATH (resolved), or "". */
void path_program(const char *name, char *out, size_t size);

/* A connected socket whose server runs as this process's user, or -1. */
int ipc_connect(const char *sock_path);
/* Sends `line` and a line feed, returns the malloc'd reply (terminated; its
 * length in *len), or NULL for no reply. Starts the daemon when none answers.
 * Uses a kept connection of this process when one is free, and keeps its own
 * after a whole reply; a kept one the daemon has closed is replaced. */
char *ipc_call(const struct tl_config *cfg, const char *line, size_t *len);
/* Grows whenever the daemon behind the pipe may have changed: a kept connection
 * found closed, or a new one served by another process than the last. */
unsigned long ipc_daemon_generation(void);
/* Closes every kept connection (C_Finalize). */
void ipc_reset(void);
/* The line with the caller suffix before its closing brace (malloc'd), or NULL. */
char *with_caller_info(const struct tl_config *cfg, const char *line);
/* One trace line, no daemon started, the reply dropped. */
void trace_local(const struct tl_config *cfg, const char *line);

/* The home suffix of the pipe name: "" or "-" and 16 hex digits. */
TL_EXPORT void tl_pkcs11_home_pipe_suffix(char *buf, size_t size);

/* The longest reply the module takes. */
#define TL_MAX_REPLY 1048575u

/* Tests: a program to start in place of the one beside the module ("" = none). */
extern const char *tl_daemon_bin_override;

/* ---- Entry points (entry.c) ---- */

TL_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
TL_EXPORT CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount);
TL_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                               CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);

/* Parameters the daemon applies; anything else is CKR_MECHANISM_PARAM_INVALID. */
CK_RV check_mechanism_params(const CK_MECHANISM *m, int decrypt);

#ifdef __cplusplus
}
#endif

#endif
