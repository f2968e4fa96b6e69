#pragma once
// Installing the web chat front end: uv from the control server's release (its digest
// checked exactly), then the front end through "uv tool install" at the release's pinned
// version, with uv's own Python.
#include <functional>
#include <string>

#include "ai/verified_download.hpp"
#include "base/context.hpp"
#include "platform/process.hpp"
#include "webui/paths.hpp"
#include "webui/release.hpp"

namespace cv::webui {

// "downloading" (uv), then "installing" (the front end).
using InstallStep = std::function<void(const std::string& state)>;

struct WebUIInstallOptions {
  ai::DownloadOptions download{};
  std::string pythonVersion = "3.11";
  // The front end's install fetches a few hundred megabytes; a uv that hangs must not keep
  // the install (and with it the manager's "installing" flag) forever.
  Duration toolInstallLimit = std::chrono::minutes(30);
};

// Downloads the release's archive, checks its SHA-256 against the published value exactly,
// unpacks it beside the managed folder and places its binary as `paths.uv` (0755). The
// archive is a zip when the URL ends with ".zip", else a gzip-compressed tar.
Status installUv(const Context& ctx, const WebUIPaths& paths, const UvRelease& release,
                 const WebUIInstallOptions& opts = {});

// Creates the managed folder, installs uv when it is missing and then the front end, unless
// it is installed already. Nothing counts as installed unless every step succeeded.
Status installWebUI(const Context& ctx, platform::ProcessRunner& runner, const WebUIPaths& paths,
                    const InstallStep& step, const UvRelease& release, const WebUIInstallOptions& opts = {});

}  // namespace cv::webui
