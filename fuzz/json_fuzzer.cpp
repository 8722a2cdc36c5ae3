// The JSON reader with the project's encoder rules: a text parses or fails,
// and what parses encodes into a text that reads back as the same value.
#include "base/json.h"
#include "fuzz.h"

namespace tolvane::fuzz {

std::vector<base::Bytes> Seeds() {
  return {base::ToBytes(
              R"({"name":"r\u00e4ksm\u00f6rg\u00e5s \ud83d\ude00","n":-12.5e+3,"big":18446744073709551615,)"
              R"("list":[1,true,false,null,{"a":[[],{}]}],"esc":"\"\\\/\b\f\n\r\t","nested":{"k":{"k":{"k":"v"}}}})"),
          base::ToBytes(R"([{"Op":"sign","SessionID":3,"Data":"ZGF0YQ==","Template":[{"Type":3,"Value":"bGFiZWw="}]}])")};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  std::string_view text = fuzz::Text(base::ByteSpan(data, size));
  (void)base::ParseJSON(text, 8, base::kMaxPeerMembers);
  auto j = base::ParseJSON(text, 16);
  if (!j) return 0;
  std::string again = base::EncodeJSON(*j);
  auto back = base::ParseJSON(again, 16);
  fuzz::Check(back.has_value(), "an encoded value does not parse");
  fuzz::Check(base::EncodeJSON(*back) == again, "an encoded value reads back as another");
  if (j->is_object()) {
    std::string s;
    (void)base::GetString(*j, "name", s);
    uint64_t u = 0;
    (void)base::GetUint64(*j, "big", u);
    std::vector<std::string> list;
    (void)base::GetStringList(*j, "list", list);
    (void)base::FindKeyFold(*j, "NAME");
  }
  return 0;
}
