#pragma once
// Fetching, verifying and unpacking the Ollama runtime the control server publishes.
#include <functional>
#include <string>

#include "ai/control_json.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::ai {

// The platform the release is asked for.
struct RuntimePlatform {
#ifdef _WIN32
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
  std::string arch = "amd64";
};

// GET <base>/api/ai-runtime?os=..&arch=.. with the device token (15 s).
Result<RuntimeRelease> fetchRuntimeRelease(const Context& ctx, const std::string& baseURL, const std::string& token,
                                           const RuntimePlatform& platform = {});

// (state, percent, message): ("downloading", n, ...) while downloading, then ("installing", 100, ...).
using InstallProgress = std::function<void(const std::string& state, int percent, const std::string& message)>;

struct InstallOptions {
  std::string dir;  // empty: managedOllamaDir()
  // A download that stays silent this long fails; the whole download has no limit.
  Duration idleTimeout = std::chrono::seconds(60);
  size_t pieceSize = 256 * 1024;
};

// Downloads `url` into a temporary file in the managed folder, hashing it on the way;
// only a file whose SHA-256 matches (any letter case) is placed or unpacked. Archives are
// unpacked into a staging folder first and moved into place only when complete, so a
// failed install never leaves a binary behind. Gives the path of the binary.
Result<std::string> installOllama(const Context& ctx, const InstallProgress& progress, const std::string& version,
                                  const std::string& url, const std::string& sha256, const std::string& archive,
                                  const std::string& binPath, const InstallOptions& opts = {});

}  // namespace cv::ai
