#pragma once
// What the machine has: memory, processors, the first NVIDIA GPU and free disk space.
// Hosted servers put these figures into their status reports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

struct GpuInfo {
  std::string name;       // empty when there is no NVIDIA GPU or nvidia-smi fails
  int64_t vramBytes = 0;
  bool operator==(const GpuInfo&) const = default;
};

class Hardware {
 public:
  virtual ~Hardware() = default;
  virtual int64_t totalMemoryBytes() = 0;  // 0 when unknown
  virtual int logicalCpus() = 0;
  virtual GpuInfo firstNvidiaGpu(const Context& ctx) = 0;
  // Bytes free to the calling user on the volume holding `path`; 0 on failure.
  virtual int64_t freeDiskBytes(const std::string& path) = 0;
};

// The nvidia-smi query: name and total memory of each GPU, one line each, in MiB.
std::vector<std::string> nvidiaSmiArgv();
// The first line of that query's output: "NAME, MiB". Fewer than two fields gives no GPU;
// a memory field that is not a whole number gives 0 bytes.
GpuInfo parseNvidiaSmi(std::string_view output);

// Runs a program by argument list with a time limit: (exit code, output) or an error.
using RunCommand =
    std::function<Result<std::pair<int, std::string>>(const Context&, const std::vector<std::string>&, Duration)>;

// The Linux implementation: /proc/meminfo, the online processors, nvidia-smi through `run`
// (limited to `nvidiaSmiTimeout`), statvfs.
std::unique_ptr<Hardware> makeLinuxHardware(RunCommand run, Duration nvidiaSmiTimeout = std::chrono::seconds(4));
// statvfs of `path`: blocks available to unprivileged users; 0 on failure.
int64_t statvfsFreeBytes(const std::string& path);

}  // namespace cv::platform
