#pragma once
// How Windows opens a web address without cmd.exe: rundll32's URL handler gets the checked
// address as one argument (no shell re-reads it, so "&" in an address stays an "&").
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::platform::windows {

Result<std::vector<std::string>> openUrlArgv(const std::string& url);

}  // namespace cv::platform::windows
