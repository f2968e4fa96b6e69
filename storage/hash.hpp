#pragma once
// Blob names: 64 lower-case hex digits of the content's SHA-256.
#include <string>
#include <string_view>

namespace cv::storage {

bool isValidHash(std::string_view hash);
// The first 8 characters, or the whole value when shorter (for log lines).
std::string shortId(std::string_view id);

}  // namespace cv::storage
