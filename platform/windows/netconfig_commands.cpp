#include "platform/windows/netconfig_commands.hpp"

#include <fmt/format.h>

namespace cv::platform::windows {

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"powershell", "-NoProfile", "-Command", std::string(script)};
}

std::string psQuote(std::string_view value) {
  // PowerShell also ends a single-quoted string at the typographic single quotes U+2018 to
  // U+201B (UTF-8 E2 80 98..9B), and doubles them to escape just as it doubles '.
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\'') {
      out += "''";
    } else if (value.substr(i, 2) == "\xE2\x80" && i + 2 < value.size() &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string firewallRemoveRuleScript(const InboundProgramRule& rule) {
  return fmt::format("Remove-NetFirewallRule -DisplayName '{}' -ErrorAction SilentlyContinue",
                     psQuote(rule.displayName));
}

std::string firewallAddRuleScript(const InboundProgramRule& rule) {
  return fmt::format(
      "New-NetFirewallRule -DisplayName '{}' -Group '{}' -Program '{}' -Action Allow -Direction Inbound "
      "-Profile Any -ErrorAction Stop",
      psQuote(rule.displayName), psQuote(rule.group), psQuote(rule.program));
}

}  // namespace cv::platform::windows
