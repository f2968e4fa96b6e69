/*
 * Switches forwarding for one interface and installs UDP port redirects as nft tables. The switch
 * is a write to a file under procSysNet_; a redirect is a script built by udpRedirectRuleset and
 * fed to nft on standard input. The caller's table name ties redirectUdpPort to removeUdpRedirect,
 * so both need the same one.
 */
#include "platform/linux/packet_forwarding_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/nft_run.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {
namespace {

// The name goes into the nft script unquoted, so just letters, digits and underscores pass:
// cv_nat1 is accepted, "a b" is not.
Status checkTableName(const std::string& name) {
  if (name.empty() || name.size() > 32) return fail("invalid rule set name " + goQuote(name));
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!okChar) return fail("invalid rule set name " + goQuote(name));
  }
  return ok();
}

Status checkPort(int port) {
  if (port < 1 || port > 65535) return fail("invalid port " + std::to_string(port));
  return ok();
}

}  // namespace

// Installing a name again replaces its table, and nft applies the script as one transaction, so a
// refused script leaves the old table in place. For ports 443 and 5000 both chains redirect dport
// 443 to 5000; the lo match in the output chain leaves this host's own traffic to port 443 on
// other machines alone.
Result<std::string> udpRedirectRuleset(const std::string& name, int fromPort, int toPort) {
  if (auto st = checkTableName(name); !st) return fail(st.error());
  if (auto st = checkPort(fromPort); !st) return fail(st.error());
  if (auto st = checkPort(toPort); !st) return fail(st.error());
  // Declaring the table first makes the delete succeed when it did not exist yet.
  return fmt::format(
      "table ip {0} {{}}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  chain prerouting {{\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n"
      "    udp dport {1} redirect to :{2}\n"
      "  }}\n"
      "  chain output {{\n"
      "    type nat hook output priority -100; policy accept;\n"
      "    oifname \"lo\" udp dport {1} redirect to :{2}\n"
      "  }}\n"
      "}}\n",
      name, fromPort, toPort);
}

Status LinuxPacketForwarding::enableForwarding(const Context&, const std::string& iface) {
  return writeForwarding(iface, true);
}

Status LinuxPacketForwarding::disableForwarding(const Context&, const std::string& iface) {
  return writeForwarding(iface, false);
}

Status LinuxPacketForwarding::writeForwarding(const std::string& iface, bool on) {
  // Checked first because the name becomes part of the path.
  if (auto st = checkInterfaceName(iface); !st) return fail(st.error());
  std::string path = procSysNet_ + "/ipv4/conf/" + iface + "/forwarding";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  bool written = ::write(fd, on ? "1\n" : "0\n", 2) == 2;
  int err = errno;
  ::close(fd);
  if (!written) return fail(pathError("write", path, err));
  return ok();
}

Status LinuxPacketForwarding::redirectUdpPort(const Context& ctx, const std::string& name, int fromPort, int toPort) {
  auto rules = udpRedirectRuleset(name, fromPort, toPort);
  if (!rules) return fail(rules.error());
  return runNft(runner_, nft_, ctx, {"-f", "-"}, std::move(*rules));
}

void LinuxPacketForwarding::removeUdpRedirect(const Context& ctx, const std::string& name) {
  // redirectUdpPort refuses such a name too, so it cannot have installed a table under it.
  if (!checkTableName(name)) return;
  (void)runNft(runner_, nft_, ctx, {"delete", "table", "ip", name});
}

}  // namespace cv::platform
