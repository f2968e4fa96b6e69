/*
 * Gathers one hardware snapshot from the platform layer, with free disk measured at the nearest
 * existing place on the given path.
 */
#include "ai/resources.hpp"

#include <filesystem>

namespace cv::ai {

int64_t freeDiskBytesAt(platform::Hardware& hw, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(path).lexically_normal();
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  // A relative path of which no part exists, such as "a/b", shrinks to "a" and then to nothing;
  // the original text is passed on in that case.
  return hw.freeDiskBytes(p.empty() ? path : p.string());
}

Resources detectResources(const Context& ctx, platform::Hardware& hw, const std::string& diskPath) {
  Resources r;
  r.ramBytes = hw.totalMemoryBytes();
  auto gpu = hw.firstNvidiaGpu(ctx);
  r.gpu = gpu.name;
  r.vramBytes = gpu.vramBytes;
  r.cpuCores = hw.logicalCpus();
  r.freeDiskBytes = freeDiskBytesAt(hw, diskPath);
  return r;
}

}  // namespace cv::ai
