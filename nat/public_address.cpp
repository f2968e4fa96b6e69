/*
 * Parses the text as IPv4 and rejects it if a listed range contains it.
 */
#include "nat/public_address.hpp"

#include "base/ip.hpp"

namespace cv::nat {

bool isPublicIPv4(std::string_view text) {
  auto ip = Ipv4::parse(text);
  if (!ip) return false;
  for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                            "224.0.0.0/4", "100.64.0.0/10", "0.0.0.0/32"}) {
    // Dereferenced unchecked, so each literal above must be a valid CIDR.
    if (Cidr::parse(range)->contains(*ip)) return false;
  }
  return true;
}

}  // namespace cv::nat
