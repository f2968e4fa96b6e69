#pragma once
// What the exit client has given its gateway peer: the peer's mesh address and 0.0.0.0/0
// while this device sends its internet traffic through that peer. Every text the peer
// paths send for that key keeps these prefixes, so a sync round never takes the exit route
// away (a switch to direct, a downgrade, a removal or a new endpoint alike).
#include <vector>

#include "base/ip.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

class ExitPeerPrefixes {
 public:
  virtual ~ExitPeerPrefixes() = default;
  // The allowed IPs the exit client set for `key`; empty when it holds none.
  virtual std::vector<Cidr> heldFor(const WgKey& key) = 0;
};

}  // namespace cv::mesh
