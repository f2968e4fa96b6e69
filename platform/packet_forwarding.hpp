#pragma once
// Letting this machine carry packets between its peers: IPv4 forwarding on one interface,
// and a second UDP port that lands on a local service's port (a WireGuard device that
// answers on two ports). Names and ports reaching it are checked by the caller.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

class PacketForwarding {
 public:
  virtual ~PacketForwarding() = default;
  // Packets that arrive on `iface` may be forwarded (out of it again, too).
  virtual Status enableForwarding(const Context& ctx, const std::string& iface) = 0;
  // Packets that arrive on `iface` are no longer forwarded.
  virtual Status disableForwarding(const Context& ctx, const std::string& iface) = 0;
  // Datagrams for local UDP `fromPort` go to local `toPort` instead, and the answers leave
  // from `fromPort`, so the sender sees one conversation. The rules carry `name` and
  // replace earlier rules of that name.
  virtual Status redirectUdpPort(const Context& ctx, const std::string& name, int fromPort, int toPort) = 0;
  // Removes the rules of `name`; best effort.
  virtual void removeUdpRedirect(const Context& ctx, const std::string& name) = 0;
};

}  // namespace cv::platform
