/*
 * Zeroes a string through volatile stores, which the compiler must keep, before emptying it.
 */
#include "features/admin_claim.hpp"

namespace cv::features {

void wipeText(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace cv::features
