#include "platform/linux/tun_link.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv::platform {

bool isTunInterface(const std::string& name) {
  // Asked of the kernel through a socket of this network namespace (sysfs may show another).
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  name.copy(req.ifr_name, IFNAMSIZ - 1);
  req.ifr_data = reinterpret_cast<char*>(&info);
  bool tun = ::ioctl(fd, SIOCETHTOOL, &req) == 0 && std::string(info.driver) == "tun";
  ::close(fd);
  return tun;
}

}  // namespace cv::platform
