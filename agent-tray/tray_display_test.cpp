/*
 * Checks the tray display for a table of app states, and then the texts and the terminal flag of
 * the mesh states. The table fixes the precedence between a user's disconnect, the tunnels and the
 * mesh; a separate test covers the warning's tooltip, which the table does not compare.
 */
#include "agent-tray/tray_display.hpp"

#include <gtest/gtest.h>

namespace cv::tray {
namespace {

using T = TunnelState;
using M = MeshState;

TEST(TrayDisplay, EachSituationShowsItsIconTextsAndWarning) {
  struct Case {
    const char* what;
    // Filled by position: userDisconnected, mesh, meshReason, tunnels. A field inserted into
    // TraySnapshot would shift the values in each row.
    TraySnapshot in;
    TrayIcon icon;
    std::string tooltip, toggle;
    std::optional<std::string> warning;
  };
  // Used twice in its row, since the same label appears in the tooltip after "Corvane - " and
  // alone as the warning title.
  const std::string adminLabel = "⚠ Admin disabled this device — sign out + sign in to retry";
  const std::vector<Case> cases = {
      {"user disconnected wins over everything", {true, M::AdminDisabled, "r", {T::Connected}},
       TrayIcon::Idle, "Corvane - Disconnected", "Connect", std::nullopt},
      {"a connected tunnel wins over mesh trouble, which still warns", {false, M::ControlPlaneDown, "", {T::Error, T::Connected}},
       TrayIcon::Connected, "Corvane - Connected", "Disconnect", "⚠ Cannot reach the control server"},
      {"a connecting tunnel", {false, M::Running, "", {T::Connecting}},
       TrayIcon::Busy, "Corvane - Connecting", "Disconnect", std::nullopt},
      {"the mesh running", {false, M::Running, "", {}},
       TrayIcon::Connected, "Corvane - Connected", "Disconnect", std::nullopt},
      {"the mesh starting", {false, M::Initializing, "Reconnecting…", {}},
       TrayIcon::Busy, "Corvane - Mesh starting…", "Disconnect", "Mesh starting…"},
      {"admin-disabled, no tunnels", {false, M::AdminDisabled, "Sign out and sign in to retry.", {}},
       TrayIcon::Busy, "Corvane - " + adminLabel, "Disconnect", adminLabel},
      {"a mesh client that is off counts as none", {false, M::Off, "", {}},
       TrayIcon::Idle, "Corvane - Disconnected", "Connect", std::nullopt},
      {"no mesh (a setup-failed client is dropped first), a tunnel in error", {false, std::nullopt, "", {T::Error, T::Idle}},
       TrayIcon::Idle, "Corvane - Disconnected", "Reconnect", std::nullopt},
      {"nothing at all", {}, TrayIcon::Idle, "Corvane - Disconnected", "Connect", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = computeTrayDisplay(c.in);
    EXPECT_EQ(d.icon, c.icon) << c.what;
    EXPECT_EQ(d.tooltip, c.tooltip) << c.what;
    EXPECT_EQ(d.toggleTitle, c.toggle) << c.what;
    EXPECT_EQ(d.warning.has_value(), c.warning.has_value()) << c.what;
    // The line above already reports a warning present on one side only; this check keeps the
    // titles from being read from an empty optional.
    if (d.warning && c.warning) {
      EXPECT_EQ(d.warning->title, *c.warning) << c.what;
    }
  }
}

// With a reason the tooltip carries it; with an empty reason it stays absent, not an empty text,
// which tells the app to leave the old tooltip alone.
TEST(TrayDisplay, TheWarningTooltipIsTheReasonOrKeepsItsLastText) {
  auto withReason = computeTrayDisplay({false, M::ControlPlaneDown, "register failed: timeout", {}});
  ASSERT_TRUE(withReason.warning);
  EXPECT_EQ(withReason.warning->tooltip, "register failed: timeout");
  auto without = computeTrayDisplay({false, M::ControlPlaneDown, "", {}});
  ASSERT_TRUE(without.warning);
  EXPECT_FALSE(without.warning->tooltip);
}

TEST(MeshStates, TextsOfEveryValueAndOfUnknownOnes) {
  EXPECT_EQ(meshStateString(M::ControlPlaneDown), "control-plane-down");
  // 42 lies outside the named states: the log text keeps the number, while the tray label is
  // empty.
  EXPECT_EQ(meshStateString(MeshState(42)), "unknown(42)");
  EXPECT_EQ(meshStateTrayLabel(MeshState(42)), "");
  EXPECT_EQ(meshStateTrayLabel(M::Running), "");
  EXPECT_EQ(meshStateTrayLabel(M::ServiceDown), "⚠ Service stopped — click to recover");
  // Among the values 0 to 8 only 6 is terminal. The bare number ties the test to the enum's order,
  // so renumbering the states can make it fail.
  for (int v = 0; v <= 8; ++v) EXPECT_EQ(meshStateIsTerminal(MeshState(v)), v == 6) << v;
}

}  // namespace
}  // namespace cv::tray
