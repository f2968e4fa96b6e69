#pragma once
// A program with pipes to its standard input and output (LinuxProcessRunner::startPiped).
#include <memory>

#include "platform/process.hpp"

namespace cv::platform {

Result<std::unique_ptr<PipedProcess>> startPipedLinux(const Context& lifetime, const ProcessSpec& spec,
                                                      PipeOptions options);

}  // namespace cv::platform
