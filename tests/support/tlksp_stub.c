/* A stand-in for the key storage provider library in tests: the entry points
 * (which answer "not supported") and the release version text, nothing else. */
#define TL_EXPORT __attribute__((visibility("default")))
#define NTE_NOT_SUPPORTED 0x80090029u

TL_EXPORT const char tlksp_version[] = TLKSP_VERSION;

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
