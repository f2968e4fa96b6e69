#pragma once
// The process runner on Linux: posix_spawn with an argument list, each program in a process
// group of its own so that a kill reaches everything it started.
#include "base/clock.hpp"
#include "platform/process.hpp"

namespace cv::platform {

class LinuxProcessRunner final : public ProcessRunner {
 public:
  struct Options {
    // After the program exits, how long to keep reading output that a program it left
    // behind still writes to the shared pipe.
    Duration outputDrainAfterExit = std::chrono::milliseconds(500);
  };
  LinuxProcessRunner();
  explicit LinuxProcessRunner(Options options);

  Result<ProcessResult> run(const Context& ctx, const ProcessSpec& spec) override;
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override;
  Result<std::unique_ptr<PipedProcess>> startPiped(const Context& lifetime, const ProcessSpec& spec,
                                                   PipeOptions options = {}) override;

 private:
  Options options_;
};

}  // namespace cv::platform
