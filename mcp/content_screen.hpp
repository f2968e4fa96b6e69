#pragma once
// Content screening of tool arguments and results (also for the A2A gateway): every string
// inside a JSON value goes through the guardrails' pattern check.
#include <string>
#include <string_view>

#include "guardrails/record.hpp"

namespace cv::mcp {

struct ScreenedJson {
  std::string json;  // the value to use: as received, or rewritten
  bool blocked = false;
};

// Only when `g` has pattern checks. Every string value (object keys untouched) at any depth
// goes through guardrails::scrubContent; the first blocked one blocks the whole value.
// A rewritten value is re-encoded compactly. A value that does not decode passes as it
// is; a rewrite that is not valid UTF-8 any more, so cannot be re-encoded as it stands,
// blocks (the original must not go on in its place).
ScreenedJson screenJson(const guardrails::Guardrails* g, std::string_view json);

}  // namespace cv::mcp
