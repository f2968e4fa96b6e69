/*
 * Builds one record per interface out of the getifaddrs list, which has a separate entry for each
 * address. Entries are merged by name, their flags are combined, and the result is sorted by
 * index; if the list cannot be read, it is empty.
 */
#include "platform/linux/interfaces_linux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace cv::platform {
namespace {

// The number of leading one bits of an IPv4 netmask (32 when there is none).
int prefixBits(const sockaddr* netmask) {
  if (!netmask || netmask->sa_family != AF_INET) return 32;
  uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
  return std::countl_one(mask);
}

}  // namespace

std::vector<InterfaceInfo> listInterfaces() {
  std::vector<InterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The returned reference holds only until the next push_back, so it is fetched anew for each
  // list entry.
  auto entry = [&](const std::string& name) -> InterfaceInfo& {
    auto it = std::find_if(out.begin(), out.end(), [&](auto& i) { return i.name == name; });
    if (it != out.end()) return *it;
    out.push_back(InterfaceInfo{.name = name, .index = int(::if_nametoindex(name.c_str())), .up = false, .ipv4 = {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    InterfaceInfo& info = entry(a->ifa_name);
    info.up = info.up || (a->ifa_flags & IFF_UP);
    info.loopback = info.loopback || (a->ifa_flags & IFF_LOOPBACK);
    info.pointToPoint = info.pointToPoint || (a->ifa_flags & IFF_POINTOPOINT);
    // ifa_addr may be null; such an entry still counts for the flags above.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
        // Both lists grow together, so an address and its prefix share a position.
        info.ipv4.push_back(text);
        info.ipv4PrefixBits.push_back(prefixBits(a->ifa_netmask));
      }
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.index < b.index; });
  return out;
}

}  // namespace cv::platform
