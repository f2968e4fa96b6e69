#pragma once
// The Windows command lines and PowerShell texts behind NetConfig, as pure functions so that
// their exact form is tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "platform/netconfig.hpp"

namespace cv::platform::windows {

// "powershell", "-NoProfile", "-Command", script.
std::vector<std::string> powershellArgs(std::string_view script);
// The text inside a single-quoted PowerShell string: every ' doubled.
std::string psQuote(std::string_view value);

// Removal of the named rule; failures are expected when there is none.
std::string firewallRemoveRuleScript(const InboundProgramRule& rule);
std::string firewallAddRuleScript(const InboundProgramRule& rule);

}  // namespace cv::platform::windows
