#pragma once
// The JSON of the Ollama API and of OpenAI-style model lists, parsed and written in one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "base/error.hpp"

namespace cv::ai {

// GET /api/tags: "models" with "name", "size" and "details" (family, parameter_size,
// quantization_level).
Result<std::vector<ModelInfo>> parseOllamaTags(std::string_view body);

// One object of the streamed /api/pull reply.
struct PullEvent {
  std::string status;
  std::string error;
  int64_t total = 0;
  int64_t completed = 0;
};
Result<PullEvent> parsePullEvent(std::string_view text);

std::string ollamaPullBody(const std::string& model);    // {"name":..,"stream":true}
std::string ollamaDeleteBody(const std::string& model);  // {"name":..}

// GET /v1/models of an OpenAI-compatible server: {"data":[{"id":..}]}. Fails when the body
// does not have that shape; ids that are empty are left out.
Result<std::vector<ModelInfo>> parseOpenAIModels(std::string_view body);

}  // namespace cv::ai
