#include "lab/ip_pool.hpp"

namespace cv::lab {

Result<Ipv4> MeshIpPool::assign(const std::string& wgPubKey) {
  if (auto it = byKey_.find(wgPubKey); it != byKey_.end()) return it->second;
  // Skip the .0 and .255 of every /24: some stacks treat them as network and broadcast.
  while ((next_ & 0xff) == 0 || (next_ & 0xff) == 0xff) next_++;
  Ipv4 ip{next_};
  if (!range_.contains(ip)) return fail("mesh address range " + range_.toString() + " is used up");
  next_++;
  byKey_[wgPubKey] = ip;
  return ip;
}

}  // namespace cv::lab
