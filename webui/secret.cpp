/*
 * Loads the session key, or creates and stores one.
 */
#include "webui/secret.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "net/crypto.hpp"

namespace cv::webui {

std::string webUISecret(const std::string& path) {
  constexpr size_t kKeyBytes = 32;
  // Counts file bytes, not decoded ones, so the 64 hex characters written below pass next time.
  if (auto kept = readFile(path); kept && kept->size() >= kKeyBytes) return *kept;
  std::string key = hexEncode(net::randomBytes(kKeyBytes));
  if (auto st = writeFileAtomic(path, key, 0600); !st) CV_LOG("[webui] session key not kept: {}", st.error());
  return key;
}

}  // namespace cv::webui
