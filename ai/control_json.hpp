#pragma once
// JSON of the control-server calls of the model runtime: the published Ollama release,
// the desired model lists, and pull progress.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::ai {

struct RuntimeRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::string archive;  // "tgz", "zip", "zst", "none" or ""
  std::string binPath;  // inside the unpacked archive, relative to the managed folder
};
Result<RuntimeRelease> parseRuntimeRelease(std::string_view body);

struct DesiredModels {
  std::vector<std::string> desired;
  std::vector<std::string> remove;
};
Result<DesiredModels> parseDesiredModels(std::string_view body);

std::string modelProgressBody(const std::string& model, int percent);

}  // namespace cv::ai
