// Guardrail pattern checks on patterns and bodies from outside. The input is a mode byte
// (bit 0: redact, bit 1: PII redaction), then blocked patterns one per line up to an empty
// line, then the body, screened as a request and as a reply.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "guardrails/messages.hpp"
#include "guardrails/patterns.hpp"

namespace {

void checkScreened(const cv::guardrails::Screened& s) {
  if (s.blocked) {
    cv::fuzz::require(!s.body.has_value() && !s.reason.empty(), "a block carries a reason and no body");
    return;
  }
  if (!s.body) return;
  auto json = cv::parseJson(*s.body);
  cv::fuzz::require(json.has_value(), "a rewritten body is JSON");
  cv::fuzz::require(cv::validUtf8(*s.body), "a rewritten body is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view input = fuzz::asText(data, size);
  if (input.empty()) return 0;
  guardrails::Guardrails g;
  g.blockedAction = (input[0] & 1) ? "redact" : "block";
  g.piiRedact = (input[0] & 2) != 0;
  input.remove_prefix(1);
  size_t end = input.find("\n\n");
  std::string_view patterns = input.substr(0, end);
  std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 2);
  if (!patterns.empty()) g.blockedPatterns = split(patterns, '\n');

  checkScreened(guardrails::apply(g, body));
  checkScreened(guardrails::applyResponse(g, body));
  (void)guardrails::redactPII(body);
  (void)guardrails::extractMessages(body);
  (void)guardrails::extractResponseMessages(body);
  (void)guardrails::nestedTooDeep(body);
  return 0;
}
