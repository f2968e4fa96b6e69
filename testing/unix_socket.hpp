#pragma once
// A Unix socket bound at a path, for tests that play the other end of a local channel.
#include <string>

namespace cv::testing {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound at `path`; -1 when that fails.
int bindUnixSocket(const std::string& path, int type);

}  // namespace cv::testing
