#pragma once
// Hardware with figures set by the test; records the paths asked about.
#include <mutex>
#include <vector>

#include "platform/hardware.hpp"

namespace cv::platform {

class FakeHardware final : public Hardware {
 public:
  int64_t memory = 0;
  int cpus = 0;
  GpuInfo gpu;
  int64_t freeDisk = 0;

  int64_t totalMemoryBytes() override { return memory; }
  int logicalCpus() override { return cpus; }
  GpuInfo firstNvidiaGpu(const Context&) override { return gpu; }
  int64_t freeDiskBytes(const std::string& path) override;
  std::vector<std::string> diskPaths();

 private:
  std::mutex mu_;  // guards diskPaths_
  std::vector<std::string> diskPaths_;
};

}  // namespace cv::platform
