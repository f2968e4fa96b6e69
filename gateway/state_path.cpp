/*
 * Chooses the gateways' state folder by taking the first base that exists as a setting: local app
 * data, home, then temp.
 */
#include "gateway/state_path.hpp"

namespace cv::gateway {

std::string defaultGatewayStatePath(const platform::Paths& paths) {
  using platform::joinPath;
  if (auto local = paths.env("LOCALAPPDATA")) return joinPath(joinPath(*local, "Corvane"), "gateway");
  if (auto home = paths.homeDir()) return joinPath(joinPath(*home, ".corvane"), "gateway");
  // The last resort needs neither setting, so the function has a path to return in every case.
  return joinPath(paths.tempDir(), "corvane-gateway");
}

}  // namespace cv::gateway
