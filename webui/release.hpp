#pragma once
// The uv build the control server publishes for this platform, and the front-end version
// that uv is to install with it.
#include <string>
#include <string_view>

#include "ai/runtime_install.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::webui {

struct UvRelease {
  std::string version;  // uv's
  std::string url;
  std::string sha256;   // lower-case hex of the download
  std::string binPath;  // the uv binary inside the unpacked archive
  // The open-webui package version to install ("webui_version"); the front end is never
  // installed at whatever version the package index serves that day.
  std::string webuiVersion;
};

// Reads the record; fields of the wrong type read as empty.
Result<UvRelease> parseUvRelease(std::string_view body);

inline constexpr Duration kUvReleaseTimeout = std::chrono::seconds(15);

// GET <base>/api/webui-runtime?os=..&arch=.. with the device token. 404: "no uv build
// published for <os>/<arch>"; 200 without url or sha256: "incomplete uv release (missing
// url/sha256)"; any other status: "webui-runtime HTTP <status>".
Result<UvRelease> fetchUvRelease(const Context& ctx, const std::string& baseUrl, const std::string& token,
                                 const ai::RuntimePlatform& platform = {}, Duration timeout = kUvReleaseTimeout);

// A version that may follow "open-webui==": digits first, then digits, letters and
// ".+!-" only, at most 64 characters.
bool plainPackageVersion(std::string_view version);

}  // namespace cv::webui
