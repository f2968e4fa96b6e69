#pragma once
// The tray program's body, shared by `corvane` and `corvane-tray-preview`: the log in the
// settings folder, the single-instance lock, the settings, the control server address, the
// icons, and the app on the desktop's GTK tray until Quit. What differs between the two
// programs is in `TrayProgram`.
#include <string>

#include "agent-tray/workers.hpp"
#include "platform/paths.hpp"

namespace cv::tray {

struct TrayProgram {
  std::string configDir;                   // config.json and agent-tray.log
  std::string lockName = "corvane-tray";   // the single-instance lock's base name
  std::string lockDir;                     // its folder; empty: the system's default
  TunnelFactory tunnels;                   // empty: no tunnels are run
  MeshFactory mesh;                        // empty: no mesh client is run
  bool autoStart = true;                   // false: "Start on login" changes only the settings
};

// Runs until the user quits; the process's exit status.
int runTrayProgram(const platform::Paths& paths, TrayProgram program);

}  // namespace cv::tray
