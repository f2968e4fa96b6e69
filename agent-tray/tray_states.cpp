/*
 * Turns a MeshState into a fixed word for the log or a sentence for the menu, through two separate
 * switches that share no state. A new state needs a case in both.
 */
#include "agent-tray/tray_states.hpp"

namespace cv::tray {

std::string meshStateString(MeshState s) {
  switch (s) {
    case MeshState::Off: return "off";
    case MeshState::Initializing: return "initializing";
    case MeshState::Running: return "running";
    case MeshState::ServiceDown: return "service-down";
    case MeshState::InterfaceGone: return "interface-gone";
    case MeshState::ControlPlaneDown: return "control-plane-down";
    case MeshState::SetupFailed: return "setup-failed";
    case MeshState::AdminDisabled: return "admin-disabled";
  }
  // The switch has no default, so a number cast from outside the enum arrives here: MeshState(9)
  // gives "unknown(9)".
  return "unknown(" + std::to_string(int(s)) + ")";
}

std::string meshStateTrayLabel(MeshState s) {
  switch (s) {
    case MeshState::Initializing: return "Mesh starting…";
    case MeshState::ServiceDown: return "⚠ Service stopped — click to recover";
    case MeshState::InterfaceGone: return "⚠ Network adapter missing — recovering…";
    case MeshState::ControlPlaneDown: return "⚠ Cannot reach the control server";
    case MeshState::SetupFailed: return "⚠ Mesh setup failed — click to retry";
    case MeshState::AdminDisabled: return "⚠ Admin disabled this device — sign out + sign in to retry";
    // A state added without its own case ends up here and shows no text in the menu.
    default: return "";
  }
}

}  // namespace cv::tray
