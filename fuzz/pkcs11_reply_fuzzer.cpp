// The PKCS#11 module's scanners of the daemon's reply lines (plain C, its own
// JSON and base64): every key the module asks for is found or not, strings
// come out terminated within their buffer, and base64 decodes to no more than
// its text holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/pkcs11/daemon.h"
#include "fuzz.h"
#include "pkcs11module/module.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  drivers::pkcs11::Response s;
  s.Slots = {1, 2};
  s.SessionID = 9;
  s.Signature = base::ToBytes("signature");
  return {base::ToBytes(drivers::pkcs11::EncodeResponse(s)),
          base::ToBytes("{\"attrs\":[{\"type\":3,\"value\":\"bGFiZWw=\"},{\"type\":4,\"sensitive\":true}],"
                        "\"label\":\"t\\u00e9st \\ud83d\\ude00\",\"model\":\"m\\\"x\",\"mechs\":[1,64,4224],"
                        "\"mechMinKey\":256,\"mechMaxKey\":4096,\"mechFlags\":8193,\"handles\":[18446744073709551615]}"),
          base::ToBytes("{\"error\":\"no such key\",\"code\":130}")};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvane::fuzz::Check;
  // The module reads a line as a C string: it ends at the first zero byte.
  std::string line(reinterpret_cast<const char*>(data), size);
  const char* text = line.c_str();
  for (const char* key : {"attrs", "error", "shutdown", "value", "sensitive", "unavailable"}) (void)json_find(text, key);
  for (const char* key : {"label", "model", "value", "signature"}) {
    char buf[33];
    std::memset(buf, 'x', sizeof buf);
    if (json_str(text, key, buf, sizeof buf) == 0) Check(std::memchr(buf, 0, sizeof buf) != nullptr, "json_str cut unterminated");
    size_t len = 0;
    if (char* dup = json_str_dup(text, key, &len)) {
      Check(std::strlen(dup) <= len && len <= std::strlen(text), "json_str_dup longer than its text");
      size_t n = 0;
      if (unsigned char* bytes = base64_decode(dup, len, &n)) {
        Check(n <= len / 4 * 3 + 3, "base64 decoded to more than its text holds");
        std::free(bytes);
      }
      std::free(dup);
    }
  }
  for (const char* key : {"code", "mechFlags", "mechMaxKey", "mechMinKey", "sessionID"}) {
    (void)json_uint(text, key);
    (void)json_int(text, key);
  }
  for (const char* key : {"handles", "mechs", "slots"}) {
    uint64_t out[8];
    Check(json_int_array(text, key, out, 8) <= 8, "json_int_array past its capacity");
  }
  char escaped[64];
  size_t n = json_escape(text, escaped, sizeof escaped);
  Check(n < sizeof escaped && escaped[n] == '\0', "json_escape past its buffer");
  return 0;
}
