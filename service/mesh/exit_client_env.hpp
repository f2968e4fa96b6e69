#pragma once
// The exit client's settings a run may change through the environment: a lab has no
// public STUN server or 8.8.8.8 and points both at hosts of its own.
#include "service/mesh/env_lookup.hpp"
#include "service/mesh/exit_client.hpp"

namespace cv::mesh {

// "ipv4:port": where the watchdog's connectivity probe connects (default 8.8.8.8:53).
inline constexpr const char* kExitProbeAddressEnv = "CORVANE_EXIT_PROBE_ADDRESS";

// The default settings with the STUN host (stunHostFromEnvironment) and the probe address
// the environment sets; a value that does not check is logged and ignored.
ExitClientSettings exitClientSettingsFromEnvironment(const EnvLookup& env);

}  // namespace cv::mesh
