/*
 * Derives cache keys; the NUL keeps "/a" plus "bc" apart from "/ab" plus "c".
 */
#include "gateway/response_cache.hpp"

#include "net/crypto.hpp"

namespace cv::gateway {

std::string cacheKey(std::string_view path, std::string_view body) {
  net::Sha256 h;
  h.update(path);
  h.update(std::string_view("\0", 1));
  h.update(body);
  return h.finishHex();
}

}  // namespace cv::gateway
