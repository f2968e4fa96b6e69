#pragma once
// The node's own JSON: the status report to the control server and the health reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/records.hpp"

namespace cv::ai {

// All twelve keys, zero values included; "models" null without a list, "detected_endpoints"
// null when empty.
std::string statusUpdateJson(const StatusUpdate& s);

std::string healthJson(const std::string& backend, const std::optional<std::vector<ModelInfo>>& models,
                       int64_t uptimeSec);

}  // namespace cv::ai
