#pragma once
// The token counts of an OpenAI-style reply, found without decoding it: the reply may be an
// event stream, or only its last part may be at hand.
#include <cstdint>
#include <string_view>

namespace cv::gateway {

struct TokenUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  bool found = false;  // either count is above 0
};

// From the last "usage" key on: the first "prompt_tokens" and "completion_tokens", each
// followed by colons and spaces and decimal digits (none: 0). For a stream this is the
// usage of the last event that has one.
TokenUsage extractUsage(std::string_view bytes);

}  // namespace cv::gateway
