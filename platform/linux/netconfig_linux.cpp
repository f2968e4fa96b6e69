/*
 * Answers a request for a per-program inbound rule by logging it and reporting success, so a
 * caller that stops on failure carries on.
 */
#include "platform/linux/netconfig_linux.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::platform {

Status LinuxNetConfig::replaceInboundProgramRule(const Context&, const InboundProgramRule& rule) {
  CV_LOG("[netconfig] inbound rule {} for {}: Linux has no per-program firewall rules; nothing to add",
         goQuote(rule.displayName), rule.program);
  return ok();
}

}  // namespace cv::platform
