#pragma once
// Mesh addresses for the lab's devices: one per WireGuard key, handed out in order from
// 100.64.0.2 and stable for the life of the server. The first 253 devices share
// 100.64.0.0/24, the prefix a device puts on its own address, so they reach each other
// without further routes.
#include <map>
#include <string>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace cv::lab {

class MeshIpPool {
 public:
  explicit MeshIpPool(Cidr range = *Cidr::parse("100.64.0.0/10")) : range_(range), next_(range.network().value + 2) {}
  // The key's address; a new key gets the next free one. Fails when the range is used up.
  Result<Ipv4> assign(const std::string& wgPubKey);

 private:
  Cidr range_;
  uint32_t next_;
  std::map<std::string, Ipv4> byKey_;
};

}  // namespace cv::lab
