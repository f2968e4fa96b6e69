#pragma once
// The command line of `corvane-tray-preview`: the settings folder it may use (required, so
// that it never writes a user's own settings by accident) and the scripted states of the
// tunnels and the mesh client.
#include <optional>
#include <string>
#include <vector>

#include "agent-tray/scripted_workers.hpp"
#include "platform/paths.hpp"

namespace cv::tray {

struct PreviewOptions {
  std::string configDir;
  std::optional<TunnelScript> tunnel;  // absent: no tunnels are run
  std::optional<MeshScript> mesh;      // absent: no mesh client is run
  bool help = false;
};

// `args` without the program name. The settings folder is --config-dir, else "corvane"
// under APPDATA; with neither the preview refuses.
Result<PreviewOptions> parsePreviewArgs(const std::vector<std::string>& args, const platform::Paths& paths);

// What the preview is and its options, for --help and after a refused command line.
std::string previewUsage();

}  // namespace cv::tray
