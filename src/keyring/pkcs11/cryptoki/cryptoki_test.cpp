/*
 * Checks the names and lookup of return values, the trimming of token labels, the refusal of
 * libraries that are not PKCS#11 modules, and the function list layouts. No token or working
 * module is needed: the libraries opened here fail before any C_Initialize.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/file.h"
#include "keyring/pkcs11/cryptoki/cryptoki.h"

namespace tolvane::keyring::pkcs11::cryptoki {
namespace {

TEST(ReturnValueName, StandardVendorAndUnknown) {
  struct Case {
    CK_RV rv;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {CKR_OK, "CKR_OK"},
           {0xA0, "CKR_PIN_INCORRECT"},
           {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
           {0x150, "CKR_BUFFER_TOO_SMALL"},
           {0x1C4, "CKR_PUBLIC_KEY_INVALID"},
           {0x200, "CKR_FUNCTION_REJECTED"},
           {0x202, "CKR_OPERATION_CANCEL_FAILED"},
           {0x209, "CKR_PARAMETER_SET_NOT_SUPPORTED"},
           {0x80000000UL, "CKR_VENDOR_DEFINED+0x0"},
           {0x80000A01UL, "CKR_VENDOR_DEFINED+0xA01"},
           {0x4, "unknown return value"},
           {0x3FF, "unknown return value"},
       }) {
    EXPECT_EQ(ReturnValueName(c.rv), c.want) << c.rv;
  }
}

TEST(RVError, TextAndValue) {
  base::Error e = RVErr(CKR_PIN_INCORRECT);
  EXPECT_EQ(e.Message(), "pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_EQ(RVErr(CKR_GENERAL_ERROR).Message(), "pkcs11: 0x5: CKR_GENERAL_ERROR");
  // The RVErr is passed as a cause of the wrapper, and its code must still be found there; an
  // error with no such cause gives nullopt.
  base::Error wrapped("pkcs11: login: " + e.Message(), {e});
  EXPECT_EQ(ReturnValueOf(wrapped), CKR_PIN_INCORRECT);
  EXPECT_EQ(ReturnValueOf(base::Error("plain")), std::nullopt);
}

TEST(TokenLabel, TrailingBlanksOnly) {
  CK_TOKEN_INFO info{};
  std::memset(info.label, ' ', sizeof info.label);
  // Nine bytes, the leading blank included and the NUL left out, so 23 blanks of padding follow in
  // the 32-byte field.
  std::memcpy(info.label, " my token", 9);
  EXPECT_EQ(TokenLabel(info), " my token");
  std::memset(info.label, 'x', sizeof info.label);
  EXPECT_EQ(TokenLabel(info), std::string(32, 'x'));
}

TEST(Module, LibrariesThatDoNotLoad) {
  for (std::string path : {"/nonexistent/module.so", "libm.so.6", ""}) {
    auto m = Module::Open(path);
    ASSERT_FALSE(m) << path;
    // Only the first path has a slash and no file, so it stops before dlopen. The empty path opens
    // the running program, which, like libm, lacks C_GetFunctionList.
    const bool missing = path == "/nonexistent/module.so";
    EXPECT_EQ(m.error().Message(), "pkcs11: failed to load library " + path +
                                       (missing ? ": no such file" : ": not a PKCS#11 module (no C_GetFunctionList)"));
    EXPECT_EQ(m.error().Is(base::ErrNotExist), missing) << path;
    EXPECT_EQ(m.error().Is(ErrNotAModule), !missing) << path;
  }
}

TEST(Header, FunctionListLayouts) {
  // A version, then 68, 92 and 104 function pointers.
  EXPECT_EQ(offsetof(CK_FUNCTION_LIST_3_2, C_GetInterfaceList), offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) + 8);
  EXPECT_EQ(offsetof(CK_FUNCTION_LIST_3_2, C_MessageVerifyFinal), offsetof(CK_FUNCTION_LIST_3_0, C_MessageVerifyFinal));
  // Counting from C_Initialize leaves out the version and the padding after it.
  EXPECT_EQ((sizeof(CK_FUNCTION_LIST_3_2) - offsetof(CK_FUNCTION_LIST_3_2, C_Initialize)) / sizeof(void*), 104u);
  EXPECT_EQ((sizeof(CK_FUNCTION_LIST_3_0) - offsetof(CK_FUNCTION_LIST_3_0, C_Initialize)) / sizeof(void*), 92u);
  EXPECT_EQ(CKM_ML_DSA, 0x1DUL);
  EXPECT_EQ(CKK_ML_DSA, 0x4AUL);
  EXPECT_EQ(CKA_PARAMETER_SET, 0x61DUL);
}

}  // namespace
}  // namespace tolvane::keyring::pkcs11::cryptoki
