/*
 * Starts from the default relay settings and overrides the stale threshold when the environment
 * holds a usable value.
 */
#include "service/mesh/relay_env.hpp"

#include "base/integer_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::mesh {

RelayPathSettings relaySettingsFromEnvironment(const EnvLookup& env) {
  RelayPathSettings settings;
  auto text = env(kRelayStaleSecondsEnv);
  // An unset variable is the normal case and returns without a log line; a value that is set but
  // unusable is logged below.
  if (!text) return settings;
  auto seconds = parseInt64(*text);
  if (!seconds || *seconds < 1 || *seconds > kMaxRelayStaleSeconds) {
    // The seconds reported as kept come from the untouched settings, so the line stays right if
    // the default changes.
    CV_LOG("[relay-port] {}={} is not a whole number of seconds from 1 to {} — keeping {}s", kRelayStaleSecondsEnv,
           goQuote(*text), kMaxRelayStaleSeconds,
           std::chrono::duration_cast<std::chrono::seconds>(settings.ports.staleThreshold).count());
    return settings;
  }
  settings.ports.staleThreshold = std::chrono::seconds(*seconds);
  return settings;
}

}  // namespace cv::mesh
