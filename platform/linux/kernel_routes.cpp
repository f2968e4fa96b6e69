/*
 * Finds the IPv4 default routes by reading the kernel's text table. Lines are split into fields,
 * the needed numbers are parsed strictly, and lines that are not gateway default routes are
 * dropped. Reading the file is kept apart from parsing, so parseProcNetRoute works on a string
 * from anywhere.
 */
#include "platform/linux/kernel_routes.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::platform {
namespace {

constexpr unsigned kRouteGatewayFlag = 0x2;  // RTF_GATEWAY

std::optional<uint32_t> hexField(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first foreign character, so the end check is what refuses
  // trailing text: "Destination" would otherwise pass as 0xDE.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> decimalField(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel prints the address in memory order as one hex word: bytes reversed on x86.
std::string gatewayText(uint32_t kernelWord) {
  uint32_t hostOrder = ((kernelWord & 0xff) << 24) | ((kernelWord & 0xff00) << 8) | ((kernelWord >> 8) & 0xff00) |
                       (kernelWord >> 24);
  return Ipv4{hostOrder}.toString();
}

}  // namespace

std::vector<DefaultRoute> parseProcNetRoute(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::vector<DefaultRoute> out;
  for (const auto& line : split(text, '\n')) {
    auto fields = splitFields(line);
    if (fields.size() != 11) continue;
    auto dest = hexField(fields[1]), gateway = hexField(fields[2]), flags = hexField(fields[3]),
         mask = hexField(fields[7]);
    auto metric = decimalField(fields[6]);
    if (!dest || !gateway || !flags || !mask || !metric) continue;  // the header line too
    if (*dest != 0 || *mask != 0 || !(*flags & kRouteGatewayFlag)) continue;
    out.push_back(DefaultRoute{.gateway = gatewayText(*gateway), .interfaceName = std::string(fields[0]),
                               .metric = *metric});
  }
  return out;
}

std::vector<DefaultRoute> kernelDefaultRoutes() {
  auto text = readFile("/proc/net/route");
  if (!text) return {};
  return parseProcNetRoute(*text);
}

}  // namespace cv::platform
