/*
 * Builds the nvidia-smi command line and parses its answer, keeping the GPU's name even when its
 * memory field is unreadable.
 */
#include "platform/hardware.hpp"

#include <charconv>

#include "base/text.hpp"

namespace cv::platform {

std::vector<std::string> nvidiaSmiArgv() {
  return {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
}

GpuInfo parseNvidiaSmi(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  auto fields = split(first, ',');
  if (fields.size() < 2) return {};
  GpuInfo gpu;
  gpu.name = std::string(trimSpace(fields[0]));
  std::string_view mib = trimSpace(fields[1]);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(mib.data(), mib.data() + mib.size(), value);
  // The whole field must be a number. Shifting by 20 turns MiB into bytes: 8192 becomes
  // 8589934592.
  if (ec == std::errc() && end == mib.data() + mib.size() && value >= 0) gpu.vramBytes = value << 20;
  return gpu;
}

}  // namespace cv::platform
