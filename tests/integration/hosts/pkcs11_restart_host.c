/* A PKCS#11 host as hosts are: it loads the module with dlopen and keeps its
 * session and key handles across the daemon's restart.
 *
 *   pkcs11_restart_host MODULE SOCKET        the first host (prints one line a step)
 *   pkcs11_restart_host MODULE SOCKET second the second host, driven over stdin
 *
 * The first host signs with the RSA key, kills the daemon, starts the second
 * host (whose session and EC key come from the daemon started anew), then uses
 * its old handles and the second host's session, and lets the second host sign
 * again. Each step prints "<step> 0x<rv>"; the test judges them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "keyring/pkcs11/cryptoki/pkcs11_3.h"

static CK_FUNCTION_LIST_PTR f;

static void load(const char *module) {
  void *lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(2);
  }
  CK_C_GetFunctionList get;
  /* dlsym hands out functions as object pointers. */
  void *sym = dlsym(lib, "C_GetFunctionList");
  memcpy(&get, &sym, sizeof(get));
  if (get == NULL || get(&f) != CKR_OK || f->C_Initialize(NULL) != CKR_OK) {
    fprintf(stderr, "cannot initialise the module\n");
    exit(2);
  }
}

static CK_RV open_session(CK_SESSION_HANDLE *s) {
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &n);
  if (rv != CKR_OK) return rv;
  if (n == 0) return CKR_SLOT_ID_INVALID;
  return f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, s);
}

static CK_RV find_key(CK_SESSION_HANDLE s, CK_KEY_TYPE type, CK_OBJECT_HANDLE *key) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  CK_RV rv = f->C_FindObjectsInit(s, tmpl, 2);
  if (rv != CKR_OK) return rv;
  CK_ULONG got = 0;
  rv = f->C_FindObjects(s, key, 1, &got);
  f->C_FindObjectsFinal(s);
  if (rv == CKR_OK && got != 1) rv = CKR_OBJECT_HANDLE_INVALID;
  return rv;
}

static CK_RV sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, CK_ULONG *len) {
  CK_MECHANISM mech = {m, NULL, 0};
  CK_RV rv = f->C_SignInit(s, &mech, key);
  if (rv != CKR_OK) return rv;
  static CK_BYTE data[] = "data to sign";
  CK_BYTE sig[1024];
  *len = sizeof(sig);
  return f->C_Sign(s, data, sizeof(data) - 1, sig, len);
}

static void step(const char *name, CK_RV rv) {
  printf("%s 0x%lx\n", name, (unsigned long)rv);
  fflush(stdout);
}

static pid_t server_pid(const char *sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock);
  pid_t pid = 0;
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  close(fd);
  return pid;
}

/* kill -9 and wait, with a generous deadline, until nothing serves the socket. */
static int kill_daemon(const char *sock) {
  pid_t pid = server_pid(sock);
  if (pid <= 0 || kill(pid, SIGKILL) != 0) return -1;
  for (int i = 0; i < 3000; i++) {
    if (server_pid(sock) != pid) return 0;
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, NULL);
  }
  return -1;
}

static int second(void) {
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG len = 0;
  CK_RV rv = open_session(&s);
  if (rv == CKR_OK) rv = find_key(s, CKK_EC, &key);
  if (rv == CKR_OK) rv = sign(s, CKM_ECDSA_SHA256, key, &len);
  printf("%lu %lu 0x%lx\n", (unsigned long)s, (unsigned long)key, (unsigned long)rv);
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof(line), stdin) != NULL) {
    rv = sign(s, CKM_ECDSA_SHA256, key, &len);
    printf("0x%lx %lu\n", (unsigned long)rv, (unsigned long)len);
    fflush(stdout);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  load(argv[1]);
  if (argc > 3 && strcmp(argv[3], "second") == 0) return second();

  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE rsa = 0;
  CK_ULONG len = 0;
  CK_RV rv = open_session(&s);
  if (rv == CKR_OK) rv = find_key(s, CKK_RSA, &rsa);
  if (rv == CKR_OK) rv = sign(s, CKM_SHA256_RSA_PKCS, rsa, &len);
  step("first-sign", rv);
  if (rv != CKR_OK) return 1;
  step("kill-daemon", kill_daemon(argv[2]) == 0 ? CKR_OK : CKR_GENERAL_ERROR);

  /* The second host, which starts the new daemon. */
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 2;
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl("/proc/self/exe", argv[0], argv[1], argv[2], "second", (char *)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  FILE *to = fdopen(in[1], "w");
  FILE *from = fdopen(out[0], "r");
  unsigned long s2 = 0, k2 = 0, rv2 = 0;
  if (fscanf(from, "%lu %lu 0x%lx", &s2, &k2, &rv2) != 3) return 2;
  step("second-sign", rv2);

  /* Old handles name nothing of the new daemon... */
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, NULL, 0};
  step("old-session-sign-init", f->C_SignInit(s, &m, rsa));
  CK_BYTE buf[8];
  CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof(buf)};
  step("old-session-get-attribute", f->C_GetAttributeValue(s, rsa, &a, 1));
  /* ...and another process's session is not this one's, whatever its number. */
  CK_MECHANISM ec = {CKM_ECDSA_SHA256, NULL, 0};
  step("foreign-session-sign-init", f->C_SignInit((CK_SESSION_HANDLE)s2, &ec, (CK_OBJECT_HANDLE)k2));
  step("foreign-session-close", f->C_CloseSession((CK_SESSION_HANDLE)s2));
  /* A new session of this host with the old key handle. */
  CK_SESSION_HANDLE s3 = 0;
  step("reopen", open_session(&s3));
  step("old-key-sign-init", f->C_SignInit(s3, &m, rsa));
  step("old-object-get-attribute", f->C_GetAttributeValue(s3, rsa, &a, 1));
  CK_OBJECT_HANDLE rsa3 = 0;
  rv = find_key(s3, CKK_RSA, &rsa3);
  if (rv == CKR_OK) rv = sign(s3, CKM_SHA256_RSA_PKCS, rsa3, &len);
  step("new-session-sign", rv);

  /* The second host's session is untouched. */
  fprintf(to, "sign\n");
  fflush(to);
  unsigned long rv3 = 0, len3 = 0;
  if (fscanf(from, " 0x%lx %lu", &rv3, &len3) != 2) return 2;
  step("second-sign-again", rv3);
  printf("second-signature-length %lu\n", len3);
  fclose(to);
  int status = 0;
  waitpid(child, &status, 0);
  f->C_Finalize(NULL);
  return 0;
}
