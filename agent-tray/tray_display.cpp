/*
 * Reduces the app's state to what the tray shows, by fixed precedence: a user's disconnect first,
 * then tunnels, then the mesh. The warning is worked out separately, so it can stand beside a
 * "Connected" icon.
 */
#include "agent-tray/tray_display.hpp"

#include <algorithm>

namespace cv::tray {

namespace {
bool any(const std::vector<TunnelState>& tunnels, TunnelState state) {
  return std::find(tunnels.begin(), tunnels.end(), state) != tunnels.end();
}
}  // namespace

TrayDisplay computeTrayDisplay(const TraySnapshot& s) {
  if (s.userDisconnected) return {TrayIcon::Idle, "Corvane - Disconnected", "Connect", std::nullopt};

  TrayDisplay d;
  // Initializing counts as trouble here too, so a starting mesh also shows the warning line.
  const bool meshTrouble = s.mesh && *s.mesh != MeshState::Off && *s.mesh != MeshState::Running;
  if (meshTrouble) {
    d.warning = MeshWarning{meshStateTrayLabel(*s.mesh), std::nullopt};
    if (!s.meshReason.empty()) d.warning->tooltip = s.meshReason;
  }

  d.toggleTitle = "Disconnect";
  // One connected tunnel is enough: Error plus Connected shows "Connected".
  if (any(s.tunnels, TunnelState::Connected)) {
    d.icon = TrayIcon::Connected, d.tooltip = "Corvane - Connected";
  } else if (any(s.tunnels, TunnelState::Connecting)) {
    d.icon = TrayIcon::Busy, d.tooltip = "Corvane - Connecting";
  } else if (s.mesh && *s.mesh == MeshState::Running) {
    d.icon = TrayIcon::Connected, d.tooltip = "Corvane - Connected";
  } else if (s.mesh && *s.mesh == MeshState::Initializing) {
    d.icon = TrayIcon::Busy, d.tooltip = "Corvane - Mesh starting…";
  } else if (meshTrouble) {
    d.icon = TrayIcon::Busy, d.tooltip = "Corvane - " + meshStateTrayLabel(*s.mesh);
  } else {
    d.icon = TrayIcon::Idle, d.tooltip = "Corvane - Disconnected";
    // Reached only without a connected or connecting tunnel and with the mesh absent or off.
    d.toggleTitle = any(s.tunnels, TunnelState::Error) ? "Reconnect" : "Connect";
  }
  return d;
}

}  // namespace cv::tray
