#pragma once
// Keeps the local Ollama's models in line with the control server's wishes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ai/control_json.hpp"
#include "ai/ollama.hpp"
#include "base/context.hpp"

namespace cv::ai {

using PullProgress = std::function<void(const std::string& model, int64_t completed, int64_t total)>;

// Pulls the desired models that are missing and deletes the listed ones that are present;
// each failure is logged and the others go on. Gives the model count after a successful
// removal (0: the last model is gone), else -1.
int reconcileModels(const Context& ctx, const std::string& upstream, const std::vector<std::string>& desired,
                    const PullProgress& progress, const std::vector<std::string>& remove,
                    const OllamaOptions& opts = {});

// GET <base>/api/devices/<id>/ai-desired (10 s).
Result<DesiredModels> fetchDesiredModels(const Context& ctx, const std::string& baseURL, const std::string& deviceId,
                                         const std::string& token);
// PATCH <base>/api/devices/<id>/ai-model-progress with {"model","percent"} (8 s).
Status reportModelPull(const Context& ctx, const std::string& baseURL, const std::string& deviceId,
                       const std::string& token, int percent, const std::string& model);

}  // namespace cv::ai
