#pragma once
// What the tray shows for a snapshot of the app's state: one icon, one tooltip (the same
// text as the status line), the connect toggle's title and the mesh warning line. A pure
// function, so every situation of the menu is tested without a toolkit; the app applies
// the result to the tray as a whole, so the last computation wins.
#include <optional>
#include <string>
#include <vector>

#include "agent-tray/tray_states.hpp"

namespace cv::tray {

enum class TrayIcon { Connected, Busy, Idle };

struct TraySnapshot {
  bool userDisconnected = false;
  std::optional<MeshState> mesh;  // absent: no mesh client
  std::string meshReason;
  std::vector<TunnelState> tunnels;
};

struct MeshWarning {
  std::string title;
  std::optional<std::string> tooltip;  // absent: the tooltip keeps its last text
};

struct TrayDisplay {
  TrayIcon icon = TrayIcon::Idle;
  std::string tooltip;  // also the status line's title
  std::string toggleTitle;
  std::optional<MeshWarning> warning;  // absent: the warning line is hidden
};

TrayDisplay computeTrayDisplay(const TraySnapshot& s);

}  // namespace cv::tray
