/*
 * Fixes where everything of the managed front end lives and decides whether it is installed; the
 * installer and its tests take their locations from here.
 */
#include "webui/paths.hpp"

#include <filesystem>

namespace cv::webui {

const char* uvProgramName() {
#ifdef _WIN32
  return "uv.exe";
#else
  return "uv";
#endif
}

const char* webUIProgramName() {
#ifdef _WIN32
  return "open-webui.exe";
#else
  return "open-webui";
#endif
}

WebUIPaths WebUIPaths::of(const platform::Paths& paths) {
  return at(platform::joinPath(paths.serviceDataDir(), "webui"));
}

// Only joins names and touches no disk, so the tests can point it at a folder that does not exist
// yet.
WebUIPaths WebUIPaths::at(const std::string& dir) {
  using platform::joinPath;
  WebUIPaths p;
  p.dir = dir;
  p.uv = joinPath(dir, uvProgramName());
  p.toolbin = joinPath(dir, "toolbin");
  p.launcher = joinPath(p.toolbin, webUIProgramName());
  p.tools = joinPath(dir, "tools");
  p.python = joinPath(dir, "py");
  p.cache = joinPath(dir, "cache");
  p.data = joinPath(dir, "data");
  p.secret = joinPath(dir, ".secret");
  p.installedMarker = joinPath(dir, ".installed");
  return p;
}

// Both files are needed: uv may leave a launcher behind in a run that fails, and the marker is
// written only after a good one. With the error code passed, a missing file gives false and does
// not throw.
bool webUIInstalled(const WebUIPaths& paths) {
  std::error_code ec;
  return std::filesystem::is_regular_file(paths.launcher, ec) &&
         std::filesystem::is_regular_file(paths.installedMarker, ec);
}

// Keeps uv's tools, launchers, Python and cache inside the managed folder instead of the user's
// default locations.
std::vector<std::pair<std::string, std::string>> uvEnvironment(const WebUIPaths& paths) {
  return {{"UV_TOOL_DIR", paths.tools},
          {"UV_TOOL_BIN_DIR", paths.toolbin},
          {"UV_PYTHON_INSTALL_DIR", paths.python},
          {"UV_CACHE_DIR", paths.cache}};
}

}  // namespace cv::webui
