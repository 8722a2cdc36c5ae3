/* A stand-in for the key storage provider library in tests: the entry points
 * (which answer "not supported") and the release version note, nothing else. */
#define TL_EXPORT __attribute__((visibility("default")))
#define NTE_NOT_SUPPORTED 0x80090029u

/* The release version as the library's version note: owner "tolvane", type
 * "TSKV", the NUL-terminated text. */
struct version_note {
  unsigned int name_size, desc_size, type;
  char name[8];
  char desc[(sizeof(TLKSP_VERSION) + 3) / 4 * 4];
};
__attribute__((section(".note.tolvane.version"), used, aligned(4))) static const struct version_note note = {
    8, sizeof(TLKSP_VERSION), 0x564b5354u, "tolvane", TLKSP_VERSION};

#define ENTRY(name) \
  TL_EXPORT unsigned int name(void) { return NTE_NOT_SUPPORTED; }

ENTRY(GetKeyStorageInterface)
ENTRY(tlOpenProvider)
ENTRY(tlOpenKey)
ENTRY(tlGetProviderProperty)
ENTRY(tlGetKeyProperty)
ENTRY(tlFreeProvider)
ENTRY(tlFreeKey)
ENTRY(tlFreeBuffer)
ENTRY(tlDecrypt)
ENTRY(tlIsAlgSupported)
ENTRY(tlEnumAlgorithms)
ENTRY(tlEnumKeys)
ENTRY(tlImportKey)
ENTRY(tlExportKey)
#ifndef TLKSP_WITHOUT_SIGN
ENTRY(tlSignHash)
#endif
ENTRY(tlVerifySignature)
ENTRY(tlSecretAgreement)
ENTRY(tlDeriveKey)
ENTRY(tlFreeSecret)
ENTRY(tlNotSupported)
