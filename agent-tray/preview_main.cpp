// corvane-tray-preview: the tray agent with scripted tunnel and mesh workers, for looking
// at the tray in every situation of its menu (scripts/tray-screenshots). Not installed,
// and nothing in the product starts it.
#include <cstdio>

#include "agent-tray/preview_args.hpp"
#include "agent-tray/tray_program.hpp"

using namespace cv;

namespace {

std::string describe(const std::optional<tray::TunnelScript>& tunnel) {
  if (!tunnel) return "none";
  switch (tunnel->state) {
    case tray::TunnelState::Idle: return "idle";
    case tray::TunnelState::Connecting: return "connecting";
    case tray::TunnelState::Connected: return "connected";
    case tray::TunnelState::Error: return "error \"" + tunnel->message + "\"";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  platform::Paths paths = platform::Paths::system();
  auto options = tray::parsePreviewArgs(std::vector<std::string>(argv + 1, argv + argc), paths);
  if (!options) {
    std::fprintf(stderr, "corvane-tray-preview: %s\n\n%s", options.error().message().c_str(), tray::previewUsage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(tray::previewUsage().c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "corvane-tray-preview: settings in %s; tunnel and mesh states are scripted (tunnel: %s, mesh: %s)\n",
               options->configDir.c_str(), describe(options->tunnel).c_str(),
               options->mesh ? tray::meshStateString(options->mesh->state).c_str() : "none");

  tray::TrayProgram program;
  program.configDir = options->configDir;
  // One preview per settings folder, beside a running corvane.
  program.lockName = "corvane-tray-preview";
  program.lockDir = options->configDir;
  if (options->tunnel) program.tunnels = tray::scriptedTunnels(*options->tunnel);
  if (options->mesh) program.mesh = tray::scriptedMesh(*options->mesh);
  program.autoStart = false;  // never an autostart entry for the preview
  return tray::runTrayProgram(paths, std::move(program));
}
