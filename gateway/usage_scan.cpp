/*
 * Reads token counts from reply bytes by plain text search: the last "usage" key fixes the start,
 * and each count is then looked up from there on its own, so their order does not matter.
 */
#include "gateway/usage_scan.hpp"

namespace cv::gateway {
namespace {

// Digits beyond this many are ignored, so a hostile count cannot overflow.
constexpr size_t kMaxCountDigits = 18;

int64_t countAfter(std::string_view bytes, std::string_view key) {
  size_t at = bytes.find(key);
  if (at == std::string_view::npos) return 0;
  size_t i = at + key.size();
  while (i < bytes.size() && (bytes[i] == ':' || bytes[i] == ' ')) ++i;
  int64_t n = 0;
  for (size_t digits = 0; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i, ++digits) {
    // Further digits are skipped over but not added: 18 nines fit in int64_t, whose maximum has 19
    // digits.
    if (digits < kMaxCountDigits) n = n * 10 + (bytes[i] - '0');
  }
  return n;
}

}  // namespace

TokenUsage extractUsage(std::string_view bytes) {
  size_t at = bytes.rfind("\"usage\"");
  if (at == std::string_view::npos) return {};
  std::string_view rest = bytes.substr(at);
  TokenUsage u;
  u.promptTokens = countAfter(rest, "\"prompt_tokens\"");
  u.completionTokens = countAfter(rest, "\"completion_tokens\"");
  u.found = u.promptTokens > 0 || u.completionTokens > 0;
  return u;
}

}  // namespace cv::gateway
