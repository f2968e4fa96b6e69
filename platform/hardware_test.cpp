/*
 * Pins how a line of nvidia-smi CSV becomes a GpuInfo, and how the Linux hardware probe runs that
 * program through an injected runner. The lambda takes the place of the process, so the test
 * controls exit code and output; the memory, CPU and disk figures come from the machine the test
 * runs on, so they are only compared with zero.
 */
#include "platform/hardware.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {
using namespace std::chrono_literals;

TEST(ParseNvidiaSmi, Table) {
  struct Case {
    const char* output;
    GpuInfo want;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564\n", {"NVIDIA GeForce RTX 4090", 24564LL << 20}},
      {"  Tesla T4 ,  15360 \nNVIDIA A100, 81920\n", {"Tesla T4", 15360LL << 20}},  // first GPU only
      {"Tesla T4, [N/A]\n", {"Tesla T4", 0}},
      {"Tesla T4\n", {}},
      {"", {}},
      {"\nTesla T4, 15360\n", {}},  // an empty first line is no GPU
  };
  for (const auto& c : cases) EXPECT_EQ(parseNvidiaSmi(c.output), c.want) << c.output;
}

TEST(LinuxHardware, AsksNvidiaSmiByArgvAndToleratesItsFailure) {
  std::vector<std::string> argv;
  Duration limit{};
  // The lambda captures this by reference, so one probe meets success, a failing exit and a
  // program that cannot be started in turn.
  int exitCode = 0;
  auto hw = makeLinuxHardware([&](const Context&, const std::vector<std::string>& a, Duration d)
                                  -> Result<std::pair<int, std::string>> {
    argv = a;
    limit = d;
    if (exitCode < 0) return fail("exec nvidia-smi: No such file or directory");
    return std::pair{exitCode, std::string("RTX 3060, 12288\n")};
  });
  EXPECT_EQ(hw->firstNvidiaGpu(Context()), (GpuInfo{"RTX 3060", 12288LL << 20}));
  EXPECT_EQ(argv, (std::vector<std::string>{"nvidia-smi", "--query-gpu=name,memory.total",
                                            "--format=csv,noheader,nounits"}));
  EXPECT_EQ(limit, Duration(4s));
  // The output still holds a valid GPU line, so an empty GpuInfo shows that the exit code counts
  // too.
  exitCode = 9;
  EXPECT_EQ(hw->firstNvidiaGpu(Context()), GpuInfo{});
  exitCode = -1;
  EXPECT_EQ(hw->firstNvidiaGpu(Context()), GpuInfo{});

  EXPECT_GT(hw->totalMemoryBytes(), 0);
  EXPECT_GT(hw->logicalCpus(), 0);
  EXPECT_GT(hw->freeDiskBytes("/"), 0);
  EXPECT_EQ(hw->freeDiskBytes("/no/such/folder/here"), 0);
}

}  // namespace
}  // namespace cv::platform
