#pragma once
// The two states the tray shows: the mesh client's, and each published-service tunnel's.
#include <string>

namespace cv::tray {

enum class MeshState : int {
  Off = 0,
  Initializing = 1,
  Running = 2,
  ServiceDown = 3,
  InterfaceGone = 4,
  ControlPlaneDown = 5,
  SetupFailed = 6,
  AdminDisabled = 7,
};

// The log text ("running"; "unknown(<n>)" for a value outside the list).
std::string meshStateString(MeshState s);
// The menu text ("Mesh starting…", "⚠ Cannot reach the control server"; empty for off,
// running and unknown values).
std::string meshStateTrayLabel(MeshState s);
// The mesh client has given up (setup-failed alone).
inline bool meshStateIsTerminal(MeshState s) { return s == MeshState::SetupFailed; }

enum class TunnelState : int { Idle = 0, Connecting = 1, Connected = 2, Error = 3 };

}  // namespace cv::tray
