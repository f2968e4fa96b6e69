#include "service/firewall.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace cv::service {

Task ensureFirewallException(const platform::Paths& paths, platform::NetConfig& net, const Context& parent) {
  auto exe = paths.executable();
  if (!exe || exe->empty()) return {};
  std::string dataDir = paths.serviceDataDir();
  std::string marker = platform::joinPath(dataDir, "fw-registered.txt");
  if (auto recorded = readFile(marker); recorded && equalFold(trimSpace(*recorded), *exe)) return {};

  return Task::start(parent, [&net, exe = *exe, dataDir, marker](const Context& ctx) {
    // Failures are silent: the marker stays as it was and the next start tries again.
    platform::InboundProgramRule rule{kFirewallRuleName, kFirewallRuleGroup, exe};
    if (!net.replaceInboundProgramRule(ctx, rule)) return;
    if (!ensureDir(dataDir, 0755)) return;
    (void)writeFile(marker, exe, 0644);
  });
}

}  // namespace cv::service
