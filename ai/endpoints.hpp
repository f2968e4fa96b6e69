#pragma once
// Finds OpenAI-compatible model servers already running on this machine.
#include <string>
#include <vector>

#include "ai/records.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::ai {

struct EndpointProbeOptions {
  std::vector<int> ports = {1234, 8080, 8000};  // LM Studio, llama.cpp and LocalAI defaults
  std::string host = "127.0.0.1";
  Duration timeout = std::chrono::seconds(2);  // each probe
};

// A port counts when GET /v1/models answers 200 with {"data":[{"id":..}]}; its product is
// named by the first of /api/v0/models, /props, /readyz that answers 200.
std::vector<DetectedEndpoint> detectEndpoints(const Context& ctx, const EndpointProbeOptions& opts = {});

}  // namespace cv::ai
