#include "platform/linux/netconfig_linux.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::platform {

Status LinuxNetConfig::runIp(const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), ip_);
  auto r = runner_.run(ctx, ProcessSpec{.argv = args});
  if (!r) return fail(r.error());
  if (auto st = r->status(); !st)
    return fail(describeArgv(args) + ": " + st.error().message() + ": " + std::string(trimSpace(r->output)));
  return ok();
}

Status LinuxNetConfig::deleteRoute(const Context& ctx, const Cidr& destination) {
  return runIp(ctx, {"-4", "route", "del", destination.toString(), "dev", meshInterface_});
}

Status LinuxNetConfig::replaceInboundProgramRule(const Context&, const InboundProgramRule& rule) {
  CV_LOG("[netconfig] inbound rule {} for {}: Linux has no per-program firewall rules; nothing to add",
         goQuote(rule.displayName), rule.program);
  return ok();
}

}  // namespace cv::platform
