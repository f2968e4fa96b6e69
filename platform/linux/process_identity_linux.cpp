/*
 * Reads the process id and the host name from the system.
 */
#include <limits.h>
#include <unistd.h>

#include "platform/process_identity.hpp"

namespace cv::platform {

int processId() { return int(::getpid()); }

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The byte held back stays zero, so the name is terminated even when it fills the buffer.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace cv::platform
