#pragma once
// Records the AI node shares with the control server: model descriptions, hardware
// resources, local endpoints found by probing, and the status report itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::ai {

struct ModelInfo {
  std::string name;
  int64_t size = 0;
  std::string family;         // left out of JSON when empty
  std::string parameterSize;  // left out of JSON when empty
  std::string quantization;   // left out of JSON when empty
  bool operator==(const ModelInfo&) const = default;
};

struct Resources {
  int64_t ramBytes = 0;
  int64_t vramBytes = 0;
  std::string gpu;
  int cpuCores = 0;
  int64_t freeDiskBytes = 0;
};

struct DetectedEndpoint {
  std::string url;
  int port = 0;
  std::string product;
  bool operator==(const DetectedEndpoint&) const = default;
};

// One status report. `models` is absent (JSON null) when the backend could not be asked,
// and an empty list ([]) when it has no models.
struct StatusUpdate {
  int listenPort = 0;
  std::string certSha256;
  std::optional<std::vector<ModelInfo>> models;
  Resources resources;
  std::string lastError;
  std::string backendState;
  int backendProgress = 0;
  std::vector<DetectedEndpoint> detectedEndpoints;  // JSON null when empty
};

}  // namespace cv::ai
