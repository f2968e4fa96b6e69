#pragma once
// Where the web chat front end lives: the managed folder "webui" in the service's data
// folder, with uv, the tool folders uv installs into, the front end's data and its
// session key.
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.hpp"

namespace cv::webui {

// "uv" and "open-webui", with ".exe" on Windows.
const char* uvProgramName();
const char* webUIProgramName();

struct WebUIPaths {
  std::string dir;       // the managed folder
  std::string uv;        // the uv binary
  std::string launcher;  // "toolbin/open-webui": the front end's launcher
  std::string tools, toolbin, python, cache;  // uv's folders
  std::string data;      // the front end's data folder
  std::string secret;    // ".secret", the session-signing key
  // ".installed": written with the pinned version once an install completed, so a launcher
  // that a failed install left behind is never taken for an installed front end.
  std::string installedMarker;

  // The folder "<service data folder>/webui" of `paths`.
  static WebUIPaths of(const platform::Paths& paths);
  static WebUIPaths at(const std::string& dir);
};

// The launcher is a regular file and the install that put it there completed.
bool webUIInstalled(const WebUIPaths& paths);

// What every uv call gets beside the service's environment: uv's tool, tool-binary,
// Python and cache folders inside the managed folder.
std::vector<std::pair<std::string, std::string>> uvEnvironment(const WebUIPaths& paths);

}  // namespace cv::webui
