/*
 * Chooses the STUN host: the environment's value when it passes a length and character check,
 * otherwise the built-in default.
 */
#include "service/mesh/stun_host.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::mesh {

bool isPlainHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string stunHostFromEnvironment(const EnvLookup& env) {
  auto text = env(kStunHostEnv);
  if (!text) return kDefaultStunHost;
  // An empty value fails this check too, so it is logged and the default kept.
  if (!isPlainHostName(*text)) {
    CV_LOG("[mesh] {}={} is not a host name — keeping {}", kStunHostEnv, goQuote(*text), kDefaultStunHost);
    return kDefaultStunHost;
  }
  return *text;
}

}  // namespace cv::mesh
