#pragma once
// Workers whose states come from a script instead of a relay or the service: a tunnel that
// reports "Connecting…" and then its scripted state when started, and a mesh client that
// reports its start, then its scripted state with what a real client reports beside it
// (the peer sync of a running mesh, the empty sync of one that gave up, the service line
// of a stopped service). The preview program runs the real app with them, so every
// situation of the menu can be looked at while the real workers are not in this build.
#include <string>
#include <string_view>

#include "agent-tray/workers.hpp"
#include "base/error.hpp"

namespace cv::tray {

inline constexpr const char* kScriptedMeshIp = "100.64.0.2";

struct TunnelScript {
  TunnelState state = TunnelState::Connected;
  std::string message;  // with TunnelState::Error: the error text
};

struct MeshScript {
  MeshState state = MeshState::Running;
  std::string reason;
  std::string meshIp = kScriptedMeshIp;  // reported by a running client
  int peers = 1;
};

// "idle", "connecting", "connected" or "error:<text>".
Result<TunnelScript> parseTunnelScript(std::string_view text);
// A reported state's log text ("initializing", "running", "admin-disabled", ...; not
// "off", which no client reports), optionally followed by ":" and the reason.
Result<MeshScript> parseMeshScript(std::string_view text);

// Every tunnel the app makes plays `script`.
TunnelFactory scriptedTunnels(TunnelScript script);
// Every mesh client the app makes plays `script`.
MeshFactory scriptedMesh(MeshScript script);

}  // namespace cv::tray
