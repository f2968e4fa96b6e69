#pragma once
// Content screening of an agent or tool payload: a JSON value of any shape, whose every
// string (object keys aside, at any depth) goes through the pattern checks.
#include <nlohmann/json_fwd.hpp>

#include "guardrails/record.hpp"

namespace cv::guardrails {

struct PayloadScreen {
  bool blocked = false;  // the first blocked string blocks the whole value
  bool changed = false;  // some string was redacted in place
  // Blocked because a redaction left a string that is not valid UTF-8, so the value could
  // not be encoded again (and the original must not go on in its place).
  bool unencodable = false;
};

// Runs scrubContent over every string value inside `value`, rewriting it in place. Does
// nothing unless the guardrails have pattern checks (PII redaction or a blocked pattern).
PayloadScreen screenPayload(const Guardrails& g, nlohmann::json& value);

}  // namespace cv::guardrails
