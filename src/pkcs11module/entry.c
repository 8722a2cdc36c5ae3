/* The PKCS#11 entry points: the two function lists and interface records, the
 * informational calls answered here, and one daemon request for every other call
 * the module supports. Native Linux ABI (64-bit CK_ULONG, natural alignment).
 *
 * Host threads may call at once. Every forwarded call has a connection of its own
 * for the time of the call (ipc.c keeps them open between calls) and its own
 * reply buffer; the module-wide state (initialisation, slot list, configuration,
 * cached signatures, signing setups) is guarded by one mutex that is never held
 * across a request. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pkcs11module/module.h"

#ifndef TOLVANE_VERSION
/* Fallback for builds that define no version. The value goes into the "init" request, and a daemon
   may answer that request by shutting down in favour of this installation's own. */
#define TOLVANE_VERSION "0.0.0"
#endif

/* These limits size fixed arrays and are also passed to json_int_array as the room available, so
   the array and the limit must change together. */
#define TL_MAX_SLOTS 64
#define TL_MAX_MECHS 64
#define TL_MAX_HANDLES 256
#define TL_CACHE_SLOTS 32

/* CKM_EDDSA's optional parameter (PKCS#11 3.0), which p11-kit's header lacks. */
typedef struct tl_eddsa_params {
  /* The layout must match what the host passes, because check_mechanism_params compares the
     parameter length with the size of this struct before reading it. */
  CK_BBOOL phFlag;
  CK_ULONG ulContextDataLen;
  CK_BYTE_PTR pContextData;
} tl_eddsa_params;

/* ---- Module-wide state ---- */

struct cfg_ref {
  /* Filled before the record is published in g_cfg and not changed afterwards, so a call that
     holds a reference reads it without the lock. */
  struct tl_config cfg;
  /* Calls that are using the record now. The pointer in g_cfg is not counted, so a current but
     idle configuration has 0 here and must not be freed for that reason alone. */
  int refs;
  /* Set under g_mu once g_cfg no longer points here. The record is freed when it is retired and
     has no users, by whichever side sees both conditions first. */
  int retired;
};

/* A signature held between a length query and its fetch: for one session, and
 * for C_Sign only with the same data. */
struct sig_entry {
  int used;
  pid_t pid; /* a forked child shares the session numbers, not the signatures */
  int final; /* from C_SignFinal */
  CK_SESSION_HANDLE session;
  /* A copy of the signed data, compared on the fetch. It stays NULL for a C_SignFinal entry, which
     is matched by session alone. */
  unsigned char *data;
  size_t dlen;
  unsigned char *sig;
  size_t slen;
  /* Taken from the growing g_stamp; the entry with the lowest value is the oldest and gives way
     when the cache is full. */
  unsigned long stamp;
};

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER; /* everything below */
static int g_initialized;
static CK_SLOT_ID g_slots[TL_MAX_SLOTS];
static CK_ULONG g_slot_count;
static struct cfg_ref *g_cfg;
static struct sig_entry g_cache[TL_CACHE_SLOTS];
static unsigned long g_stamp;

/* C_Initialize and C_Finalize run one at a time. */
static pthread_mutex_t g_init_mu = PTHREAD_MUTEX_INITIALIZER;

static pthread_once_t g_tables_once = PTHREAD_ONCE_INIT;
static CK_FUNCTION_LIST func_list;
static CK_FUNCTION_LIST_3_2 func_list_3;
static CK_INTERFACE interfaces[2];
/* An array and not a literal, because the interface record wants a pointer to non-const
   characters. Both records in interfaces share it. */
static CK_UTF8CHAR interface_name[] = "PKCS 11";

/* Borrows the current configuration, or gives NULL when there is none. Taking the pointer and
   raising the count happen under one lock; otherwise C_Finalize could free the record between the
   two. Each non-NULL result needs one cfg_put. */
static struct cfg_ref *cfg_get(void) {
  pthread_mutex_lock(&g_mu);
  struct cfg_ref *c = g_cfg;
  if (c != NULL) c->refs++;
  pthread_mutex_unlock(&g_mu);
  return c;
}

/* Call without g_mu and only after a check made under it showed the record retired and unused. The
   contents are wiped because the caller suffix holds the host's command line. */
static void cfg_free(struct cfg_ref *c) {
  explicit_bzero(c, sizeof(*c));
  free(c);
}

static void cfg_put(struct cfg_ref *c) {
  if (c == NULL) return;
  pthread_mutex_lock(&g_mu);
  /* The decision is made under the lock and the freeing is done outside it. Example: C_Finalize
     runs while one request is out, sees refs at 1 and leaves the record; this line then takes refs
     to 0, finds retired set and frees it. */
  int last = --c->refs == 0 && c->retired;
  pthread_mutex_unlock(&g_mu);
  if (last) cfg_free(c);
}

static int is_initialized(void) {
  pthread_mutex_lock(&g_mu);
  int v = g_initialized;
  pthread_mutex_unlock(&g_mu);
  return v;
}

/* Every call but C_Initialize and the list lookups needs an initialised library. */
#define TL_REQUIRE_INIT()                                   \
  do {                                                      \
    if (!is_initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  } while (0)

/* Sessions this process opened read-write (callers hold g_mu); the daemon only
 * knows that a session exists. */
#define TL_RW_SESSIONS 256
/* A ring in which 0 marks a free place. When more than 256 read-write sessions are opened, the
   oldest mark is overwritten, and that session is then reported as read-only by C_GetSessionInfo;
   nothing else depends on it. */
static CK_SESSION_HANDLE g_rw[TL_RW_SESSIONS];
static unsigned g_rw_next;

static void rw_forget(CK_SESSION_HANDLE s) {
  for (int i = 0; i < TL_RW_SESSIONS; i++) {
    if (g_rw[i] == s) g_rw[i] = 0;
  }
}

/* The test for 0 matters: free places hold 0, so a handle of 0 would otherwise be found. */
static int rw_known(CK_SESSION_HANDLE s) {
  for (int i = 0; i < TL_RW_SESSIONS; i++) {
    if (s != 0 && g_rw[i] == s) return 1;
  }
  return 0;
}

/* Takes g_mu itself, so it must not be called with the lock held, unlike the rw_ helpers above. */
static int slot_known(CK_SLOT_ID id) {
  int found = 0;
  pthread_mutex_lock(&g_mu);
  for (CK_ULONG i = 0; i < g_slot_count && !found; i++) found = g_slots[i] == id;
  pthread_mutex_unlock(&g_mu);
  return found;
}

/* Replies can carry signatures or decrypted data, so the buffer is wiped before it is freed. The
   length must be the one that came with the reply; NULL is accepted, so callers need no test of
   their own. */
static void free_reply(char *r, size_t n) {
  if (r == NULL) return;
  explicit_bzero(r, n);
  free(r);
}

/* One forwarded request: the reply, or NULL when none came. */
static char *call(const char *line, int with_caller, size_t *len) {
  struct cfg_ref *c = cfg_get();
  if (c == NULL) return NULL; /* before the first C_Initialize there is no pipe name */
  /* With caller information requested, the request is sent with the host's description added. When
     that longer line could not be made, the plain one goes out, so the operation does not fail
     over it. */
  char *full = with_caller ? with_caller_info(&c->cfg, line) : NULL;
  size_t n = 0;
  char *reply = ipc_call(&c->cfg, full != NULL ? full : line, &n);
  free(full);
  /* The reference is held over the whole request. A C_Finalize in another thread meanwhile only
     retires the configuration, and it is this call that frees it. */
  cfg_put(c);
  if (len != NULL) *len = n;
  return reply;
}

/* Sends nothing before initialisation is complete or after C_Finalize has cleared the flag.
   Callers must not hold g_mu, as both is_initialized and cfg_get take it. */
static void trace(const char *line) {
  if (!is_initialized()) return;
  struct cfg_ref *c = cfg_get();
  if (c == NULL) return;
  trace_local(&c->cfg, line);
  cfg_put(c);
}

/* The daemon writes "error" only on failure, so finding the key is the test. */
static int has_error(const char *reply) { return json_find(reply, "error") != NULL; }

/* CKR_OK, the CKR_ value a failed reply names (a session or key handle this
 * daemon never gave out, a key of the wrong type), else `fallback`. */
static CK_RV reply_rv(const char *reply, CK_RV fallback) {
  /* Success is the absence of "error" alone; a code is looked at only in a failed reply. A code of
     0 counts as none, since returning it would turn the failure into CKR_OK. */
  if (!has_error(reply)) return CKR_OK;
  uint64_t code = json_uint(reply, "code");
  return code != 0 ? (CK_RV)code : fallback;
}

/* ---- Cached signatures (callers hold g_mu) ---- */

static void entry_clear(struct sig_entry *e) {
  free(e->data);
  /* The signature is wiped before it is freed. The memset below then clears used and the pointers
     together, so the place is free again and cannot be freed twice. */
  if (e->sig != NULL) explicit_bzero(e->sig, e->slen);
  free(e->sig);
  memset(e, 0, sizeof(*e));
}

static void cache_drop_session(CK_SESSION_HANDLE s) {
  for (int i = 0; i < TL_CACHE_SLOTS; i++) {
    if (g_cache[i].used && g_cache[i].session == s) entry_clear(&g_cache[i]);
  }
}

/* Signatures of C_Sign (final 0) and of C_SignFinal (final 1) are kept apart, so dropping one kind
   leaves the other kind of the same session in place. */
static void cache_drop_kind(CK_SESSION_HANDLE s, int final) {
  for (int i = 0; i < TL_CACHE_SLOTS; i++) {
    if (g_cache[i].used && g_cache[i].session == s && g_cache[i].final == final) entry_clear(&g_cache[i]);
  }
}

static void cache_drop_all(void) {
  for (int i = 0; i < TL_CACHE_SLOTS; i++) {
    if (g_cache[i].used) entry_clear(&g_cache[i]);
  }
}

/* Returns a pointer into g_cache that is good only while g_mu stays held. An entry made by another
   process is passed over, as a child inherits the table through fork. */
static struct sig_entry *cache_find(CK_SESSION_HANDLE s, int final, const unsigned char *data, size_t dlen) {
  for (int i = 0; i < TL_CACHE_SLOTS; i++) {
    struct sig_entry *e = &g_cache[i];
    if (!e->used || e->session != s || e->final != final || e->pid != getpid()) continue;
    /* For C_SignFinal the session is enough, as the data went out in parts earlier. For C_Sign
       length and bytes must agree; with length 0 the memcmp is skipped, so a NULL pointer is not
       handed to it. */
    if (final || (e->dlen == dlen && (dlen == 0 || memcmp(e->data, data, dlen) == 0))) return e;
  }
  return NULL;
}

/* Takes ownership of `sig`. */
static void cache_put(CK_SESSION_HANDLE s, int final, const unsigned char *data, size_t dlen, unsigned char *sig,
                      size_t slen) {
  /* Dropping the session's older entry of this kind first means there is at most one per session
     and kind, so cache_find cannot meet a stale one. */
  cache_drop_kind(s, final);
  struct sig_entry *slot = NULL;
  for (int i = 0; i < TL_CACHE_SLOTS && slot == NULL; i++) {
    if (!g_cache[i].used) slot = &g_cache[i];
  }
  if (slot == NULL) {
    /* The cache is full: find the lowest stamp and reuse its place. The session that loses its
       entry gets no cached answer on its fetch, and the request goes to the daemon. */
    slot = &g_cache[0];
    for (int i = 1; i < TL_CACHE_SLOTS; i++) {
      if (g_cache[i].stamp < slot->stamp) slot = &g_cache[i];
    }
    entry_clear(slot);
  }
  unsigned char *copy = NULL;
  if (!final) {
    /* One byte is asked for when there is no data, because malloc(0) may return NULL and would
       look like lack of memory. */
    copy = malloc(dlen > 0 ? dlen : 1);
    if (copy == NULL) {
      /* The signature belongs to this function even when it cannot be stored, so it is wiped and
         freed here and the caller must not touch it again. */
      explicit_bzero(sig, slen);
      free(sig);
      return;
    }
    if (dlen > 0) memcpy(copy, data, dlen);
  }
  slot->used = 1;
  slot->pid = getpid();
  slot->final = final;
  slot->session = s;
  slot->data = copy;
  slot->dlen = dlen;
  slot->sig = sig;
  slot->slen = slen;
  slot->stamp = ++g_stamp;
}

/* Serves a fetch from the cache: CKR_OK or CKR_BUFFER_TOO_SMALL, or -1 when
 * nothing is cached for it. */
static long cache_fetch(CK_SESSION_HANDLE s, int final, const unsigned char *data, size_t dlen, CK_BYTE_PTR out,
                        CK_ULONG_PTR outLen) {
  /* CKR values are not negative and CKR_OK is 0, so -1 is free to mean "ask the daemon". Callers
     test for 0 or more before they cast back. */
  long rv = -1;
  pthread_mutex_lock(&g_mu);
  struct sig_entry *e = cache_find(s, final, data, dlen);
  if (e != NULL) {
    /* A buffer that is too small leaves the entry in place, so the host can come back with a
       larger one. With a 256-byte signature and room for 100, the caller gets 256 and
       CKR_BUFFER_TOO_SMALL. */
    if (*outLen < e->slen) {
      *outLen = e->slen;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      memcpy(out, e->sig, e->slen);
      *outLen = e->slen;
      /* A cached signature is handed out once. A second C_Sign with the same data is a new
         operation and must reach the daemon. */
      entry_clear(e);
      rv = CKR_OK;
    }
  } else {
    /* A signature of other data is not this call's. */
    cache_drop_kind(s, final);
  }
  pthread_mutex_unlock(&g_mu);
  return rv;
}

/* ---- Signing mechanisms of the sessions (callers hold g_mu) ---- */

/* What C_SignInit set up, so C_Sign knows it may hash data too long to send.
 * A session missing here only loses that. */
#define TL_SIGN_MECHS 128
struct sign_state {
  /* 0 marks a free place, which is why sign_state_of refuses to look for 0. */
  CK_SESSION_HANDLE session;
  CK_MECHANISM_TYPE mech;
};
static struct sign_state g_sign_mech[TL_SIGN_MECHS];
static unsigned g_sign_mech_next;

static void sign_mech_forget(CK_SESSION_HANDLE s) {
  for (int i = 0; i < TL_SIGN_MECHS; i++) {
    if (g_sign_mech[i].session == s) g_sign_mech[i].session = 0;
  }
}

static struct sign_state *sign_state_of(CK_SESSION_HANDLE s) {
  for (int i = 0; i < TL_SIGN_MECHS; i++) {
    if (s != 0 && g_sign_mech[i].session == s) return &g_sign_mech[i];
  }
  return NULL;
}

/* Forgetting first keeps one record per session, so the lookup cannot return an older mechanism.
   The new record takes the next place of a ring of 128: the 129th call writes place 0 again,
   whatever is there. */
static void sign_mech_set(const struct sign_state *st) {
  sign_mech_forget(st->session);
  unsigned i = g_sign_mech_next++ % TL_SIGN_MECHS;
  g_sign_mech[i] = *st;
}

/* Returns 0 and leaves the output alone when the session has no record, so callers must test the
   result before they use the mechanism. */
static int sign_mech_get(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE *m) {
  struct sign_state *st = sign_state_of(s);
  if (st == NULL) return 0;
  *m = st->mech;
  return 1;
}

/* The hash a hash-and-sign mechanism applies before the key; 0 for others. */
static CK_MECHANISM_TYPE hash_of(CK_MECHANISM_TYPE m) {
  /* SHA-1 and SHA-224 mechanisms give 0 here. Their data is sent whole by C_Sign, and is refused
     once it passes TL_MAX_LINE_DATA, however it might be hashed. */
  switch (m) {
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA256: return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA384: return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA512: return CKM_SHA512;
    default: return 0;
  }
}

/* Data a request line can carry: the daemon reads lines of at most 10 MiB, and
 * base64 makes four characters of three bytes; room is left for the rest of the
 * line and the caller information. */
#define TL_MAX_LINE_DATA ((size_t)7 * 1024 * 1024)
/* Above this, a hash-and-sign C_Sign sends the digest rather than the data. */
#define TL_HASH_HERE_FROM ((size_t)64 * 1024)

/* ---- Helpers ---- */

static void pad_copy(CK_UTF8CHAR *field, size_t width, const char *text) {
  /* These fields have a fixed width, are filled with blanks and carry no terminating zero. In a
     32-byte field "tolvane" is followed by 25 blanks; a longer text is cut at the width. */
  memset(field, ' ', width);
  size_t n = strlen(text);
  memcpy(field, text, n < width ? n : width);
}

/* A request line from a format with one base64 text in it. */
static char *line_with_b64(const char *fmt, CK_SESSION_HANDLE s, const unsigned char *data, size_t len, int *no_mem) {
  *no_mem = 0;
  /* The format must hold one %lu for the session and then one %s for the base64 text, in that
     order. NULL with no_mem at 0 means that the encoding failed; the caller picks its return code
     by this flag and frees the line. */
  size_t bl = 0;
  char *b64 = base64_encode(data, len, &bl);
  if (b64 == NULL) return NULL;
  /* The base64 length replaces the %s, and the 32 extra bytes cover the longest session number, 20
     digits, and the terminating zero. */
  size_t n = strlen(fmt) + bl + 32;
  char *line = malloc(n);
  if (line == NULL) {
    *no_mem = 1;
    free(b64);
    return NULL;
  }
  snprintf(line, n, fmt, (unsigned long)s, b64);
  free(b64);
  return line;
}

/* The decoded "signature" of a reply: CKR_OK, CKR_DEVICE_ERROR or CKR_GENERAL_ERROR. */
static CK_RV reply_bytes(const char *reply, unsigned char **out, size_t *len) {
  /* No reply at all is a device error, and a failed reply may name its own code. On CKR_OK the
     caller owns the decoded bytes; wiping and freeing them is its job. */
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) return reply_rv(reply, CKR_GENERAL_ERROR);
  size_t tl = 0;
  /* C_Decrypt reads its result through here as well, so the text under this key can be decrypted
     data. That is why it is wiped before it is freed. */
  char *text = json_str_dup(reply, "signature", &tl);
  if (text == NULL) return CKR_GENERAL_ERROR;
  *out = base64_decode(text, tl, len);
  explicit_bzero(text, tl);
  free(text);
  return *out == NULL ? CKR_DEVICE_ERROR : CKR_OK;
}

/* The MGF1 of a digest mechanism that RSA-PSS is done with; 0 for others. */
static CK_RSA_PKCS_MGF_TYPE mgf1_of(CK_MECHANISM_TYPE h) {
  switch (h) {
    case CKM_SHA_1: return CKG_MGF1_SHA1;
    case CKM_SHA224: return CKG_MGF1_SHA224;
    case CKM_SHA256: return CKG_MGF1_SHA256;
    case CKM_SHA384: return CKG_MGF1_SHA384;
    case CKM_SHA512: return CKG_MGF1_SHA512;
    default: return 0;
  }
}

/* The hash a hash-and-sign RSA-PSS mechanism names; 0 for others. */
static CK_MECHANISM_TYPE pss_hash_of(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS_PSS: return CKM_SHA_1;
    case CKM_SHA224_RSA_PKCS_PSS: return CKM_SHA224;
    case CKM_SHA256_RSA_PKCS_PSS: return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS: return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS: return CKM_SHA512;
    default: return 0;
  }
}

static int is_pss_with_params(const CK_MECHANISM *m) {
  /* Tells init_op whether the parameter can be read as PSS parameters. The exact length is tested
     as well as the pointer, because the cast that follows reads the whole struct. */
  switch (m->mechanism) {
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: return m->pParameter != NULL && m->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS);
    default: return 0;
  }
}

/* Checks a mechanism's parameters before a request is made. The request carries only the hash and
   salt length of PSS, so any other setting the daemon does not apply must be refused here;
   otherwise the host would get a result made with other settings than it asked for. */
CK_RV check_mechanism_params(const CK_MECHANISM *m, int decrypt) {
  const void *p = m->pParameter;
  CK_ULONG n = m->ulParameterLen;
  /* A mechanism of the other use is the daemon's to refuse (CKR_MECHANISM_INVALID). */
  int decrypts = m->mechanism == CKM_RSA_PKCS_OAEP || m->mechanism == CKM_RSA_PKCS;
  /* Example: a C_SignInit with OAEP returns CKR_OK at this point, goes to the daemon and is
     refused there as a mechanism, not here as a bad parameter. CKM_RSA_PKCS serves both uses and
     so goes on to the switch. */
  if ((decrypt && !decrypts) || (!decrypt && m->mechanism == CKM_RSA_PKCS_OAEP)) return CKR_OK;
  switch (m->mechanism) {
    case CKM_RSA_PKCS_OAEP: {
      /* The daemon decrypts with SHA-256 for the label hash and MGF1, no label. */
      if (p == NULL || n != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      const CK_RSA_PKCS_OAEP_PARAMS *o = p;
      if (o->hashAlg != CKM_SHA256 || o->mgf != CKG_MGF1_SHA256) return CKR_MECHANISM_PARAM_INVALID;
      /* A source of 0 is accepted beside CKZ_DATA_SPECIFIED. In both cases the label must be
         empty, which the next line checks by its length. */
      if (o->source != 0 && o->source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
      if (o->ulSourceDataLen != 0) return CKR_MECHANISM_PARAM_INVALID;
      return CKR_OK;
    }
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: {
      /* The mechanism's hash over the data, MGF1 with it; the daemon judges the
       * salt length against the key. */
      CK_MECHANISM_TYPE h = pss_hash_of(m->mechanism);
      if (p == NULL || n != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      const CK_RSA_PKCS_PSS_PARAMS *s = p;
      if (s->hashAlg != h || s->mgf != mgf1_of(h)) return CKR_MECHANISM_PARAM_INVALID;
      return CKR_OK;
    }
    case CKM_RSA_PKCS_PSS: {
      /* The data is a digest of the parameters' hash, and MGF1 uses that hash. */
      if (p == NULL || n != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      const CK_RSA_PKCS_PSS_PARAMS *s = p;
      CK_RSA_PKCS_MGF_TYPE g = mgf1_of(s->hashAlg);
      /* The test for 0 is needed: a hash that mgf1_of does not know yields 0, and parameters with
         an mgf of 0 would then match. */
      if (g == 0 || s->mgf != g) return CKR_MECHANISM_PARAM_INVALID;
      return CKR_OK;
    }
    case CKM_EDDSA: {
      if (p == NULL && n == 0) return CKR_OK;
      if (p == NULL || n != sizeof(tl_eddsa_params)) return CKR_MECHANISM_PARAM_INVALID;
      const tl_eddsa_params *e = p;
      /* Only plain EdDSA without a context passes. This means the same as sending no parameter, so
         nothing of it has to be forwarded. */
      return e->phFlag == CK_FALSE && e->ulContextDataLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
    case CKM_ML_DSA:
    case CKM_SLH_DSA: {
      if (p == NULL && n == 0) return CKR_OK;
      if (p == NULL || n != sizeof(CK_SIGN_ADDITIONAL_CONTEXT)) return CKR_MECHANISM_PARAM_INVALID;
      const CK_SIGN_ADDITIONAL_CONTEXT *c = p;
      /* As with EdDSA, only the settings that equal an absent parameter pass: the preferred
         hedging and an empty context. */
      return c->hedgeVariant == CKH_HEDGE_PREFERRED && c->ulContextLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
    case CKM_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    /* These mechanisms take no parameter. Either a NULL pointer or a length of 0 is enough, as
       hosts often fill in only one of the two. */
    case CKM_ECDSA_SHA512: return p == NULL || n == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    default:
      /* No mechanism of the token: the daemon answers CKR_MECHANISM_INVALID. */
      return CKR_OK;
  }
}

/* ---- General ---- */

static CK_RV C_Initialize_impl(CK_VOID_PTR pInitArgs) {
  (void)pInitArgs;
  /* Held to the end, over the requests too, so that a second C_Initialize waits and then finds the
     library initialised. g_mu is taken inside it for short stretches; the order is always this
     mutex first, then g_mu. */
  pthread_mutex_lock(&g_init_mu);
  if (is_initialized()) {
    pthread_mutex_unlock(&g_init_mu);
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  struct cfg_ref *c = calloc(1, sizeof(*c));
  if (c == NULL) {
    pthread_mutex_unlock(&g_init_mu);
    return CKR_HOST_MEMORY;
  }
  resolve_sock_path(c->cfg.sock_path, sizeof(c->cfg.sock_path));
  resolve_daemon_bin(c->cfg.daemon_bin, sizeof(c->cfg.daemon_bin));
  resolve_caller_info(c->cfg.caller_suffix, sizeof(c->cfg.caller_suffix));
  pthread_mutex_lock(&g_mu);
  struct cfg_ref *old = g_cfg;
  /* The new configuration must be in place before the "init" request, because call() takes it from
     g_cfg. An earlier one can still be here when a previous C_Initialize failed after this point;
     it is retired and replaced. */
  g_cfg = c;
  int free_old = 0;
  if (old != NULL) {
    old->retired = 1;
    /* With no users left nobody else will free the old record, so it is done here after unlocking.
       Otherwise the last cfg_put does it. */
    free_old = old->refs == 0;
  }
  pthread_mutex_unlock(&g_mu);
  if (free_old) cfg_free(old);

  char line[160], home[32];
  tl_pkcs11_home_pipe_suffix(home, sizeof(home));
  snprintf(line, sizeof(line), "{\"op\":\"init\",\"version\":\"%s\",\"home\":\"%s\"}", TOLVANE_VERSION, home);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) {
    pthread_mutex_unlock(&g_init_mu);
    return CKR_DEVICE_ERROR;
  }
  /* The value is compared by its first four characters, as json_find gives a pointer into the
     reply and not a separate string. */
  const char *sd = json_find(reply, "shutdown");
  if (sd != NULL && strncmp(sd, "true", 4) == 0) {
    /* A daemon of another version answered and stops listening; the next line
     * reaches (or starts) one of this module's own installation. */
    free_reply(reply, n);
    /* Waits 200 milliseconds for the old daemon to let go before the same line is sent again. The
       second answer is not tested for another shutdown; it only has to be free of an error. */
    struct timespec ts = {0, 200 * 1000000L};
    nanosleep(&ts, NULL);
    reply = call(line, 0, &n);
    if (reply == NULL) {
      pthread_mutex_unlock(&g_init_mu);
      return CKR_DEVICE_ERROR;
    }
  }
  if (has_error(reply)) {
    /* A daemon of another configuration folder, or one that could not serve. */
    free_reply(reply, n);
    pthread_mutex_unlock(&g_init_mu);
    return CKR_DEVICE_ERROR;
  }
  uint64_t ids[TL_MAX_SLOTS];
  size_t count = json_int_array(reply, "slots", ids, TL_MAX_SLOTS);
  free_reply(reply, n);
  pthread_mutex_lock(&g_mu);
  /* Slots and flag are set under one lock, so a thread that sees the library initialised also sees
     the slots. The list is not asked for again until the next C_Initialize. */
  for (size_t i = 0; i < count; i++) g_slots[i] = (CK_SLOT_ID)ids[i];
  g_slot_count = count;
  g_initialized = 1;
  pthread_mutex_unlock(&g_mu);
  pthread_mutex_unlock(&g_init_mu);
  return CKR_OK;
}

static CK_RV C_Finalize_impl(CK_VOID_PTR pReserved) {
  /* PKCS#11 reserves this argument and requires it to be NULL. */
  if (pReserved != NULL) return CKR_ARGUMENTS_BAD;
  pthread_mutex_lock(&g_init_mu);
  if (!is_initialized()) {
    pthread_mutex_unlock(&g_init_mu);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  /* Must come before the flag is cleared, since trace sends nothing once the library counts as
     finalised. */
  trace("{\"op\":\"trace\",\"fn\":\"C_Finalize\"}");
  pthread_mutex_lock(&g_mu);
  g_initialized = 0;
  /* The sessions end with the library: so do their signatures. */
  cache_drop_all();
  memset(g_sign_mech, 0, sizeof(g_sign_mech));
  memset(g_rw, 0, sizeof(g_rw));
  /* The configuration goes with them, once no call in flight still reads it
   * (a host may dlclose the module next). */
  struct cfg_ref *c = g_cfg;
  g_cfg = NULL;
  int free_now = 0;
  if (c != NULL) {
    c->retired = 1;
    free_now = c->refs == 0;
  }
  pthread_mutex_unlock(&g_mu);
  if (free_now) cfg_free(c);
  /* Runs while g_init_mu is still held, so a new C_Initialize cannot begin its first request
     during the reset. */
  ipc_reset();
  pthread_mutex_unlock(&g_init_mu);
  return CKR_OK;
}

static CK_RV C_GetInfo_impl(CK_INFO_PTR pInfo) {
  TL_REQUIRE_INIT();
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  memset(pInfo, 0, sizeof(*pInfo));
  /* This is the version of the interface the module offers first. The older function list still
     states 2.40 in its own version field. */
  pInfo->cryptokiVersion.major = 3;
  pInfo->cryptokiVersion.minor = 2;
  pad_copy(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "tolvane");
  pad_copy(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "tolvane PKCS#11");
  trace("{\"op\":\"trace\",\"fn\":\"C_GetInfo\"}");
  return CKR_OK;
}

/* ---- Slots and tokens ---- */

static CK_RV C_GetSlotList_impl(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  TL_REQUIRE_INIT();
  (void)tokenPresent;
  if (pulCount == NULL) return CKR_ARGUMENTS_BAD;
  pthread_mutex_lock(&g_mu);
  /* The host's flag for slots with a token makes no difference, as C_GetSlotInfo reports a token
     in each known slot. Count and copy come from one locked stretch, so they agree with each
     other. */
  CK_ULONG have = g_slot_count;
  if (pSlotList == NULL) {
    *pulCount = have;
    pthread_mutex_unlock(&g_mu);
    return CKR_OK;
  }
  /* With three slots and room for two, nothing is copied; the host gets 3 back and can call again
     with enough room. */
  if (*pulCount < have) {
    *pulCount = have;
    pthread_mutex_unlock(&g_mu);
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(pSlotList, g_slots, have * sizeof(CK_SLOT_ID));
  *pulCount = have;
  pthread_mutex_unlock(&g_mu);
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"trace\",\"fn\":\"C_GetSlotList\",\"count\":%lu}", (unsigned long)have);
  trace(line);
  return CKR_OK;
}

static CK_RV C_GetSlotInfo_impl(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  TL_REQUIRE_INIT();
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  /* Answered from the list read at C_Initialize, without a request. C_GetTokenInfo, in contrast,
     leaves the judgement of the slot to the daemon. */
  if (!slot_known(slotID)) return CKR_SLOT_ID_INVALID;
  memset(pInfo, 0, sizeof(*pInfo));
  pad_copy(pInfo->slotDescription, sizeof(pInfo->slotDescription), "tolvane slot");
  pad_copy(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "tolvane");
  pInfo->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"trace\",\"fn\":\"C_GetSlotInfo\",\"slotID\":%lu}", (unsigned long)slotID);
  trace(line);
  return CKR_OK;
}

static CK_RV C_GetTokenInfo_impl(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  TL_REQUIRE_INIT();
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"tokenInfo\",\"slotID\":%lu}", (unsigned long)slotID);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_SLOT_ID_INVALID);
    free_reply(reply, n);
    return rv;
  }
  memset(pInfo, 0, sizeof(*pInfo));
  char text[64];
  /* A text that is missing or cannot be read becomes a field of blanks and does not fail the call.
     The buffer is used again for each field, which works because pad_copy has copied the text by
     then. */
  pad_copy(pInfo->label, sizeof(pInfo->label), json_str(reply, "label", text, sizeof(text)) == 0 ? text : "");
  pad_copy(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "tolvane");
  pad_copy(pInfo->model, sizeof(pInfo->model), json_str(reply, "model", text, sizeof(text)) == 0 ? text : "");
  pad_copy(pInfo->serialNumber, sizeof(pInfo->serialNumber),
           json_str(reply, "serial", text, sizeof(text)) == 0 ? text : "");
  /* CKF_LOGIN_REQUIRED is left out, so a host that honours the flags does not ask for a PIN. This
     fits C_Login, which accepts whatever it is given. */
  pInfo->flags = CKF_TOKEN_INITIALIZED;
  pInfo->ulMaxPinLen = 64;
  free_reply(reply, n);
  return CKR_OK;
}

static CK_RV C_GetMechanismList_impl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  TL_REQUIRE_INIT();
  if (pulCount == NULL) return CKR_ARGUMENTS_BAD;
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"mechList\",\"slotID\":%lu}", (unsigned long)slotID);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_SLOT_ID_INVALID);
    free_reply(reply, n);
    return rv;
  }
  uint64_t mechs[TL_MAX_MECHS];
  size_t count = json_int_array(reply, "mechs", mechs, TL_MAX_MECHS);
  free_reply(reply, n);
  CK_RV rv = CKR_OK;
  /* A NULL list is a length query. The count is written in each of the three outcomes, so a host
     whose buffer was too small learns the size it needs. */
  if (pMechanismList != NULL) {
    if (*pulCount < count) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      for (size_t i = 0; i < count; i++) pMechanismList[i] = (CK_MECHANISM_TYPE)mechs[i];
    }
  }
  *pulCount = count;
  return rv;
}

static CK_RV C_GetMechanismInfo_impl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  TL_REQUIRE_INIT();
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  char line[128];
  snprintf(line, sizeof(line), "{\"op\":\"mechInfo\",\"slotID\":%lu,\"mechanism\":%lu}", (unsigned long)slotID,
           (unsigned long)type);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_MECHANISM_INVALID);
    free_reply(reply, n);
    return rv;
  }
  memset(pInfo, 0, sizeof(*pInfo));
  /* The limits and flags are passed on as the daemon states them, in the units PKCS#11 gives each
     mechanism. */
  pInfo->ulMinKeySize = (CK_ULONG)json_uint(reply, "mechMinKey");
  pInfo->ulMaxKeySize = (CK_ULONG)json_uint(reply, "mechMaxKey");
  pInfo->flags = (CK_FLAGS)json_uint(reply, "mechFlags");
  free_reply(reply, n);
  return CKR_OK;
}

/* ---- Sessions ---- */

static CK_RV C_OpenSession_impl(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                CK_SESSION_HANDLE_PTR phSession) {
  TL_REQUIRE_INIT();
  (void)pApplication;
  (void)Notify;
  if (phSession == NULL) return CKR_ARGUMENTS_BAD;
  /* PKCS#11 keeps this flag for older hosts and demands that it be set; a call without it gets the
     code that the standard reserves for this. */
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  char line[128];
  /* The host's pid lets the daemon close the sessions of a host that died. */
  snprintf(line, sizeof(line), "{\"op\":\"openSession\",\"slotID\":%lu,\"pid\":%ld}", (unsigned long)slotID,
           (long)getpid());
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_DEVICE_ERROR);
    free_reply(reply, n);
    return rv;
  }
  *phSession = (CK_SESSION_HANDLE)json_uint(reply, "sessionID");
  free_reply(reply, n);
  pthread_mutex_lock(&g_mu);
  /* If the daemon gives out a number again, a mark left from its earlier use must not make a
     read-only session look read-write. */
  rw_forget(*phSession);
  if (flags & CKF_RW_SESSION) g_rw[g_rw_next++ % TL_RW_SESSIONS] = *phSession;
  pthread_mutex_unlock(&g_mu);
  return CKR_OK;
}

static CK_RV C_CloseSession_impl(CK_SESSION_HANDLE hSession) {
  TL_REQUIRE_INIT();
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"closeSession\",\"sessionID\":%lu}", (unsigned long)hSession);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  /* The local state goes whatever the daemon answered, even when there was no answer, so a later
     session with this number starts without an old signature or mechanism. */
  pthread_mutex_lock(&g_mu);
  cache_drop_session(hSession);
  sign_mech_forget(hSession);
  rw_forget(hSession);
  pthread_mutex_unlock(&g_mu);
  /* Without a daemon the session is gone already. */
  if (reply == NULL) return CKR_OK;
  /* The fallback is CKR_OK on purpose: an error without a code does not fail the closing, while a
     named code is passed on. */
  CK_RV rv = reply_rv(reply, CKR_OK);
  free_reply(reply, n);
  return rv;
}

static CK_RV shim_C_CloseAllSessions(CK_SLOT_ID slotID) {
  TL_REQUIRE_INIT();
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"closeAllSessions\",\"slotID\":%lu}", (unsigned long)slotID);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  /* Which sessions were the slot's is the daemon's knowledge: drop them all. */
  pthread_mutex_lock(&g_mu);
  cache_drop_all();
  pthread_mutex_unlock(&g_mu);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  CK_RV rv = reply_rv(reply, CKR_GENERAL_ERROR);
  free_reply(reply, n);
  return rv;
}

static CK_RV C_GetSessionInfo_impl(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  TL_REQUIRE_INIT();
  if (pInfo == NULL) return CKR_ARGUMENTS_BAD;
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"sessionInfo\",\"sessionID\":%lu}", (unsigned long)hSession);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  /* The session's slot comes back in a list of one. An answer without it is treated like an
     unknown session. */
  uint64_t slot[1];
  size_t count = json_int_array(reply, "slots", slot, 1);
  CK_RV rv = reply_rv(reply, CKR_SESSION_HANDLE_INVALID);
  free_reply(reply, n);
  if (rv != CKR_OK) return rv;
  if (count != 1) return CKR_SESSION_HANDLE_INVALID;
  memset(pInfo, 0, sizeof(*pInfo));
  pInfo->slotID = (CK_SLOT_ID)slot[0];
  /* Sessions sign and read; the keyrings need no login through this module. */
  pthread_mutex_lock(&g_mu);
  /* Read-write is known only here, from the flags given to C_OpenSession. The state is always one
     of the two "user" states, which matches a token that asks for no login. */
  int rw = rw_known(hSession);
  pthread_mutex_unlock(&g_mu);
  pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  pInfo->flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  return CKR_OK;
}

/* The daemon's keyrings hold their own secrets: the pipe admits only this user. */
static CK_RV shim_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  /* No request is made and the PIN is neither read nor passed on, so a host that insists on
     logging in can go ahead. */
  TL_REQUIRE_INIT();
  (void)hSession;
  (void)userType;
  (void)pPin;
  (void)ulPinLen;
  return CKR_OK;
}

static CK_RV shim_C_Logout(CK_SESSION_HANDLE hSession) {
  TL_REQUIRE_INIT();
  (void)hSession;
  return CKR_OK;
}

/* ---- Objects ---- */

static CK_RV C_FindObjectsInit_impl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  TL_REQUIRE_INIT();
  if (pTemplate == NULL && ulCount > 0) return CKR_ARGUMENTS_BAD;
  /* The daemon's bound: a template names each attribute once. */
  if (ulCount > 256) return CKR_ARGUMENTS_BAD;
  /* First pass: work out the size of the line. 128 covers the frame, 48 the fixed text and type
     number of an entry, and the rest is its base64. A 4-byte value takes (4 + 2) / 3 * 4 = 8
     characters. */
  size_t size = 128;
  for (CK_ULONG i = 0; i < ulCount; i++) {
    size_t len = pTemplate[i].pValue != NULL ? pTemplate[i].ulValueLen : 0;
    /* Base64 makes the length grow by a third, so a length under half of what remains cannot make
       the sum below wrap around. */
    if (len > (SIZE_MAX - size) / 2) return CKR_HOST_MEMORY;
    size += 48 + (len + 2) / 3 * 4;
  }
  char *line = malloc(size);
  if (line == NULL) return CKR_HOST_MEMORY;
  size_t o = (size_t)snprintf(line, size, "{\"op\":\"findInit\",\"sessionID\":%lu,\"template\":[",
                              (unsigned long)hSession);
  for (CK_ULONG i = 0; i < ulCount; i++) {
    /* Must be computed exactly as in the first pass, or the entry may not fit the space reserved.
       A NULL value is sent as an empty text. */
    size_t len = pTemplate[i].pValue != NULL ? pTemplate[i].ulValueLen : 0;
    char *b64 = base64_encode(pTemplate[i].pValue, len, NULL);
    if (b64 == NULL) {
      free(line);
      return CKR_HOST_MEMORY;
    }
    o += (size_t)snprintf(line + o, size - o, "%s{\"type\":%lu,\"value\":\"%s\"}", i > 0 ? "," : "",
                          (unsigned long)pTemplate[i].type, b64);
    free(b64);
  }
  snprintf(line + o, size - o, "]}");
  size_t n = 0;
  /* The caller information goes with this request, as it does with signing, decrypting and
     verifying, but not with the calls that only fetch results or facts. */
  char *reply = call(line, 1, &n);
  free(line);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  CK_RV rv = reply_rv(reply, CKR_DEVICE_ERROR);
  free_reply(reply, n);
  return rv;
}

static CK_RV C_FindObjects_impl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                CK_ULONG_PTR pulObjectCount) {
  TL_REQUIRE_INIT();
  if (phObject == NULL || pulObjectCount == NULL) return CKR_ARGUMENTS_BAD;
  /* A host that asks for 1000 handles gets at most 256 in one call. That is allowed: hosts repeat
     the call until the count comes back as 0. */
  CK_ULONG max = ulMaxObjectCount < TL_MAX_HANDLES ? ulMaxObjectCount : TL_MAX_HANDLES;
  char line[128];
  snprintf(line, sizeof(line), "{\"op\":\"find\",\"sessionID\":%lu,\"max\":%lu}", (unsigned long)hSession,
           (unsigned long)max);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_DEVICE_ERROR);
    free_reply(reply, n);
    return rv;
  }
  uint64_t handles[TL_MAX_HANDLES];
  size_t count = json_int_array(reply, "handles", handles, TL_MAX_HANDLES);
  free_reply(reply, n);
  /* The count is held to what was asked for once more, since the host's array has only that much
     room even if the reply lists more. */
  if (count > max) count = max;
  for (size_t i = 0; i < count; i++) phObject[i] = (CK_OBJECT_HANDLE)handles[i];
  *pulObjectCount = count;
  return CKR_OK;
}

static CK_RV C_FindObjectsFinal_impl(CK_SESSION_HANDLE hSession) {
  TL_REQUIRE_INIT();
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"findFinal\",\"sessionID\":%lu}", (unsigned long)hSession);
  size_t n = 0;
  free_reply(call(line, 0, &n), n);
  /* The reply is not examined, so ending a search succeeds whatever the daemon says and even when
     none answers. */
  return CKR_OK;
}

static CK_RV C_GetAttributeValue_impl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  TL_REQUIRE_INIT();
  if (pTemplate == NULL) return CKR_ARGUMENTS_BAD;
  /* Each type needs at most 21 characters, a comma and 20 digits of a 64-bit number. The division
     keeps the product in the next line from wrapping around. */
  if (ulCount > (SIZE_MAX - 128) / 21) return CKR_HOST_MEMORY;
  size_t size = 128 + 21 * (size_t)ulCount;
  char *line = malloc(size);
  if (line == NULL) return CKR_HOST_MEMORY;
  size_t o = (size_t)snprintf(line, size, "{\"op\":\"getAttr\",\"sessionID\":%lu,\"handle\":%lu,\"attrTypes\":[",
                              (unsigned long)hSession, (unsigned long)hObject);
  for (CK_ULONG i = 0; i < ulCount && o < size; i++) {
    o += (size_t)snprintf(line + o, size - o, "%s%lu", i > 0 ? "," : "", (unsigned long)pTemplate[i].type);
  }
  if (o + 3 > size) {
    free(line);
    return CKR_HOST_MEMORY;
  }
  snprintf(line + o, size - o, "]}");
  size_t n = 0;
  char *reply = call(line, 0, &n);
  free(line);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  if (has_error(reply)) {
    CK_RV rv = reply_rv(reply, CKR_DEVICE_ERROR);
    free_reply(reply, n);
    return rv;
  }
  const char *p = json_find(reply, "attrs");
  /* From here the reply is scanned as text for one object after the other, so the value must at
     least begin as a list. */
  if (p == NULL || *p != '[') {
    free_reply(reply, n);
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; i++) {
    /* Objects match entries by position; base64 holds no braces. */
    const char *open = strchr(p, '{');
    if (open == NULL) break;
    const char *close = strchr(open, '}');
    if (close == NULL) break;
    size_t olen = (size_t)(close - open + 1);
    char *obj = malloc(olen + 1);
    if (obj == NULL) {
      free_reply(reply, n);
      return CKR_HOST_MEMORY;
    }
    /* The object is copied out with its own terminating zero. Otherwise json_find could run past
       its end and report a key of a later object for this attribute. */
    memcpy(obj, open, olen);
    obj[olen] = '\0';
    p = close + 1;

    CK_ATTRIBUTE *a = &pTemplate[i];
    const char *val = json_find(obj, "value");
    /* Sensitive is looked at before the other cases, and its code replaces an earlier one. The
       other two codes are set only while no problem has been noted, so they do not hide it. */
    if (json_find(obj, "sensitive") != NULL) {
      a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (json_find(obj, "unavailable") != NULL || val == NULL || *val != '"') {
      a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else {
      size_t tl = 0, bl = 0;
      char *text = json_str_dup(obj, "value", &tl);
      unsigned char *bytes = text != NULL ? base64_decode(text, tl, &bl) : NULL;
      free(text);
      if (bytes == NULL) {
        free(obj);
        free_reply(reply, n);
        return CKR_DEVICE_ERROR;
      }
      /* A NULL buffer asks for the length only. Each entry is settled for itself: one that is too
         small is marked unavailable, and the loop still fills those after it, as PKCS#11 expects. */
      if (a->pValue == NULL) {
        a->ulValueLen = bl;
      } else if (a->ulValueLen < bl) {
        a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
      } else {
        memcpy(a->pValue, bytes, bl);
        a->ulValueLen = bl;
      }
      free(bytes);
    }
    free(obj);
  }
  free_reply(reply, n);
  return rv;
}

/* ---- Signing ---- */

static CK_RV init_op(const char *op, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  if (pMechanism == NULL) return CKR_ARGUMENTS_BAD;
  /* Parameters are judged before any request, so a refused mechanism leaves the daemon's session
     as it was. The operation name decides which set of rules applies. */
  CK_RV prv = check_mechanism_params(pMechanism, strcmp(op, "decryptInit") == 0);
  if (prv != CKR_OK) return prv;
  char pss[80] = "";
  /* Only for signing and verifying are the PSS settings added: the salt length cannot be told from
     the mechanism, and for plain CKM_RSA_PKCS_PSS neither can the hash. The fragment begins with a
     comma, so it can be empty in the line below. */
  if (strcmp(op, "decryptInit") != 0 && is_pss_with_params(pMechanism)) {
    const CK_RSA_PKCS_PSS_PARAMS *s = pMechanism->pParameter;
    snprintf(pss, sizeof(pss), ",\"pssHashAlg\":%lu,\"pssSaltLen\":%lu", (unsigned long)s->hashAlg,
             (unsigned long)s->sLen);
  }
  char line[256];
  snprintf(line, sizeof(line), "{\"op\":\"%s\",\"sessionID\":%lu,\"mechanism\":%lu,\"keyHandle\":%lu%s}", op,
           (unsigned long)hSession, (unsigned long)pMechanism->mechanism, (unsigned long)hKey, pss);
  size_t n = 0;
  char *reply = call(line, 0, &n);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  CK_RV rv = reply_rv(reply, CKR_DEVICE_ERROR);
  free_reply(reply, n);
  return rv;
}

static CK_RV C_SignInit_impl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  TL_REQUIRE_INIT();
  pthread_mutex_lock(&g_mu);
  /* A new operation makes signatures waiting from an earlier one stale, of both kinds. They are
     dropped before the request, so this holds even when the daemon refuses the new setup. */
  cache_drop_session(hSession);
  sign_mech_forget(hSession);
  pthread_mutex_unlock(&g_mu);
  /* The daemon answers every C_SignInit itself, so that its verdict (an
   * invalid mechanism, a key handle that no longer holds) comes from here. */
  CK_RV rv = init_op("signInit", hSession, pMechanism, hKey);
  if (rv == CKR_OK) {
    struct sign_state st = {hSession, pMechanism->mechanism};
    pthread_mutex_lock(&g_mu);
    /* Recorded only after the daemon has accepted, so C_Sign does not choose a hash for a setup
       that never took effect. */
    sign_mech_set(&st);
    pthread_mutex_unlock(&g_mu);
  }
  return rv;
}

/* The signature of a "sign" or "signFinal" reply into the caller's buffer, or
 * into the cache for a length query. */
static CK_RV deliver_signature(char *reply, size_t n, CK_SESSION_HANDLE hSession, int final, const unsigned char *data,
                               size_t dlen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  unsigned char *sig = NULL;
  size_t slen = 0;
  CK_RV rv = reply_bytes(reply, &sig, &slen);
  free_reply(reply, n);
  if (rv != CKR_OK) return rv;
  /* The host's room is saved before the field is overwritten with the real length, which it needs
     in each outcome below. */
  CK_ULONG room = *pulSignatureLen;
  *pulSignatureLen = slen;
  if (pSignature == NULL) {
    pthread_mutex_lock(&g_mu);
    /* Ownership of the signature passes to the cache, so this branch must return without the wipe
       and free at the end of the function. */
    cache_put(hSession, final, data, dlen, sig, slen);
    pthread_mutex_unlock(&g_mu);
    return CKR_OK;
  }
  rv = CKR_BUFFER_TOO_SMALL;
  if (room >= slen) {
    memcpy(pSignature, sig, slen);
    rv = CKR_OK;
  }
  explicit_bzero(sig, slen);
  free(sig);
  return rv;
}

static CK_RV C_Sign_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen) {
  TL_REQUIRE_INIT();
  if (pData == NULL || pulSignatureLen == NULL) return CKR_ARGUMENTS_BAD;
  if (pSignature != NULL) {
    /* Normally the second half of a pair: the first call, with a NULL buffer, made the signature
       and cached it. Without this step the fetch would have the daemon sign again, although the
       first call already ended the operation. */
    long cached = cache_fetch(hSession, 0, pData, ulDataLen, pSignature, pulSignatureLen);
    if (cached >= 0) return (CK_RV)cached;
  }
  CK_MECHANISM_TYPE mech = 0;
  pthread_mutex_lock(&g_mu);
  /* Read before it is forgotten, both under one lock. A session whose record was overwritten gives
     0, which only means that its data is not hashed here. */
  int known = sign_mech_get(hSession, &mech);
  /* C_Sign ends the operation; a length query's signature waits in the cache. */
  sign_mech_forget(hSession);
  pthread_mutex_unlock(&g_mu);
  CK_MECHANISM_TYPE h = known ? hash_of(mech) : 0;
  const char *op = "sign";
  const unsigned char *send = pData;
  size_t send_len = ulDataLen;
  unsigned char digest[64];
  /* Exactly 65536 bytes still go out as they are; 65537 bytes are hashed here and, with SHA-256,
     shrink to 32. The digest buffer has 64 bytes, enough for SHA-512, the longest that hash_of
     returns. */
  if (h != 0 && ulDataLen > TL_HASH_HERE_FROM) {
    /* The daemon applies the mechanism's hash to what it is given: give it the
     * digest instead of data that may not fit a line. */
    send_len = tl_digest(h, pData, ulDataLen, digest);
    send = digest;
    op = "signDigest";
  } else if (ulDataLen > TL_MAX_LINE_DATA) {
    return CKR_DATA_LEN_RANGE;
  }
  char fmt[256];
  /* Formatted in two steps: this one puts in the operation name and turns the doubled percent
     signs into single ones, which line_with_b64 then fills with session and data. */
  snprintf(fmt, sizeof(fmt), "{\"op\":\"%s\",\"sessionID\":%%lu,\"data\":\"%%s\"}", op);
  int no_mem = 0;
  char *line = line_with_b64(fmt, hSession, send, send_len, &no_mem);
  if (line == NULL) return no_mem ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
  size_t n = 0;
  char *reply = call(line, 1, &n);
  free(line);
  /* The original data is passed on, not the digest, because a later fetch is compared with the
     data the host gives to C_Sign. */
  return deliver_signature(reply, n, hSession, 0, pData, ulDataLen, pSignature, pulSignatureLen);
}

/* One part of a multi-part operation: the daemon only says whether it took it. */
static CK_RV send_part(const char *fmt, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  /* Parts are not hashed here, so a part above the limit is refused. A host can send the same data
     in smaller parts, since each part is a request of its own. */
  if (ulPartLen > TL_MAX_LINE_DATA) return CKR_DATA_LEN_RANGE;
  int no_mem = 0;
  char *line = line_with_b64(fmt, hSession, pPart, ulPartLen, &no_mem);
  if (line == NULL) return no_mem ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
  size_t n = 0;
  char *reply = call(line, 0, &n);
  free(line);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  CK_RV rv = reply_rv(reply, CKR_GENERAL_ERROR);
  free_reply(reply, n);
  return rv;
}

static CK_RV C_SignUpdate_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  TL_REQUIRE_INIT();
  if (pPart == NULL) return CKR_ARGUMENTS_BAD;
  pthread_mutex_lock(&g_mu);
  /* More data changes the result, so a C_SignFinal signature that still waits no longer belongs to
     this operation. Entries of C_Sign are left alone. */
  cache_drop_kind(hSession, 1);
  pthread_mutex_unlock(&g_mu);
  return send_part("{\"op\":\"signUpdate\",\"sessionID\":%lu,\"data\":\"%s\"}", hSession, pPart, ulPartLen);
}

static CK_RV C_SignFinal_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  TL_REQUIRE_INIT();
  if (pulSignatureLen == NULL) return CKR_ARGUMENTS_BAD;
  if (pSignature != NULL) {
    /* No data to compare: a signature made by an earlier length query is found by its session
       alone. Asking the daemon a second time would not work in its place, as the operation has
       ended there. */
    long cached = cache_fetch(hSession, 1, NULL, 0, pSignature, pulSignatureLen);
    if (cached >= 0) return (CK_RV)cached;
  }
  char line[96];
  snprintf(line, sizeof(line), "{\"op\":\"signFinal\",\"sessionID\":%lu}", (unsigned long)hSession);
  size_t n = 0;
  char *reply = call(line, 1, &n);
  return deliver_signature(reply, n, hSession, 1, NULL, 0, pSignature, pulSignatureLen);
}

/* ---- Decryption ---- */

static CK_RV C_DecryptInit_impl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  TL_REQUIRE_INIT();
  /* Unlike C_SignInit this leaves the cached signatures and the signing record alone, as
     decryption uses neither. */
  return init_op("decryptInit", hSession, pMechanism, hKey);
}

static CK_RV C_Decrypt_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                            CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  TL_REQUIRE_INIT();
  if (pEncryptedData == NULL || pulDataLen == NULL) return CKR_ARGUMENTS_BAD;
  int no_mem = 0;
  char *line = line_with_b64("{\"op\":\"decrypt\",\"sessionID\":%lu,\"data\":\"%s\"}", hSession, pEncryptedData,
                             ulEncryptedDataLen, &no_mem);
  if (line == NULL) return no_mem ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
  size_t n = 0;
  char *reply = call(line, 1, &n);
  free(line);
  unsigned char *plain = NULL;
  size_t plen = 0;
  CK_RV rv = reply_bytes(reply, &plain, &plen);
  free_reply(reply, n);
  if (rv != CKR_OK) return rv;
  /* Nothing is cached here. A length query and the call that fetches the data each send the
     ciphertext to the daemon, and the decrypted bytes are wiped at the end in either case. */
  if (pData == NULL) {
    rv = CKR_OK;
  } else if (*pulDataLen < plen) {
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    memcpy(pData, plain, plen);
    rv = CKR_OK;
  }
  *pulDataLen = plen;
  explicit_bzero(plain, plen);
  free(plain);
  return rv;
}

/* ---- Verification ---- */

static CK_RV C_VerifyInit_impl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  TL_REQUIRE_INIT();
  return init_op("verifyInit", hSession, pMechanism, hKey);
}

static CK_RV C_Verify_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG ulSignatureLen) {
  TL_REQUIRE_INIT();
  if (pData == NULL || pSignature == NULL) return CKR_ARGUMENTS_BAD;
  char *d = base64_encode(pData, ulDataLen, NULL);
  char *s = base64_encode(pSignature, ulSignatureLen, NULL);
  if (d == NULL || s == NULL) {
    free(d);
    free(s);
    return CKR_DEVICE_ERROR;
  }
  /* The 96 extra bytes hold the fixed text of the line, 53 characters, the longest session number
     of 20 digits and the terminating zero. */
  size_t size = strlen(d) + strlen(s) + 96;
  char *line = malloc(size);
  if (line == NULL) {
    free(d);
    free(s);
    return CKR_HOST_MEMORY;
  }
  snprintf(line, size, "{\"op\":\"verify\",\"sessionID\":%lu,\"data\":\"%s\",\"signature\":\"%s\"}",
           (unsigned long)hSession, d, s);
  free(d);
  free(s);
  size_t n = 0;
  char *reply = call(line, 1, &n);
  free(line);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  /* A failure without a code is taken as a signature that does not match, and success needs a
     reply free of "error". A missing reply is a device error and must not read as a verdict. */
  CK_RV rv = reply_rv(reply, CKR_SIGNATURE_INVALID);
  free_reply(reply, n);
  return rv;
}

static CK_RV C_VerifyUpdate_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  TL_REQUIRE_INIT();
  if (pPart == NULL) return CKR_ARGUMENTS_BAD;
  /* Shares send_part with C_SignUpdate, so the same limit on the length of a part applies. */
  return send_part("{\"op\":\"verifyUpdate\",\"sessionID\":%lu,\"data\":\"%s\"}", hSession, pPart, ulPartLen);
}

static CK_RV C_VerifyFinal_impl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  TL_REQUIRE_INIT();
  if (pSignature == NULL) return CKR_ARGUMENTS_BAD;
  int no_mem = 0;
  char *line = line_with_b64("{\"op\":\"verifyFinal\",\"sessionID\":%lu,\"signature\":\"%s\"}", hSession, pSignature,
                             ulSignatureLen, &no_mem);
  if (line == NULL) return no_mem ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
  size_t n = 0;
  char *reply = call(line, 0, &n);
  free(line);
  if (reply == NULL) return CKR_DEVICE_ERROR;
  /* The same reading of the reply as in C_Verify: a failure that names no code means that the
     signature was not accepted. */
  CK_RV rv = reply_rv(reply, CKR_SIGNATURE_INVALID);
  free_reply(reply, n);
  return rv;
}

/* ---- Function lists and interfaces ---- */

static CK_RV NS(void) { return CKR_FUNCTION_NOT_SUPPORTED; }

/* Every slot the module does not implement answers "not supported"; the
 * arguments are never looked at. */
#define NS_AS(type) ((type)(void (*)(void))NS)

/* Run once through pthread_once by each of the three exported lookups, so the tables are complete
   before a host sees them and are not written again. Each function slot is filled, because hosts
   call through the list without testing for NULL. */
static void init_tables(void) {
  CK_FUNCTION_LIST *f = &func_list;
  memset(f, 0, sizeof(*f));
  f->version.major = 2;
  f->version.minor = 40;
  f->C_Initialize = C_Initialize_impl;
  f->C_Finalize = C_Finalize_impl;
  f->C_GetInfo = C_GetInfo_impl;
  f->C_GetFunctionList = C_GetFunctionList;
  f->C_GetSlotList = C_GetSlotList_impl;
  f->C_GetSlotInfo = C_GetSlotInfo_impl;
  f->C_GetTokenInfo = C_GetTokenInfo_impl;
  f->C_GetMechanismList = C_GetMechanismList_impl;
  f->C_GetMechanismInfo = C_GetMechanismInfo_impl;
  f->C_InitToken = NS_AS(CK_C_InitToken);
  f->C_InitPIN = NS_AS(CK_C_InitPIN);
  f->C_SetPIN = NS_AS(CK_C_SetPIN);
  f->C_OpenSession = C_OpenSession_impl;
  f->C_CloseSession = C_CloseSession_impl;
  f->C_CloseAllSessions = shim_C_CloseAllSessions;
  f->C_GetSessionInfo = C_GetSessionInfo_impl;
  f->C_GetOperationState = NS_AS(CK_C_GetOperationState);
  f->C_SetOperationState = NS_AS(CK_C_SetOperationState);
  f->C_Login = shim_C_Login;
  f->C_Logout = shim_C_Logout;
  f->C_CreateObject = NS_AS(CK_C_CreateObject);
  f->C_CopyObject = NS_AS(CK_C_CopyObject);
  f->C_DestroyObject = NS_AS(CK_C_DestroyObject);
  f->C_GetObjectSize = NS_AS(CK_C_GetObjectSize);
  f->C_GetAttributeValue = C_GetAttributeValue_impl;
  f->C_SetAttributeValue = NS_AS(CK_C_SetAttributeValue);
  f->C_FindObjectsInit = C_FindObjectsInit_impl;
  f->C_FindObjects = C_FindObjects_impl;
  f->C_FindObjectsFinal = C_FindObjectsFinal_impl;
  f->C_EncryptInit = NS_AS(CK_C_EncryptInit);
  f->C_Encrypt = NS_AS(CK_C_Encrypt);
  f->C_EncryptUpdate = NS_AS(CK_C_EncryptUpdate);
  f->C_EncryptFinal = NS_AS(CK_C_EncryptFinal);
  f->C_DecryptInit = C_DecryptInit_impl;
  f->C_Decrypt = C_Decrypt_impl;
  f->C_DecryptUpdate = NS_AS(CK_C_DecryptUpdate);
  f->C_DecryptFinal = NS_AS(CK_C_DecryptFinal);
  f->C_DigestInit = NS_AS(CK_C_DigestInit);
  f->C_Digest = NS_AS(CK_C_Digest);
  f->C_DigestUpdate = NS_AS(CK_C_DigestUpdate);
  f->C_DigestKey = NS_AS(CK_C_DigestKey);
  f->C_DigestFinal = NS_AS(CK_C_DigestFinal);
  f->C_SignInit = C_SignInit_impl;
  f->C_Sign = C_Sign_impl;
  f->C_SignUpdate = C_SignUpdate_impl;
  f->C_SignFinal = C_SignFinal_impl;
  f->C_SignRecoverInit = NS_AS(CK_C_SignRecoverInit);
  f->C_SignRecover = NS_AS(CK_C_SignRecover);
  f->C_VerifyInit = C_VerifyInit_impl;
  f->C_Verify = C_Verify_impl;
  f->C_VerifyUpdate = C_VerifyUpdate_impl;
  f->C_VerifyFinal = C_VerifyFinal_impl;
  f->C_VerifyRecoverInit = NS_AS(CK_C_VerifyRecoverInit);
  f->C_VerifyRecover = NS_AS(CK_C_VerifyRecover);
  f->C_DigestEncryptUpdate = NS_AS(CK_C_DigestEncryptUpdate);
  f->C_DecryptDigestUpdate = NS_AS(CK_C_DecryptDigestUpdate);
  f->C_SignEncryptUpdate = NS_AS(CK_C_SignEncryptUpdate);
  f->C_DecryptVerifyUpdate = NS_AS(CK_C_DecryptVerifyUpdate);
  f->C_GenerateKey = NS_AS(CK_C_GenerateKey);
  f->C_GenerateKeyPair = NS_AS(CK_C_GenerateKeyPair);
  f->C_WrapKey = NS_AS(CK_C_WrapKey);
  f->C_UnwrapKey = NS_AS(CK_C_UnwrapKey);
  f->C_DeriveKey = NS_AS(CK_C_DeriveKey);
  f->C_SeedRandom = NS_AS(CK_C_SeedRandom);
  f->C_GenerateRandom = NS_AS(CK_C_GenerateRandom);
  f->C_GetFunctionStatus = NS_AS(CK_C_GetFunctionStatus);
  f->C_CancelFunction = NS_AS(CK_C_CancelFunction);
  f->C_WaitForSlotEvent = NS_AS(CK_C_WaitForSlotEvent);

  /* The 3.2 list: the same 68 slots, then the 3.0 and 3.2 additions. */
  CK_FUNCTION_LIST_3_2 *g = &func_list_3;
  memset(g, 0, sizeof(*g));
  /* This relies on the 3.2 struct beginning with the same members in the same order. The copy
     brings the version 2.40 along, so the version must be set after it and not before. */
  memcpy(g, f, sizeof(*f));
  g->version.major = 3;
  g->version.minor = 2;
  g->C_GetInterfaceList = C_GetInterfaceList;
  g->C_GetInterface = C_GetInterface;
  g->C_LoginUser = NS_AS(CK_C_LoginUser);
  g->C_SessionCancel = NS_AS(CK_C_SessionCancel);
  g->C_MessageEncryptInit = NS_AS(CK_C_MessageEncryptInit);
  g->C_EncryptMessage = NS_AS(CK_C_EncryptMessage);
  g->C_EncryptMessageBegin = NS_AS(CK_C_EncryptMessageBegin);
  g->C_EncryptMessageNext = NS_AS(CK_C_EncryptMessageNext);
  g->C_MessageEncryptFinal = NS_AS(CK_C_MessageEncryptFinal);
  g->C_MessageDecryptInit = NS_AS(CK_C_MessageDecryptInit);
  g->C_DecryptMessage = NS_AS(CK_C_DecryptMessage);
  g->C_DecryptMessageBegin = NS_AS(CK_C_DecryptMessageBegin);
  g->C_DecryptMessageNext = NS_AS(CK_C_DecryptMessageNext);
  g->C_MessageDecryptFinal = NS_AS(CK_C_MessageDecryptFinal);
  g->C_MessageSignInit = NS_AS(CK_C_MessageSignInit);
  g->C_SignMessage = NS_AS(CK_C_SignMessage);
  g->C_SignMessageBegin = NS_AS(CK_C_SignMessageBegin);
  g->C_SignMessageNext = NS_AS(CK_C_SignMessageNext);
  g->C_MessageSignFinal = NS_AS(CK_C_MessageSignFinal);
  g->C_MessageVerifyInit = NS_AS(CK_C_MessageVerifyInit);
  g->C_VerifyMessage = NS_AS(CK_C_VerifyMessage);
  g->C_VerifyMessageBegin = NS_AS(CK_C_VerifyMessageBegin);
  g->C_VerifyMessageNext = NS_AS(CK_C_VerifyMessageNext);
  g->C_MessageVerifyFinal = NS_AS(CK_C_MessageVerifyFinal);
  g->C_EncapsulateKey = NS_AS(CK_C_EncapsulateKey);
  g->C_DecapsulateKey = NS_AS(CK_C_DecapsulateKey);
  g->C_VerifySignatureInit = NS_AS(CK_C_VerifySignatureInit);
  g->C_VerifySignature = NS_AS(CK_C_VerifySignature);
  g->C_VerifySignatureUpdate = NS_AS(CK_C_VerifySignatureUpdate);
  g->C_VerifySignatureFinal = NS_AS(CK_C_VerifySignatureFinal);
  g->C_GetSessionValidationFlags = NS_AS(CK_C_GetSessionValidationFlags);
  g->C_AsyncComplete = NS_AS(CK_C_AsyncComplete);
  g->C_AsyncGetID = NS_AS(CK_C_AsyncGetID);
  g->C_AsyncJoin = NS_AS(CK_C_AsyncJoin);
  g->C_WrapKeyAuthenticated = NS_AS(CK_C_WrapKeyAuthenticated);
  g->C_UnwrapKeyAuthenticated = NS_AS(CK_C_UnwrapKeyAuthenticated);

  /* Index 0 is the 3.2 list and index 1 the 2.40 list; C_GetInterfaceList and C_GetInterface pick
     by these positions. */
  interfaces[0].pInterfaceName = interface_name;
  interfaces[0].pFunctionList = &func_list_3;
  interfaces[0].flags = 0;
  interfaces[1].pInterfaceName = interface_name;
  interfaces[1].pFunctionList = &func_list;
  interfaces[1].flags = 0;
}

/* Works before C_Initialize, as a host needs the list to find that function. The host receives a
   pointer to the module's own table and does not free it. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  pthread_once(&g_tables_once, init_tables);
  if (ppFunctionList == NULL) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &func_list;
  return CKR_OK;
}

CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount) {
  pthread_once(&g_tables_once, init_tables);
  if (pulCount == NULL) return CKR_ARGUMENTS_BAD;
  if (pInterfacesList == NULL) {
    *pulCount = 1;
    return CKR_OK;
  }
  if (*pulCount < 1) {
    *pulCount = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  /* Only the 3.2 interface is listed, so the count is 1 in each answer. The 2.40 list is had from
     C_GetFunctionList or by asking C_GetInterface for major version 2. */
  pInterfacesList[0] = interfaces[0];
  *pulCount = 1;
  return CKR_OK;
}

CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion, CK_INTERFACE_PTR_PTR ppInterface,
                     CK_FLAGS flags) {
  (void)flags;
  pthread_once(&g_tables_once, init_tables);
  if (ppInterface == NULL) return CKR_ARGUMENTS_BAD;
  /* A NULL name asks for the default interface. Any other name than the standard one is refused. */
  if (pInterfaceName != NULL && strcmp((const char *)pInterfaceName, "PKCS 11") != 0) return CKR_ARGUMENTS_BAD;
  *ppInterface = pVersion != NULL && pVersion->major == 2 ? &interfaces[1] : &interfaces[0];
  return CKR_OK;
}
