#pragma once
// The hardware snapshot the node reports: memory, GPU, processors and free disk.
#include <string>

#include "ai/records.hpp"
#include "base/context.hpp"
#include "platform/hardware.hpp"

namespace cv::ai {

// Free disk is measured where the managed runtime lives (`diskPath`, by default the
// managed Ollama folder; its nearest existing parent while it does not exist yet).
Resources detectResources(const Context& ctx, platform::Hardware& hw, const std::string& diskPath);
int64_t freeDiskBytesAt(platform::Hardware& hw, const std::string& path);

}  // namespace cv::ai
