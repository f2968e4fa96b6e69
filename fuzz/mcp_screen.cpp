// Content screening of tool arguments: a value that passes is valid JSON in valid UTF-8.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mcp/content_screen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cv::guardrails::Guardrails guard = [] {
    cv::guardrails::Guardrails g;
    g.piiRedact = true;
    g.blockedPatterns = {"/a\\C/", "secret"};
    g.blockedAction = "redact";
    return g;
  }();
  std::string_view in = cv::fuzz::asText(data, size);
  auto out = cv::mcp::screenJson(&guard, in);
  if (out.blocked || out.json == in) return 0;
  cv::fuzz::require(cv::parseJson(out.json).has_value(), "a rewritten value is JSON");
  cv::fuzz::require(cv::validUtf8(out.json), "a rewritten value is valid UTF-8");
  return 0;
}
