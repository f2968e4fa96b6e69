/*
 * Checks the firewall scripts and the quoting they rely on, as text only. The first test uses
 * ordinary values, the second uses quote marks placed where they could end a PowerShell string
 * early.
 */
#include "platform/windows/netconfig_commands.hpp"

#include <gtest/gtest.h>

namespace cv::platform::windows {
namespace {

TEST(WindowsNetConfigCommands, FirewallScripts) {
  InboundProgramRule rule{"CorVane Service (auto)", "Corvane", R"(C:\Program Files\Corvane\corvane-service.exe)"};
  // Removal goes by display name alone; the rule's group and program play no part in it.
  EXPECT_EQ(firewallRemoveRuleScript(rule),
            "Remove-NetFirewallRule -DisplayName 'CorVane Service (auto)' -ErrorAction SilentlyContinue");
  EXPECT_EQ(firewallAddRuleScript(rule),
            "New-NetFirewallRule -DisplayName 'CorVane Service (auto)' -Group 'Corvane' -Program "
            R"('C:\Program Files\Corvane\corvane-service.exe' -Action Allow -Direction Inbound -Profile Any )"
            "-ErrorAction Stop");
  EXPECT_EQ(powershellArgs("Get-Date"), (std::vector<std::string>{"powershell", "-NoProfile", "-Command", "Get-Date"}));
}

TEST(WindowsNetConfigCommands, QuotesInAPathStayInsideTheString) {
  // The path holds three apostrophes, and each must come out doubled. The last one sits at the
  // very end, so its pair is followed by the closing quote, giving ''' in the expected text.
  InboundProgramRule rule{"CorVane Service (auto)", "Corvane", R"(C:\Users\o'brien\x.exe'; Remove-Item C:\ -Recurse; ')"};
  EXPECT_EQ(firewallAddRuleScript(rule),
            "New-NetFirewallRule -DisplayName 'CorVane Service (auto)' -Group 'Corvane' -Program "
            R"('C:\Users\o''brien\x.exe''; Remove-Item C:\ -Recurse; ''' -Action Allow -Direction Inbound )"
            "-Profile Any -ErrorAction Stop");
  // PowerShell ends a single-quoted string at the typographic quotes too.
  struct Case {
    // The first two cases cover all four typographic single quotes. The third holds neighbours
    // with the same first two bytes: U+201C ends in 9C and U+2014 in 94, both outside 98 to 9B.
    // The last stops after two bytes, so psQuote must copy them without looking for a third.
    std::string in, out;
  } cases[] = {
      {"O\u2019Brien", "O\u2019\u2019Brien"},
      {"\u2018x\u2019; Remove-Item C:\\ \u201a\u201b", "\u2018\u2018x\u2019\u2019; Remove-Item C:\\ \u201a\u201a\u201b\u201b"},
      {"\u201c\u2014 other marks stay", "\u201c\u2014 other marks stay"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cv::platform::windows
