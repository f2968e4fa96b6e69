/*
 * Compares generated unit text with literal strings; systemd itself is not run. A helper supplies
 * one valid registration, and tests change single fields of it to see how the restart policy and
 * the refusals depend on them. Word quoting and unit naming are checked directly.
 */
#include "platform/linux/systemd_unit.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

ServiceRegistration registration() {
  return {.name = "CorVane",
          .displayName = "CorVane Mesh Service",
          .description = "Manages the mesh.",
          .executable = "/opt/corvane/corvane-service",
          .recovery = {.resetAfter = std::chrono::seconds(86400),
                       .restartDelays = {std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
                                         std::chrono::milliseconds(300000)},
                       .onNonZeroExit = true}};
}

TEST(SystemdUnit, TextForTheServiceRegistration) {
  auto text = systemdUnitText(registration());
  ASSERT_TRUE(text) << text.error().message();
  // The whole text is compared, so line order and blank lines count. Of the three restart delays
  // only the first, 30000 ms, appears.
  EXPECT_EQ(*text,
            "# Manages the mesh.\n"
            "[Unit]\n"
            "Description=CorVane Mesh Service\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/opt/corvane/corvane-service\n"
            "Restart=on-failure\n"
            "RestartSec=30000ms\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(systemdUnitName("CorVane"), "corvane.service");
}

TEST(SystemdUnit, RecoveryWithoutTheNonZeroExitFlagOrWithoutActions) {
  auto r = registration();
  r.recovery.onNonZeroExit = false;
  // Searched as one string, so the two lines must be adjacent. In systemd, on-abnormal restarts
  // after a signal or timeout but not after a plain non-zero exit.
  EXPECT_NE(systemdUnitText(r)->find("Restart=on-abnormal\nRestartSec=30000ms\n"), std::string::npos);
  r.recovery.restartDelays.clear();
  auto none = systemdUnitText(r);
  EXPECT_NE(none->find("Restart=no\n"), std::string::npos);
  EXPECT_EQ(none->find("RestartSec"), std::string::npos);
}

TEST(SystemdUnit, ExecStartWordsAreQuotedAndNotExpanded) {
  struct Case {
    std::string in, out;
  };
  // Doubling alone does not cause quoting: `100%/$HOME` becomes `100%%/$$HOME` without quotes,
  // while a space, quote, backslash or semicolon brings them.
  for (const auto& c : std::vector<Case>{
           {"/opt/corvane/corvane-service", "/opt/corvane/corvane-service"},
           {"/opt/my apps/corvane", "\"/opt/my apps/corvane\""},
           {"/opt/100%/$HOME/x", "/opt/100%%/$$HOME/x"},
           {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
           {"/opt/x;rm", "\"/opt/x;rm\""},
       })
    EXPECT_EQ(systemdQuoteWord(c.in), c.out) << c.in;
}

TEST(SystemdUnit, RefusesValuesThatWouldBreakTheUnit) {
  auto r = registration();
  // Written out as is, the newline would start a second directive that runs another command.
  r.executable = "/opt/corvane/x\nExecStartPre=/bin/evil";
  EXPECT_FALSE(systemdUnitText(r));
  r = registration();
  r.description = "two\nlines";
  EXPECT_FALSE(systemdUnitText(r));
  r = registration();
  // No line is broken here; a relative path is refused as well.
  r.executable = "relative/path";
  EXPECT_FALSE(systemdUnitText(r));
}

}  // namespace
}  // namespace cv::platform
