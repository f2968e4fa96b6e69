#include "storage/metered.hpp"

#include "base/text.hpp"

namespace cv::storage {

std::vector<std::string> meteredCheckCommand() { return {"netsh", "wlan", "show", "interfaces"}; }

bool netshShowsMetered(std::string_view output) {
  for (const auto& raw : split(output, '\n')) {
    std::string line = toLower(trimSpace(raw));
    if (!startsWith(line, "cost")) continue;
    if (line.find("fixed") != std::string::npos || line.find("variable") != std::string::npos) return true;
  }
  return false;
}

}  // namespace cv::storage
