/*
 * Adds the HTTP status to a refused dial's message, keeping the original error as its cause.
 */
#include "ai/tunnel/dial_error.hpp"

namespace cv::tunnel {

Error DialError::error() const {
  if (status == 0) return err;
  return Error::withCause("tunnel dial (HTTP " + std::to_string(status) + "): " + err.message(), err);
}

}  // namespace cv::tunnel
