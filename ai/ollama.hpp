#pragma once
// Clients of the model backends: Ollama's own API, and the model list of any
// OpenAI-compatible server.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ai/records.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/client.hpp"

namespace cv::ai {

inline constexpr const char* kDefaultOllamaUpstream = "http://127.0.0.1:11434";

struct OllamaOptions {
  Duration timeout = std::chrono::seconds(10);  // every call but pull
  // A pull has no total limit (models are large), but a stream that stays silent this long
  // is given up, so a stalled download cannot hold the model sync forever.
  Duration pullIdleTimeout = std::chrono::minutes(10);
};

class OllamaClient {
 public:
  // The API paths are appended to the path of `base`, before any query it carries.
  explicit OllamaClient(std::string base, OllamaOptions opts = {});

  Status ping(const Context& ctx);                                  // GET /api/version
  Result<std::vector<ModelInfo>> models(const Context& ctx);        // GET /api/tags
  // POST /api/pull, streamed; `progress` gets (completed, total) for each object with a total.
  Status pull(const Context& ctx, const std::string& model,
              const std::function<void(int64_t completed, int64_t total)>& progress);
  Status remove(const Context& ctx, const std::string& model);      // DELETE /api/delete

 private:
  std::string base_;
  net::Client client_;
  net::Client pullClient_;
};

inline constexpr Duration kOpenAIProbeTimeout = std::chrono::seconds(10);
// GET <base>/v1/models must answer 200.
Status pingOpenAI(const Context& ctx, const std::string& base, Duration timeout = kOpenAIProbeTimeout);
// The ids of that list as models with only a name.
Result<std::vector<ModelInfo>> listModelsOpenAI(const Context& ctx, const std::string& base,
                                                Duration timeout = kOpenAIProbeTimeout);

}  // namespace cv::ai
