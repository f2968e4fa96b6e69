#pragma once
// Tunnel candidates (a hosted gateway only): a model on one of the user's devices,
// reached through the reverse tunnel that device keeps open to the hub.
#include <memory>
#include <string>

#include "gateway/target_candidate.hpp"
#include "gateway/tunnel_hub.hpp"

namespace cv::gateway {

// Named "local:<device id> (tunnel)"; attempts POST "http://device" + path through
// `tripper`, the body framed by its length.
Candidate tunnelCandidate(const std::string& deviceId, std::shared_ptr<RoundTripper> tripper, const std::string& model);

}  // namespace cv::gateway
