#pragma once
// Files that hold secrets (tokens, keys): written through a temporary twin and readable
// only by the service's account (0600 on Linux; SYSTEM and Administrators on Windows).
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::platform {

Status writePrivateFileAtomic(const std::string& path, std::string_view data);

}  // namespace cv::platform
