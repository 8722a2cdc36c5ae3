// The PKCS#11 types and numbers of versions 3.0 to 3.2 that p11-kit's 2.40
// header lacks: the interface record and the 3.0 and 3.2 function lists, the
// ML-DSA and SLH-DSA key types, parameter sets, mechanisms and parameters, and the
// newer return values. Every block yields to a system header that has it. C
// and C++ alike include it (the module library is C).
#pragma once

#include <p11-kit/pkcs11.h>

// ---- Return values (3.0 to 3.2) ----
#ifndef CKR_TOKEN_RESOURCE_EXCEEDED
#define CKR_TOKEN_RESOURCE_EXCEEDED (0x201UL)
#endif
#ifndef CKR_OPERATION_CANCEL_FAILED
// C_SessionCancel gives this when an operation it was asked to end could not be ended, so the
// session may still hold that operation.
#define CKR_OPERATION_CANCEL_FAILED (0x202UL)
#endif
#ifndef CKR_KEY_EXHAUSTED
// A stateful hash-based key has used up its signatures. Trying again with the same key cannot
// help.
#define CKR_KEY_EXHAUSTED (0x203UL)
#endif
#ifndef CKR_PENDING
// Not a failure: in an asynchronous session the call has started, and its result is collected
// later with C_AsyncComplete. Code that opens such sessions has to tell it from the error values.
#define CKR_PENDING (0x204UL)
#endif
#ifndef CKR_SESSION_ASYNC_NOT_SUPPORTED
// An answer to opening a session: the token has no asynchronous sessions, though an ordinary one
// may still open.
#define CKR_SESSION_ASYNC_NOT_SUPPORTED (0x205UL)
#endif
#ifndef CKR_SEED_RANDOM_REQUIRED
// The token's random generator wants C_SeedRandom before the call can go through.
#define CKR_SEED_RANDOM_REQUIRED (0x206UL)
#endif
#ifndef CKR_OPERATION_NOT_VALIDATED
#define CKR_OPERATION_NOT_VALIDATED (0x207UL)
#endif
#ifndef CKR_TOKEN_NOT_INITIALIZED
#define CKR_TOKEN_NOT_INITIALIZED (0x208UL)
#endif
#ifndef CKR_PARAMETER_SET_NOT_SUPPORTED
// The mechanism or key type may be known while the CKP_ value given with it is not, so another
// parameter set can still work on the same token.
#define CKR_PARAMETER_SET_NOT_SUPPORTED (0x209UL)
#endif

// ---- ML-DSA and SLH-DSA (3.2) ----
#ifndef CKK_ML_DSA
#define CKK_ML_DSA (0x4AUL)
#endif
#ifndef CKK_SLH_DSA
// One key type covers all twelve parameter sets below; CKA_PARAMETER_SET tells them apart.
#define CKK_SLH_DSA (0x4BUL)
#endif
#ifndef CKA_PARAMETER_SET
// Holds a CKP_ value, which means nothing without the key type: 0x1 is CKP_ML_DSA_44 on an ML-DSA
// key but CKP_SLH_DSA_SHA2_128S on an SLH-DSA key. Module::GetAttributeValues returns it as the
// raw bytes of a CK_ULONG, in the host's width and byte order.
#define CKA_PARAMETER_SET (0x61DUL)
#endif

#ifndef CKP_ML_DSA_44
// The preprocessor cannot test for a typedef, so the first constant stands guard for the type and
// all three sets: a header that defines CKP_ML_DSA_44 is taken to have the rest too.
typedef CK_ULONG CK_ML_DSA_PARAMETER_SET_TYPE;
// The digits in the names are the dimensions of the scheme's matrix, 4 by 4, 6 by 5 and 8 by 7,
// while the values only count up: the set named 65 is 0x2. Signatures take 2420, 3309 and 4627
// bytes in turn.
#define CKP_ML_DSA_44 (0x1UL)
#define CKP_ML_DSA_65 (0x2UL)
#define CKP_ML_DSA_87 (0x3UL)
#endif

#ifndef CKP_SLH_DSA_SHA2_128S
// Distinct from CK_ML_DSA_PARAMETER_SET_TYPE in name only. Both are CK_ULONG, so the compiler
// accepts a value of one family where the other is meant.
typedef CK_ULONG CK_SLH_DSA_PARAMETER_SET_TYPE;
// The values run by level, then S before F, then SHA2 before SHAKE, so SHA2 sets are odd and SHAKE
// sets even. CKP_SLH_DSA_SHAKE_192F, for example: level 192 starts at 5, F adds 2 and SHAKE adds
// 1, which gives 8.
#define CKP_SLH_DSA_SHA2_128S (0x1UL)
#define CKP_SLH_DSA_SHAKE_128S (0x2UL)
// The F sets sign faster than the S sets but pay in size: at level 128 a signature takes 17088
// bytes against 7856.
#define CKP_SLH_DSA_SHA2_128F (0x3UL)
#define CKP_SLH_DSA_SHAKE_128F (0x4UL)
#define CKP_SLH_DSA_SHA2_192S (0x5UL)
#define CKP_SLH_DSA_SHAKE_192S (0x6UL)
#define CKP_SLH_DSA_SHA2_192F (0x7UL)
#define CKP_SLH_DSA_SHAKE_192F (0x8UL)
#define CKP_SLH_DSA_SHA2_256S (0x9UL)
#define CKP_SLH_DSA_SHAKE_256S (0xAUL)
// The 256F sets have the largest signatures here, 49856 bytes. Module::Sign asks for the length
// first and refuses one above kMaxValueLen, so that limit decides whether such keys can sign.
#define CKP_SLH_DSA_SHA2_256F (0xBUL)
#define CKP_SLH_DSA_SHAKE_256F (0xCUL)
#endif

// The mechanism numbers, the same as the keyring's mechanism table.
#ifndef CKM_ML_DSA_KEY_PAIR_GEN
#define CKM_ML_DSA_KEY_PAIR_GEN (0x1CUL)
#endif
#ifndef CKM_ML_DSA
// Signs the message itself, not a digest made by the caller. The same number serves all three
// parameter sets, as the key carries its set. The header test pins this value together with
// CKK_ML_DSA and CKA_PARAMETER_SET.
#define CKM_ML_DSA (0x1DUL)
#endif
#ifndef CKM_HASH_ML_DSA
// The caller does the hashing here: the data is a finished digest, and the mechanism parameter,
// CK_HASH_SIGN_ADDITIONAL_CONTEXT, has to say which hash made it.
#define CKM_HASH_ML_DSA (0x1FUL)
#endif
#ifndef CKM_HASH_ML_DSA_SHA224
// In these ten forms the token hashes the message and the mechanism fixes the hash, so the
// parameter is the plain CK_SIGN_ADDITIONAL_CONTEXT. Only this first name is tested, so a header
// that has it must bring the other nine.
#define CKM_HASH_ML_DSA_SHA224 (0x23UL)
#define CKM_HASH_ML_DSA_SHA256 (0x24UL)
#define CKM_HASH_ML_DSA_SHA384 (0x25UL)
#define CKM_HASH_ML_DSA_SHA512 (0x26UL)
// Each SHA-3 form is 4 above the SHA-2 form of the same size: SHA256 is 0x24 and SHA3_256 is 0x28.
#define CKM_HASH_ML_DSA_SHA3_224 (0x27UL)
#define CKM_HASH_ML_DSA_SHA3_256 (0x28UL)
#define CKM_HASH_ML_DSA_SHA3_384 (0x29UL)
#define CKM_HASH_ML_DSA_SHA3_512 (0x2AUL)
// SHAKE has no output length of its own. The signature standard fixes it at 32 bytes for SHAKE128
// and 64 for SHAKE256, and a digest of another length would not verify.
#define CKM_HASH_ML_DSA_SHAKE128 (0x2BUL)
#define CKM_HASH_ML_DSA_SHAKE256 (0x2CUL)
#endif
#ifndef CKM_SLH_DSA_KEY_PAIR_GEN
// Serves all twelve sets; the template's CKA_PARAMETER_SET picks the one to generate.
#define CKM_SLH_DSA_KEY_PAIR_GEN (0x2DUL)
#endif
#ifndef CKM_SLH_DSA
// Takes the same optional parameter as CKM_ML_DSA. Signing goes over the message twice, which is
// why it wants the whole message rather than a stream of parts.
#define CKM_SLH_DSA (0x2EUL)
#endif
#ifndef CKM_HASH_SLH_DSA
// As with CKM_HASH_ML_DSA, the data is a digest and the parameter names its hash.
#define CKM_HASH_SLH_DSA (0x34UL)
#endif
#ifndef CKM_HASH_SLH_DSA_SHA224
// Each of these ten is 0x13 above the ML-DSA form with the same hash: SHA224 goes from 0x23 to
// 0x36 and SHAKE256 from 0x2C to 0x3F. The step does not hold for the general forms, 0x1F and
// 0x34, so no number should be worked out from another.
#define CKM_HASH_SLH_DSA_SHA224 (0x36UL)
#define CKM_HASH_SLH_DSA_SHA256 (0x37UL)
#define CKM_HASH_SLH_DSA_SHA384 (0x38UL)
#define CKM_HASH_SLH_DSA_SHA512 (0x39UL)
#define CKM_HASH_SLH_DSA_SHA3_224 (0x3AUL)
#define CKM_HASH_SLH_DSA_SHA3_256 (0x3BUL)
#define CKM_HASH_SLH_DSA_SHA3_384 (0x3CUL)
#define CKM_HASH_SLH_DSA_SHA3_512 (0x3DUL)
#define CKM_HASH_SLH_DSA_SHAKE128 (0x3EUL)
#define CKM_HASH_SLH_DSA_SHAKE256 (0x3FUL)
#endif

// The parameter of CKM_ML_DSA and CKM_SLH_DSA, and of their pre-hash forms.
#ifndef CKH_HEDGE_PREFERRED
typedef CK_ULONG CK_HEDGE_TYPE;
// Hedged signing mixes fresh randomness into the signature. This value lets the token sign without
// it when it has to, and being zero it is also what a zeroed parameter struct asks for.
#define CKH_HEDGE_PREFERRED (0x0UL)
// The token must fail rather than sign without fresh randomness.
#define CKH_HEDGE_REQUIRED (0x1UL)
// The same key, message and context then give the same signature each time, which suits
// known-answer tests.
#define CKH_DETERMINISTIC_REQUIRED (0x2UL)

// Optional: Module::SignInit passes a null parameter of length 0, which stands for
// CKH_HEDGE_PREFERRED and an empty context. A caller that does pass one sets ulParameterLen to the
// size of this struct.
typedef struct CK_SIGN_ADDITIONAL_CONTEXT {
  CK_HEDGE_TYPE hedgeVariant;
  // Borrowed, not owned: the bytes have to stay valid while the mechanism is being handed over. An
  // empty context is a null pointer with length 0.
  CK_BYTE_PTR pContext;
  // At most 255, since the signature scheme stores the length in a single byte. The verifier has
  // to give the same context bytes, or a good signature is refused.
  CK_ULONG ulContextLen;
} CK_SIGN_ADDITIONAL_CONTEXT;
typedef CK_SIGN_ADDITIONAL_CONTEXT* CK_SIGN_ADDITIONAL_CONTEXT_PTR;

// Starts with the same three members as CK_SIGN_ADDITIONAL_CONTEXT, but the two cannot stand in
// for each other: with 8-byte longs and pointers this one takes 32 bytes and the other 24, and
// ulParameterLen has to match the mechanism.
typedef struct CK_HASH_SIGN_ADDITIONAL_CONTEXT {
  CK_HEDGE_TYPE hedgeVariant;
  CK_BYTE_PTR pContext;
  CK_ULONG ulContextLen;
  // A digest mechanism such as CKM_SHA256, not CKM_HASH_ML_DSA_SHA256. It has to match the data,
  // 32 bytes in that case, because the identity of the hash is signed along with the digest.
  CK_MECHANISM_TYPE hash;
} CK_HASH_SIGN_ADDITIONAL_CONTEXT;
typedef CK_HASH_SIGN_ADDITIONAL_CONTEXT* CK_HASH_SIGN_ADDITIONAL_CONTEXT_PTR;
#endif

// ---- Interfaces and the 3.0 function list ----
#ifndef CKF_INTERFACE_FORK_SAFE
#define CKF_INTERFACE_FORK_SAFE (0x1UL)
// Shares its bit with CKF_INTERFACE_FORK_SAFE without a clash, as the two go into different
// fields: this one into the flags of the message Next calls, the other into CK_INTERFACE.
#define CKF_END_OF_MESSAGE (0x1UL)

// One named function list that a module offers. A module may offer several, such as a 2.40 and a
// 3.0 list under the same name, so the version inside the list matters as much as the name.
typedef struct CK_INTERFACE {
  // NUL-terminated. The standard interface is called "PKCS 11", with a blank and no number sign;
  // other names belong to vendors.
  CK_UTF8CHAR* pInterfaceName;
  // Untyped because the struct behind it varies, though each begins with a CK_VERSION. Read that
  // before casting: taking a 2.40 list for a 3.0 one would read past its end.
  CK_VOID_PTR pFunctionList;
  CK_FLAGS flags;
} CK_INTERFACE;
typedef CK_INTERFACE* CK_INTERFACE_PTR;
typedef CK_INTERFACE_PTR* CK_INTERFACE_PTR_PTR;

#ifdef __cplusplus
extern "C" {
#endif
// Works in two calls like C_GetSlotList: a null list gives the count, and a second call fills a
// buffer of that many records.
typedef CK_RV (*CK_C_GetInterfaceList)(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount);
// A null name asks for the module's default interface, and a null version leaves the version open.
// The record handed back belongs to the module, so it must not be freed or used after the library
// is unloaded.
typedef CK_RV (*CK_C_GetInterface)(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                   CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);
// C_Login with a user name added. Both strings carry a length, so neither needs a NUL.
typedef CK_RV (*CK_C_LoginUser)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen);
// The flags name the kinds of operation to end, such as CKF_SIGN; other active operations of the
// session go on.
typedef CK_RV (*CK_C_SessionCancel)(CK_SESSION_HANDLE hSession, CK_FLAGS flags);
// The message calls set up a key once and then handle many messages: Init, then a run of single or
// Begin and Next messages, then Final. C_Encrypt, by contrast, ends its operation after one
// message.
typedef CK_RV (*CK_C_MessageEncryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey);
// The parameter belongs to this one message and may be written to: with GCM a generated IV and the
// tag come back through it, not at the end of the ciphertext. It must therefore be writable.
typedef CK_RV (*CK_C_EncryptMessage)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                     CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
                                     CK_BYTE_PTR pPlaintext, CK_ULONG ulPlaintextLen, CK_BYTE_PTR pCiphertext,
                                     CK_ULONG_PTR pulCiphertextLen);
// The associated data has to be whole at this point, since the Next call has no argument for it.
typedef CK_RV (*CK_C_EncryptMessageBegin)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                          CK_ULONG ulAssociatedDataLen);
// The last part must carry CKF_END_OF_MESSAGE; without it the message stays open and is not
// completed.
typedef CK_RV (*CK_C_EncryptMessageNext)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen, CK_BYTE_PTR pPlaintextPart,
                                         CK_ULONG ulPlaintextPartLen, CK_BYTE_PTR pCiphertextPart,
                                         CK_ULONG_PTR pulCiphertextPartLen, CK_FLAGS flags);
// Ends the whole series and lets go of the key, where the end-of-message flag closes a single
// message.
typedef CK_RV (*CK_C_MessageEncryptFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_MessageDecryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey);
// With an authenticated cipher the tag to check goes in through the parameter, not behind the
// ciphertext.
typedef CK_RV (*CK_C_DecryptMessage)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                     CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
                                     CK_BYTE_PTR pCiphertext, CK_ULONG ulCiphertextLen, CK_BYTE_PTR pPlaintext,
                                     CK_ULONG_PTR pulPlaintextLen);
typedef CK_RV (*CK_C_DecryptMessageBegin)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                          CK_ULONG ulAssociatedDataLen);
// Plaintext of the early parts comes out before the tag is checked with the last one, so the
// caller should hold it back until that last call succeeds.
typedef CK_RV (*CK_C_DecryptMessageNext)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen, CK_BYTE_PTR pCiphertextPart,
                                         CK_ULONG ulCiphertextPartLen, CK_BYTE_PTR pPlaintextPart,
                                         CK_ULONG_PTR pulPlaintextPartLen, CK_FLAGS flags);
typedef CK_RV (*CK_C_MessageDecryptFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_MessageSignInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey);
// A null signature pointer asks for the length, as with C_Sign. Unlike C_Sign, a finished
// signature leaves the operation ready for the next message.
typedef CK_RV (*CK_C_SignMessage)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                  CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                  CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_SignMessageBegin)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen);
// There is no flag for the last part: a null pulSignatureLen says that more data follows, and a
// non-null one ends the message and asks for the signature.
typedef CK_RV (*CK_C_SignMessageNext)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                      CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                      CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_MessageSignFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_MessageVerifyInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey);
// The signature is input here, so its length goes by value rather than through a pointer.
typedef CK_RV (*CK_C_VerifyMessage)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                    CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                    CK_ULONG ulSignatureLen);
typedef CK_RV (*CK_C_VerifyMessageBegin)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen);
// A null signature pointer says that more data follows; the part that brings the signature is the
// last and gives the verdict.
typedef CK_RV (*CK_C_VerifyMessageNext)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                        CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                        CK_ULONG ulSignatureLen);
typedef CK_RV (*CK_C_MessageVerifyFinal)(CK_SESSION_HANDLE hSession);
#ifdef __cplusplus
}
#endif

// The 68 slots of the 2.40 list, in its order.
#define TOLVANE_CK_FUNCTION_LIST_2_40_SLOTS                                                         \
  CK_C_Initialize C_Initialize;                                                                    \
  CK_C_Finalize C_Finalize;                                                                        \
  CK_C_GetInfo C_GetInfo;                                                                          \
  CK_C_GetFunctionList C_GetFunctionList;                                                          \
  CK_C_GetSlotList C_GetSlotList;                                                                  \
  CK_C_GetSlotInfo C_GetSlotInfo;                                                                  \
  CK_C_GetTokenInfo C_GetTokenInfo;                                                                \
  CK_C_GetMechanismList C_GetMechanismList;                                                        \
  CK_C_GetMechanismInfo C_GetMechanismInfo;                                                        \
  CK_C_InitToken C_InitToken;                                                                      \
  CK_C_InitPIN C_InitPIN;                                                                          \
  CK_C_SetPIN C_SetPIN;                                                                            \
  CK_C_OpenSession C_OpenSession;                                                                  \
  CK_C_CloseSession C_CloseSession;                                                                \
  CK_C_CloseAllSessions C_CloseAllSessions;                                                        \
  CK_C_GetSessionInfo C_GetSessionInfo;                                                            \
  CK_C_GetOperationState C_GetOperationState;                                                      \
  CK_C_SetOperationState C_SetOperationState;                                                      \
  CK_C_Login C_Login;                                                                              \
  CK_C_Logout C_Logout;                                                                            \
  CK_C_CreateObject C_CreateObject;                                                                \
  CK_C_CopyObject C_CopyObject;                                                                    \
  CK_C_DestroyObject C_DestroyObject;                                                              \
  CK_C_GetObjectSize C_GetObjectSize;                                                              \
  CK_C_GetAttributeValue C_GetAttributeValue;                                                      \
  CK_C_SetAttributeValue C_SetAttributeValue;                                                      \
  CK_C_FindObjectsInit C_FindObjectsInit;                                                          \
  CK_C_FindObjects C_FindObjects;                                                                  \
  CK_C_FindObjectsFinal C_FindObjectsFinal;                                                        \
  CK_C_EncryptInit C_EncryptInit;                                                                  \
  CK_C_Encrypt C_Encrypt;                                                                          \
  CK_C_EncryptUpdate C_EncryptUpdate;                                                              \
  CK_C_EncryptFinal C_EncryptFinal;                                                                \
  CK_C_DecryptInit C_DecryptInit;                                                                  \
  CK_C_Decrypt C_Decrypt;                                                                          \
  CK_C_DecryptUpdate C_DecryptUpdate;                                                              \
  CK_C_DecryptFinal C_DecryptFinal;                                                                \
  CK_C_DigestInit C_DigestInit;                                                                    \
  CK_C_Digest C_Digest;                                                                            \
  CK_C_DigestUpdate C_DigestUpdate;                                                                \
  CK_C_DigestKey C_DigestKey;                                                                      \
  CK_C_DigestFinal C_DigestFinal;                                                                  \
  CK_C_SignInit C_SignInit;                                                                        \
  CK_C_Sign C_Sign;                                                                                \
  CK_C_SignUpdate C_SignUpdate;                                                                    \
  CK_C_SignFinal C_SignFinal;                                                                      \
  CK_C_SignRecoverInit C_SignRecoverInit;                                                          \
  CK_C_SignRecover C_SignRecover;                                                                  \
  CK_C_VerifyInit C_VerifyInit;                                                                    \
  CK_C_Verify C_Verify;                                                                            \
  CK_C_VerifyUpdate C_VerifyUpdate;                                                                \
  CK_C_VerifyFinal C_VerifyFinal;                                                                  \
  CK_C_VerifyRecoverInit C_VerifyRecoverInit;                                                      \
  CK_C_VerifyRecover C_VerifyRecover;                                                              \
  CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;                                                  \
  CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;                                                  \
  CK_C_SignEncryptUpdate C_SignEncryptUpdate;                                                      \
  CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;                                                  \
  CK_C_GenerateKey C_GenerateKey;                                                                  \
  CK_C_GenerateKeyPair C_GenerateKeyPair;                                                          \
  CK_C_WrapKey C_WrapKey;                                                                          \
  CK_C_UnwrapKey C_UnwrapKey;                                                                      \
  CK_C_DeriveKey C_DeriveKey;                                                                      \
  CK_C_SeedRandom C_SeedRandom;                                                                    \
  CK_C_GenerateRandom C_GenerateRandom;                                                            \
  CK_C_GetFunctionStatus C_GetFunctionStatus;                                                      \
  CK_C_CancelFunction C_CancelFunction;                                                            \
  CK_C_WaitForSlotEvent C_WaitForSlotEvent;

// The 24 slots 3.0 adds after them.
#define TOLVANE_CK_FUNCTION_LIST_3_0_SLOTS                                                          \
  CK_C_GetInterfaceList C_GetInterfaceList;                                                        \
  CK_C_GetInterface C_GetInterface;                                                                \
  CK_C_LoginUser C_LoginUser;                                                                      \
  CK_C_SessionCancel C_SessionCancel;                                                              \
  CK_C_MessageEncryptInit C_MessageEncryptInit;                                                    \
  CK_C_EncryptMessage C_EncryptMessage;                                                            \
  CK_C_EncryptMessageBegin C_EncryptMessageBegin;                                                  \
  CK_C_EncryptMessageNext C_EncryptMessageNext;                                                    \
  CK_C_MessageEncryptFinal C_MessageEncryptFinal;                                                  \
  CK_C_MessageDecryptInit C_MessageDecryptInit;                                                    \
  CK_C_DecryptMessage C_DecryptMessage;                                                            \
  CK_C_DecryptMessageBegin C_DecryptMessageBegin;                                                  \
  CK_C_DecryptMessageNext C_DecryptMessageNext;                                                    \
  CK_C_MessageDecryptFinal C_MessageDecryptFinal;                                                  \
  CK_C_MessageSignInit C_MessageSignInit;                                                          \
  CK_C_SignMessage C_SignMessage;                                                                  \
  CK_C_SignMessageBegin C_SignMessageBegin;                                                        \
  CK_C_SignMessageNext C_SignMessageNext;                                                          \
  CK_C_MessageSignFinal C_MessageSignFinal;                                                        \
  CK_C_MessageVerifyInit C_MessageVerifyInit;                                                      \
  CK_C_VerifyMessage C_VerifyMessage;                                                              \
  CK_C_VerifyMessageBegin C_VerifyMessageBegin;                                                    \
  CK_C_VerifyMessageNext C_VerifyMessageNext;                                                      \
  CK_C_MessageVerifyFinal C_MessageVerifyFinal;

// The order of the slots is a binary contract: a module fills them by position, so a moved or
// dropped line in either macro would send calls to the wrong function. With 8-byte pointers and
// normal alignment the size is 8 + 92 * 8 = 744 bytes.
typedef struct CK_FUNCTION_LIST_3_0 {
  // Has to come first, and has to be read before a slot beyond the first 68 is used, since a 2.40
  // list ends at C_WaitForSlotEvent.
  CK_VERSION version;
  // Macros rather than a nested struct make each slot a direct member, so a call such as
  // list->C_Sign is written the same way for each version of the list.
  TOLVANE_CK_FUNCTION_LIST_2_40_SLOTS
  TOLVANE_CK_FUNCTION_LIST_3_0_SLOTS
} CK_FUNCTION_LIST_3_0;
typedef CK_FUNCTION_LIST_3_0* CK_FUNCTION_LIST_3_0_PTR;
typedef CK_FUNCTION_LIST_3_0_PTR* CK_FUNCTION_LIST_3_0_PTR_PTR;
#endif  // CKF_INTERFACE_FORK_SAFE

// ---- The 3.2 function list ----
#ifndef CKS_LAST_VALIDATION_OK
typedef CK_ULONG CK_SESSION_VALIDATION_FLAGS_TYPE;
// The value to pass as the type argument of C_GetSessionValidationFlags. It also stands guard for
// all the 3.2 declarations down to the matching endif.
#define CKS_LAST_VALIDATION_OK (0x1UL)

// Carries the result of a call that answered CKR_PENDING, once C_AsyncComplete reports it done.
// Which members count depends on that call: bytes for a signature, a handle for a new object.
typedef struct CK_ASYNC_DATA {
  CK_ULONG ulVersion;
  CK_BYTE_PTR pValue;
  CK_ULONG ulValue;
  CK_OBJECT_HANDLE hObject;
  // Needed by calls that make two objects, such as C_GenerateKeyPair.
  CK_OBJECT_HANDLE hAdditionalObject;
} CK_ASYNC_DATA;
typedef CK_ASYNC_DATA* CK_ASYNC_DATA_PTR;

#ifdef __cplusplus
extern "C" {
#endif
// Makes a new secret key object and the ciphertext that carries it to the holder of the private
// key. The ciphertext has a length query like C_Sign's; for ML-KEM-768 it comes to 1088 bytes.
typedef CK_RV (*CK_C_EncapsulateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hPublicKey, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,
                                     CK_ULONG_PTR pulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey);
// Success does not prove that both sides share a secret: ML-KEM turns a damaged ciphertext into a
// different key instead of an error, so a mismatch shows only when the key is used.
typedef CK_RV (*CK_C_DecapsulateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hPrivateKey, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext, CK_ULONG ulCiphertextLen,
                                     CK_OBJECT_HANDLE_PTR phKey);
// Takes the signature before the data, the reverse of C_VerifyInit and C_Verify. SLH-DSA hashes
// the message together with a value from the signature, so with this order the message can follow
// in parts.
typedef CK_RV (*CK_C_VerifySignatureInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
// Has no signature argument because C_VerifySignatureInit was given it. This one call does the
// work of Update and Final for data held whole.
typedef CK_RV (*CK_C_VerifySignature)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen);
typedef CK_RV (*CK_C_VerifySignatureUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
typedef CK_RV (*CK_C_VerifySignatureFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_GetSessionValidationFlags)(CK_SESSION_HANDLE hSession, CK_SESSION_VALIDATION_FLAGS_TYPE type,
                                                CK_FLAGS* pFlags);
// The name is that of the call that went pending, such as "C_Sign". The answer is CKR_PENDING
// again while the work goes on, so the caller polls.
typedef CK_RV (*CK_C_AsyncComplete)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName,
                                    CK_ASYNC_DATA_PTR pResult);
// The number lets a later session take up the operation through C_AsyncJoin.
typedef CK_RV (*CK_C_AsyncGetID)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG_PTR pulID);
// Brings a buffer for the result, as the one given to the first call may be gone by now.
typedef CK_RV (*CK_C_AsyncJoin)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG ulID,
                                CK_BYTE_PTR pData, CK_ULONG ulData);
// The associated data is not part of the wrapped key but is bound to it: C_UnwrapKeyAuthenticated
// has to be given the same bytes, or it fails.
typedef CK_RV (*CK_C_WrapKeyAuthenticated)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                           CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
                                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
typedef CK_RV (*CK_C_UnwrapKeyAuthenticated)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                             CK_ULONG ulAttributeCount, CK_BYTE_PTR pAssociatedData,
                                             CK_ULONG ulAssociatedDataLen, CK_OBJECT_HANDLE_PTR phKey);
#ifdef __cplusplus
}
#endif

// The 3.0 list and the 12 slots 3.2 adds: 104 function pointers.
typedef struct CK_FUNCTION_LIST_3_2 {
  // Minor version 2 or above is what promises the slots from C_EncapsulateKey on; a 3.0 list stops
  // after 92.
  CK_VERSION version;
  // Expanding the same two macros keeps the first 92 slots at the offsets they have in
  // CK_FUNCTION_LIST_3_0, so code written for the older list can read this one. New slots may only
  // go at the end.
  TOLVANE_CK_FUNCTION_LIST_2_40_SLOTS
  TOLVANE_CK_FUNCTION_LIST_3_0_SLOTS
  CK_C_EncapsulateKey C_EncapsulateKey;
  // A filled slot does not prove support: a module that lacks a function puts in a stub that
  // answers CKR_FUNCTION_NOT_SUPPORTED.
  CK_C_DecapsulateKey C_DecapsulateKey;
  CK_C_VerifySignatureInit C_VerifySignatureInit;
  CK_C_VerifySignature C_VerifySignature;
  CK_C_VerifySignatureUpdate C_VerifySignatureUpdate;
  CK_C_VerifySignatureFinal C_VerifySignatureFinal;
  CK_C_GetSessionValidationFlags C_GetSessionValidationFlags;
  CK_C_AsyncComplete C_AsyncComplete;
  CK_C_AsyncGetID C_AsyncGetID;
  CK_C_AsyncJoin C_AsyncJoin;
  CK_C_WrapKeyAuthenticated C_WrapKeyAuthenticated;
  // Slot 104 and the last. With 8-byte pointers it lies at 8 + 103 * 8 = 832, and the struct ends
  // at 840; one slot more or less breaks the count in the header test.
  CK_C_UnwrapKeyAuthenticated C_UnwrapKeyAuthenticated;
} CK_FUNCTION_LIST_3_2;
typedef CK_FUNCTION_LIST_3_2* CK_FUNCTION_LIST_3_2_PTR;
typedef CK_FUNCTION_LIST_3_2_PTR* CK_FUNCTION_LIST_3_2_PTR_PTR;
#endif  // CKS_LAST_VALIDATION_OK
