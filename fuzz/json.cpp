// JSON from outside: both readers, with the nesting limit, and the output of what they read.
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view text = fuzz::asText(data, size);
  if (auto j = parseJson(text)) {
    fuzz::require(parseJson(jsonCompact(*j)).has_value(), "compact output parses again");
    (void)jsonIndent(*j);
    (void)jsonString(*j, "a");
    (void)jsonInt(*j, "n");
    (void)jsonBool(*j, "b");
  }
  if (auto j = parseOrderedJson(text)) {
    fuzz::require(parseOrderedJson(jsonIndent(*j)).has_value(), "indented output parses again");
  }
  return 0;
}
