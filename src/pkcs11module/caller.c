/* The host application as the module describes it to the daemon: its executable
 * and its command line, with the values of secret-bearing options masked before
 * they leave the process (a host run as `pkcs11-tool --pin 1234` must not send
 * the PIN along). */
#include <string.h>

#include "pkcs11module/module.h"

static const char *const secret_options[] = {
    "--pin", "--so-pin", "--password", "--pass", "--passphrase", "--token",
    "-p",    "-storepass", "-keypass", "-passin", "-passout",
};

static int is_secret_option(const char *a, size_t n) {
  for (size_t i = 0; i < sizeof(secret_options) / sizeof(secret_options[0]); i++) {
    if (strlen(secret_options[i]) == n && memcmp(secret_options[i], a, n) == 0) return 1;
  }
  return 0;
}

/* Appends `n` bytes of `s`, cut at the room left (size-1 bytes in all). */
static void append(char *out, size_t size, size_t *o, const char *s, size_t n) {
  if (*o + 1 >= size) return;
  size_t room = size - 1 - *o;
  if (n > room) n = room;
  memcpy(out + *o, s, n);
  *o += n;
}

size_t mask_command_line(const char *args, size_t len, char *out, size_t size) {
  size_t o = 0;
  int mask_next = 0;
  int first = 1;
  if (out == NULL || size == 0) return 0;
  size_t i = 0;
  while (i < len) {
    const char *a = args + i;
    size_t n = strnlen(a, len - i);
    i += n + 1;
    if (!first) append(out, size, &o, " ", 1);
    first = 0;
    if (mask_next) {
      mask_next = 0;
      append(out, size, &o, "***", 3);
      continue;
    }
    if (is_secret_option(a, n)) {
      mask_next = 1;
      append(out, size, &o, a, n);
      continue;
    }
    const char *eq = memchr(a, '=', n);
    if (eq != NULL && is_secret_option(a, (size_t)(eq - a))) {
      append(out, size, &o, a, (size_t)(eq - a) + 1);
      append(out, size, &o, "***", 3);
      continue;
    }
    if ((n >= 5 && memcmp(a, "pass:", 5) == 0) || (n >= 4 && memcmp(a, "env:", 4) == 0)) {
      append(out, size, &o, "***", 3);
      continue;
    }
    append(out, size, &o, a, n);
  }
  out[o] = '\0';
  return o;
}

int build_caller_suffix(const char *exe, const char *cmdline, char *out, size_t size) {
  char exe_cut[512], cmd_cut[4096];
  char exe_esc[1024], cmd_esc[8192];
  static const char head[] = ",\"callerExe\":\"";
  static const char mid[] = "\",\"callerCmdLine\":\"";
  if (out == NULL || size == 0) return -1;
  out[0] = '\0';
  size_t n = strnlen(exe, sizeof(exe_cut) - 1);
  memcpy(exe_cut, exe, n);
  exe_cut[n] = '\0';
  n = strnlen(cmdline, sizeof(cmd_cut) - 1);
  memcpy(cmd_cut, cmdline, n);
  cmd_cut[n] = '\0';
  size_t ne = json_escape(exe_cut, exe_esc, sizeof(exe_esc));
  size_t nc = json_escape(cmd_cut, cmd_esc, sizeof(cmd_esc));
  size_t total = sizeof(head) - 1 + ne + sizeof(mid) - 1 + nc + 1;
  if (total + 1 > size) return -1;
  size_t o = 0;
  memcpy(out + o, head, sizeof(head) - 1);
  o += sizeof(head) - 1;
  memcpy(out + o, exe_esc, ne);
  o += ne;
  memcpy(out + o, mid, sizeof(mid) - 1);
  o += sizeof(mid) - 1;
  memcpy(out + o, cmd_esc, nc);
  o += nc;
  out[o++] = '"';
  out[o] = '\0';
  return 0;
}
