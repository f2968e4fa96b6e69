/*
 * Writes a file atomically with mode 0600, readable and writable by its owner alone.
 */
#include "base/files.hpp"
#include "platform/private_file.hpp"

namespace cv::platform {

Status writePrivateFileAtomic(const std::string& path, std::string_view data) {
  return writeFileAtomic(path, data, 0600);
}

}  // namespace cv::platform
