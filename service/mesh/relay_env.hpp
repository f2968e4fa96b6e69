#pragma once
// The relay path's settings a run may shorten through the environment: end-to-end tests and
// lab runs cannot wait 200 s for a stale relay handshake.
#include <cstdint>

#include "service/mesh/env_lookup.hpp"
#include "service/mesh/relay_path.hpp"

namespace cv::mesh {

// Whole seconds, 1 to 3600: how long both the relay's handshake and the current port
// choice must be old before the relay path moves on (the default is 200 s).
inline constexpr const char* kRelayStaleSecondsEnv = "CORVANE_RELAY_STALE_SECONDS";
inline constexpr int64_t kMaxRelayStaleSeconds = 3600;

// The default settings with what the environment sets; a value out of range or not a
// whole number is logged and ignored.
RelayPathSettings relaySettingsFromEnvironment(const EnvLookup& env);

}  // namespace cv::mesh
