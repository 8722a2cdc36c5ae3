// An entry with a planted finding, for the test that shows a replay run fails
// and names the input when an entry finds something.
#include "fuzz.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() { return {base::ToBytes("harmless"), base::ToBytes("planted")}; }

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvane::fuzz::Check(tolvane::fuzz::Text({data, size}) != "planted", "the planted finding");
  return 0;
}
