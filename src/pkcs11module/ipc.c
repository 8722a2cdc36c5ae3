/* The module's pipe client: the per-user pipe name, a connection whose server is
 * checked before anything is written, the daemon started from the module's own
 * installation when none answers, and one request line and reply line per call.
 *
 * Connections are kept open between calls in a small pool, one call on a
 * connection at a time. The daemon knows the process behind a connection from
 * the kernel's record taken when it connected, so a forked child never writes on
 * its parent's connections: it drops them (unsent) and connects anew. */
#include <dlfcn.h>
#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pkcs11module/module.h"

extern char **environ;

const char *tl_daemon_bin_override = NULL;

/* An address inside the module, to find the module's own file by. */
static const char module_anchor = 0;

/* The daemon gives a connection 60 seconds; wait a little longer for its reply. */
#define TL_REPLY_WAIT_SECONDS 75
#define TL_BUSY_WAIT_MS 5000
#define TL_START_TRIES 50
#define TL_START_PAUSE_MS 100
/* How long a call waiting alone watches for its reply before it sleeps. */
#define TL_REPLY_SPIN_NS 150000L

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The configuration folder the program reads, as it finds it: TOLVANE_HOME
 * (without surrounding blanks), else "tolvane" in $XDG_CONFIG_HOME (absolute
 * only), else in $HOME/.config, else in the user's home from the password file. */
static int config_folder(char *out, size_t size) {
  const char *home = getenv("TOLVANE_HOME");
  if (home != NULL) {
    while (*home == ' ' || *home == '\t' || *home == '\n' || *home == '\r' || *home == '\v' || *home == '\f') home++;
    size_t n = strlen(home);
    while (n > 0 && strchr(" \t\n\r\v\f", home[n - 1]) != NULL) n--;
    if (n > 0) return snprintf(out, size, "%.*s", (int)n, home) < (int)size ? 0 : -1;
  }
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != NULL && xdg[0] != '\0') {
    if (xdg[0] != '/') return -1;
    return snprintf(out, size, "%s/tolvane", xdg) < (int)size ? 0 : -1;
  }
  const char *h = getenv("HOME");
  if (h == NULL || h[0] == '\0') {
    struct passwd pw, *res = NULL;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &res) != 0 || res == NULL || res->pw_dir == NULL) return -1;
    return snprintf(out, size, "%s/.config/tolvane", res->pw_dir) < (int)size ? 0 : -1;
  }
  return snprintf(out, size, "%s/.config/tolvane", h) < (int)size ? 0 : -1;
}

void tl_pkcs11_home_pipe_suffix(char *buf, size_t size) {
  if (buf == NULL || size == 0) return;
  buf[0] = '\0';
  /* The folder resolved to its real path: two spellings of one folder (a
   * trailing slash, a symbolic link) are one daemon, two folders never. */
  char folder[PATH_MAX], real[PATH_MAX];
  if (config_folder(folder, sizeof(folder)) != 0) snprintf(folder, sizeof(folder), "%s", ".");
  const char *name = realpath(folder, real) != NULL ? real : folder;
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  char text[24];
  snprintf(text, sizeof(text), "-%016llx", (unsigned long long)h);
  snprintf(buf, size, "%s", text);
}

/* The per-user folder of the pipes; the daemon creates it with mode 0700. */
static void pipe_dir(char *out, size_t size) {
  const char *rt = getenv("XDG_RUNTIME_DIR");
  if (rt != NULL && rt[0] != '\0') {
    snprintf(out, size, "%s/tolvane", rt);
  } else {
    snprintf(out, size, "/tmp/tolvane-%lu", (unsigned long)geteuid());
  }
}

void resolve_sock_path(char *out, size_t size) {
  char dir[256], suffix[32];
  pipe_dir(dir, sizeof(dir));
  tl_pkcs11_home_pipe_suffix(suffix, sizeof(suffix));
  /* The pipe name "\\.\pipe\tolvane-pkcs11-<SID><suffix>" is the socket's file name. */
  if (snprintf(out, size, "%s/tolvane-pkcs11-S-1-22-1-%lu%s", dir, (unsigned long)geteuid(), suffix) >= (int)size) {
    out[0] = '\0';
  }
}

static int is_program(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

void path_program(const char *name, char *out, size_t size) {
  out[0] = '\0';
  const char *p = getenv("PATH");
  if (p == NULL) return;
  while (*p != '\0') {
    const char *end = strchr(p, ':');
    size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    /* Only absolute folders: an empty or relative entry would make the working
     * folder of whatever host loaded the module decide what runs. */
    if (n > 0 && p[0] == '/' && n < PATH_MAX) {
      char path[PATH_MAX + 64];
      snprintf(path, sizeof(path), "%.*s/%s", (int)n, p, name);
      char real[PATH_MAX];
      if (is_program(path) && realpath(path, real) != NULL && strlen(real) < size) {
        snprintf(out, size, "%s", real);
        return;
      }
    }
    if (end == NULL) break;
    p = end + 1;
  }
}

void resolve_daemon_bin(char *out, size_t size) {
  out[0] = '\0';
  if (tl_daemon_bin_override != NULL) {
    snprintf(out, size, "%s", tl_daemon_bin_override);
    return;
  }
  Dl_info info;
  char self[PATH_MAX];
  char *slash = NULL;
  if (dladdr(&module_anchor, &info) != 0 && info.dli_fname != NULL && realpath(info.dli_fname, self) != NULL) {
    slash = strrchr(self, '/');
  }
  if (slash != NULL) {
    *slash = '\0';
    /* The program of the module's own installation first: beside the module,
     * or above its lib folder. */
    static const char *const candidates[] = {"%s/tolvane", "%s/../tolvane", "%s/../bin/tolvane"};
    for (size_t i = 0; i < sizeof(candidates) / sizeof(candidates[0]); i++) {
      char path[PATH_MAX + 16];
      snprintf(path, sizeof(path), candidates[i], self);
      char real[PATH_MAX];
      if (is_program(path) && realpath(path, real) != NULL && strlen(real) < size) {
        snprintf(out, size, "%s", real);
        return;
      }
    }
  }
  path_program("tolvane", out, size);
}

void resolve_caller_info(char *out, size_t size) {
  char exe[512] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  exe[n > 0 ? n : 0] = '\0';

  char cmd[4096] = "";
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    /* More than the 4,095 bytes sent, so an option near the cut is still seen. */
    char raw[16384];
    size_t got = 0;
    while (got < sizeof(raw)) {
      ssize_t r = read(fd, raw + got, sizeof(raw) - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += (size_t)r;
    }
    close(fd);
    mask_command_line(raw, got, cmd, sizeof(cmd));
    explicit_bzero(raw, sizeof(raw));
  }
  if (build_caller_suffix(exe, cmd, out, size) != 0) out[0] = '\0';
  explicit_bzero(cmd, sizeof(cmd));
}

/* The folder is the pipe's access control: it must be ours and closed to others. */
static int pipe_dir_safe(const char *sock_path) {
  char dir[512];
  snprintf(dir, sizeof(dir), "%s", sock_path);
  char *slash = strrchr(dir, '/');
  if (slash == NULL) return 0;
  *slash = '\0';
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int ipc_connect(const char *sock_path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  size_t n = strlen(sock_path);
  if (n == 0 || n >= sizeof(addr.sun_path) || !pipe_dir_safe(sock_path)) return -1;
  memcpy(addr.sun_path, sock_path, n);

  int busy_waits = 0;
  long busy_until = 0;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = connect(fd, (const struct sockaddr *)&addr, sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      /* The kernel recorded the server's credentials when it started listening. */
      struct ucred cred;
      socklen_t len = sizeof(cred);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        close(fd);
        return -1;
      }
      int fl = fcntl(fd, F_GETFL);
      struct timeval tv = {TL_REPLY_WAIT_SECONDS, 0};
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    }
    int e = errno;
    close(fd);
    if (e != EAGAIN) return -1; /* no pipe, or a stale socket without a server */
    /* Every slot of the backlog taken: wait for room, twice at most. */
    long now = now_ms();
    if (busy_until == 0) {
      if (busy_waits == 2) return -1;
      busy_waits++;
      busy_until = now + TL_BUSY_WAIT_MS;
    } else if (now >= busy_until) {
      busy_until = 0;
      if (busy_waits == 2) return -1;
      continue;
    }
    sleep_ms(10);
  }
}

/* Starts the daemon in a session of its own, every descriptor of the host but
 * 0-2 closed and those on /dev/null. The intermediate child is reaped here, so
 * the host keeps no zombie. 0 when the program was executed. */
static int start_daemon(const char *daemon_bin) {
  if (daemon_bin[0] != '/') return -1;
  char *const argv[] = {(char *)daemon_bin, "pkcs11", "daemon", "--idle", "5m", NULL};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t mid = fork();
  if (mid < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (mid == 0) {
    /* Only async-signal-safe calls until exec: the host may have threads. */
    close(report[0]);
    setsid();
    pid_t daemon = fork();
    if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    static const int sigs[] = {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP};
    for (size_t i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) sigaction(sigs[i], &dfl, NULL);
    if (report[1] != 3 && dup3(report[1], 3, O_CLOEXEC) < 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    close_range(4, ~0U, 0);
    execve(daemon_bin, argv, environ);
    int e = errno;
    ssize_t w = write(3, &e, sizeof(e));
    (void)w;
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(mid, &status, 0);
  } while (w < 0 && errno == EINTR);
  int exec_err = 0;
  ssize_t r;
  do {
    r = read(report[0], &exec_err, sizeof(exec_err));
  } while (r < 0 && errno == EINTR);
  close(report[0]);
  /* A host that reaps every child itself (or ignores SIGCHLD) leaves no status. */
  if (w == mid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return -1;
  return r == (ssize_t)sizeof(exec_err) ? -1 : 0;
}

static int ipc_connect_or_start(const struct tl_config *cfg) {
  int fd = ipc_connect(cfg->sock_path);
  if (fd >= 0) return fd;
  /* Without a program to start there is nothing to wait for. */
  if (cfg->daemon_bin[0] == '\0' || start_daemon(cfg->daemon_bin) != 0) return -1;
  for (int i = 0; i < TL_START_TRIES; i++) {
    sleep_ms(TL_START_PAUSE_MS);
    fd = ipc_connect(cfg->sock_path);
    if (fd >= 0) return fd;
  }
  return -1;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Writes the line and its line feed in one piece. */
static int send_line(int fd, const char *line) {
  size_t n = strlen(line);
  char *buf = malloc(n + 1);
  if (buf == NULL) return -1;
  memcpy(buf, line, n);
  buf[n] = '\n';
  int rc = write_all(fd, buf, n + 1);
  explicit_bzero(buf, n + 1);
  free(buf);
  return rc;
}

/* ---- The pool of open connections ---- */

#define TL_POOL_MAX 32

static pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER; /* everything below */
static int g_pool[TL_POOL_MAX];
static int g_pool_n;
static pid_t g_pool_pid;            /* the process the pooled connections are of */
static char g_pool_path[512];       /* the socket they lead to */
static unsigned long g_daemon_gen = 1;
static pid_t g_daemon_pid;          /* the server of the last new connection */
static pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

/* Callers hold g_pool_mu. The descriptors are closed, nothing is written: in a
 * child they are its parent's connections too. */
static void pool_drop_locked(void) {
  for (int i = 0; i < g_pool_n; i++) close(g_pool[i]);
  g_pool_n = 0;
}

static void atfork_prepare(void) { pthread_mutex_lock(&g_pool_mu); }
static void atfork_parent(void) { pthread_mutex_unlock(&g_pool_mu); }
static void atfork_child(void) {
  pool_drop_locked();
  g_pool_pid = getpid();
  /* What the parent's daemon accepted was the parent's: the child asks anew. */
  g_daemon_gen++;
  pthread_mutex_unlock(&g_pool_mu);
}
static void register_atfork(void) { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); }

/* A pooled connection to `path`, or -1 when none is free. */
static int pool_take(const char *path) {
  pthread_once(&g_atfork_once, register_atfork);
  pthread_mutex_lock(&g_pool_mu);
  pid_t me = getpid();
  if (g_pool_pid != me || strcmp(g_pool_path, path) != 0) {
    /* A child made without the fork handlers, or another pipe: start afresh. */
    pool_drop_locked();
    g_daemon_gen++;
    g_pool_pid = me;
    snprintf(g_pool_path, sizeof(g_pool_path), "%s", path);
  }
  int fd = g_pool_n > 0 ? g_pool[--g_pool_n] : -1;
  pthread_mutex_unlock(&g_pool_mu);
  return fd;
}

static void pool_put(const char *path, int fd) {
  pthread_mutex_lock(&g_pool_mu);
  if (g_pool_pid == getpid() && strcmp(g_pool_path, path) == 0 && g_pool_n < TL_POOL_MAX) {
    g_pool[g_pool_n++] = fd;
    fd = -1;
  }
  pthread_mutex_unlock(&g_pool_mu);
  if (fd >= 0) close(fd);
}

/* A connection the daemon has closed (it ended, or dropped an idle one): the
 * daemon behind the pipe may be another one from now on. */
static void note_daemon_gone(void) {
  pthread_mutex_lock(&g_pool_mu);
  g_daemon_gen++;
  pthread_mutex_unlock(&g_pool_mu);
}

/* A new connection's server: another process than the last one is another daemon. */
static void note_server(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.pid = 0;
  pthread_mutex_lock(&g_pool_mu);
  if (cred.pid == 0 || cred.pid != g_daemon_pid) g_daemon_gen++;
  g_daemon_pid = cred.pid;
  pthread_mutex_unlock(&g_pool_mu);
}

unsigned long ipc_daemon_generation(void) {
  pthread_mutex_lock(&g_pool_mu);
  unsigned long g = g_daemon_gen;
  pthread_mutex_unlock(&g_pool_mu);
  return g;
}

void ipc_reset(void) {
  pthread_mutex_lock(&g_pool_mu);
  pool_drop_locked();
  g_daemon_gen++;
  pthread_mutex_unlock(&g_pool_mu);
}

/* Whether a pooled connection is still open at the daemon's end: nothing may be
 * waiting on it (a reply is read whole), so anything readable is its end. */
static int still_open(int fd) {
  char c;
  ssize_t r;
  do {
    r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/* The reply line on `fd` (malloc'd, terminated, with its line feed), or NULL;
 * *got tells whether any byte of it came, *whole whether it ended in a line feed
 * and nothing followed it. */
static char *read_reply(int fd, size_t *len, int *got, int *whole) {
  *got = 0;
  *whole = 0;
  size_t cap = 4096, n = 0;
  char *buf = malloc(cap);
  if (buf == NULL) return NULL;
  for (;;) {
    if (n + 1 >= cap) {
      if (cap > TL_MAX_REPLY) {
        /* Cut data is wrong data: past the limit there is no reply. */
        explicit_bzero(buf, n);
        free(buf);
        return NULL;
      }
      size_t ncap = cap * 2 > TL_MAX_REPLY + 2 ? TL_MAX_REPLY + 2 : cap * 2;
      char *nb = malloc(ncap);
      if (nb == NULL) {
        explicit_bzero(buf, n);
        free(buf);
        return NULL;
      }
      memcpy(nb, buf, n);
      explicit_bzero(buf, n);
      free(buf);
      buf = nb;
      cap = ncap;
    }
    ssize_t r = recv(fd, buf + n, cap - 1 - n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && n == 0) {
      /* Timed out or failed before anything came. */
      free(buf);
      return NULL;
    }
    if (r <= 0) break; /* the daemon closed: the data simply ends */
    *got = 1;
    size_t old = n;
    n += (size_t)r;
    char *nl = memchr(buf + old, '\n', (size_t)r);
    if (nl != NULL) {
      *whole = nl == buf + n - 1;
      break;
    }
  }
  buf[n] = '\0';
  if (len != NULL) *len = n;
  return buf;
}

/* Calls of this process waiting for their reply. */
static int g_waiting;

static long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000000000L + ts.tv_nsec;
}

/* A call waiting alone watches its connection for a moment first: a signature
 * comes back within tens of microseconds, and being woken for it costs about as
 * much again (pkcs11_sign_bench: a C_SignInit and C_Sign take a median of 88 us
 * with it, 180 us without). With other calls waiting the processor is theirs. */
static void await_reply(int fd) {
  if (__atomic_load_n(&g_waiting, __ATOMIC_RELAXED) != 1) return;
  const long until = now_ns() + TL_REPLY_SPIN_NS;
  /* poll, not a peeking recv: that would take the connection's pending error
   * (a reset) which tells the read that the line never reached the daemon. */
  struct pollfd p = {fd, POLLIN, 0};
  do {
    int r = poll(&p, 1, 0);
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  } while (now_ns() < until && __atomic_load_n(&g_waiting, __ATOMIC_RELAXED) == 1);
}

static char *call_on(const struct tl_config *cfg, const char *line, size_t *len, int may_start) {
  if (cfg == NULL || cfg->sock_path[0] == '\0') return NULL;
  for (int attempt = 0; attempt < 2; attempt++) {
    /* The second try is on a new connection: every kept one may be stale. */
    int fd = attempt == 0 ? pool_take(cfg->sock_path) : -1;
    int reused = fd >= 0;
    if (reused && !still_open(fd)) {
      close(fd);
      note_daemon_gone();
      fd = -1;
      reused = 0;
    }
    if (fd < 0) {
      fd = may_start ? ipc_connect_or_start(cfg) : ipc_connect(cfg->sock_path);
      if (fd < 0) return NULL;
      note_server(fd);
    }
    int got = 0, whole = 0;
    char *reply = NULL;
    if (send_line(fd, line) == 0) {
      __atomic_add_fetch(&g_waiting, 1, __ATOMIC_RELAXED);
      await_reply(fd);
      reply = read_reply(fd, len, &got, &whole);
      __atomic_sub_fetch(&g_waiting, 1, __ATOMIC_RELAXED);
    }
    if (reply != NULL && whole) {
      /* A daemon that stops listening serves no further line on it. */
      const char *sd = json_find(reply, "shutdown");
      if (sd != NULL && strncmp(sd, "true", 4) == 0) {
        close(fd);
        note_daemon_gone();
      } else {
        pool_put(cfg->sock_path, fd);
      }
      return reply;
    }
    close(fd);
    if (reply != NULL || got || !reused) return reply;
    /* A kept connection the daemon closed before this line reached it (it
     * dropped it as idle, or ended): once more on a new one. */
    note_daemon_gone();
  }
  return NULL;
}

char *ipc_call(const struct tl_config *cfg, const char *line, size_t *len) { return call_on(cfg, line, len, 1); }

char *with_caller_info(const struct tl_config *cfg, const char *line) {
  size_t n = strlen(line);
  size_t s = cfg == NULL ? 0 : strlen(cfg->caller_suffix);
  char *out = malloc(n + s + 1);
  if (out == NULL) return NULL;
  if (s == 0 || n == 0 || line[n - 1] != '}') {
    memcpy(out, line, n + 1);
    return out;
  }
  memcpy(out, line, n - 1);
  memcpy(out + n - 1, cfg->caller_suffix, s);
  out[n - 1 + s] = '}';
  out[n + s] = '\0';
  return out;
}

void trace_local(const struct tl_config *cfg, const char *line) {
  size_t n = 0;
  char *reply = call_on(cfg, line, &n, 0);
  if (reply != NULL) {
    explicit_bzero(reply, n);
    free(reply);
  }
}
