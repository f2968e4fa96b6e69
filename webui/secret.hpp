#pragma once
// The front end's session-signing key, kept in ".secret" so sessions survive restarts.
#include <string>

namespace cv::webui {

// The content of `path` when it holds at least 32 bytes; otherwise 32 new random bytes as
// 64 lower-case hex characters, written there with mode 0600 (a failed write still gives
// the new key).
std::string webUISecret(const std::string& path);

}  // namespace cv::webui
