/*
 * Checks blob names and shortens ids; upper-case digits are refused, so one digest has a single
 * accepted spelling.
 */
#include "storage/hash.hpp"

namespace cv::storage {

bool isValidHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string shortId(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace cv::storage
