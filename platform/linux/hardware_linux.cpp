/*
 * Reads memory, processor, GPU and disk figures from the running system. A reading that fails
 * comes back as 0 or an empty GpuInfo instead of an error, so callers must take those as unknown.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>

#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/hardware.hpp"

namespace cv::platform {
namespace {

class LinuxHardware final : public Hardware {
 public:
  LinuxHardware(RunCommand run, Duration timeout) : run_(std::move(run)), timeout_(timeout) {}

  int64_t totalMemoryBytes() override {
    auto text = readFile("/proc/meminfo");  // opened close-on-exec, as every descriptor here
    if (!text) return 0;
    std::istringstream in(*text);
    std::string key, unit;
    int64_t value = 0;
    while (in >> key >> value) {
      // Drops the rest of the line, so the next read starts at a key whether or not a unit was
      // given. "MemTotal: 2048 kB" yields 2048 * 1024 = 2097152.
      std::getline(in, unit);
      if (key == "MemTotal:") return value * 1024;  // reported in kB
    }
    return 0;
  }

  int logicalCpus() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  }

  GpuInfo firstNvidiaGpu(const Context& ctx) override {
    if (!run_) return {};
    auto out = run_(ctx, nvidiaSmiArgv(), timeout_);
    // The GPU output is parsed only after exit status 0.
    if (!out || out->first != 0) return {};
    return parseNvidiaSmi(out->second);
  }

  int64_t freeDiskBytes(const std::string& path) override { return statvfsFreeBytes(path); }

 private:
  RunCommand run_;
  Duration timeout_;
};

}  // namespace

int64_t statvfsFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail leaves out blocks reserved for root. Both factors are widened first: 1000000 blocks
  // of 4096 bytes exceed 32 signed bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::unique_ptr<Hardware> makeLinuxHardware(RunCommand run, Duration nvidiaSmiTimeout) {
  return std::make_unique<LinuxHardware>(std::move(run), nvidiaSmiTimeout);
}

}  // namespace cv::platform
