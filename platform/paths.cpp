/*
 * Splits and joins paths as plain text, without looking at the file system; Windows accepts both
 * slashes but joins with a backslash.
 */
#include "platform/paths.hpp"

namespace cv::platform {
namespace {
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr const char* kSeparators = "/";
constexpr char kSeparator = '/';
#endif
}  // namespace

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  // Keeps the root: "/x" gives "/" and not an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (std::string_view(kSeparators).find(dir.back()) != std::string_view::npos) return dir + name;
  return dir + kSeparator + name;
}

}  // namespace cv::platform
