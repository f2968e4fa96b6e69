#pragma once
// A download into a temporary file of a managed folder, hashed with SHA-256 on the way, for
// the runtimes the control server publishes (the Ollama runtime, uv). The file is removed
// when its holder goes, unless the caller kept it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::ai {

// Removes a file or folder (with what it holds) on every way out unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(RemoveOnExit&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RemoveOnExit& operator=(RemoveOnExit&&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

struct DownloadOptions {
  // A download that stays silent this long fails; the whole download has no limit.
  Duration idleTimeout = std::chrono::seconds(60);
  size_t pieceSize = 256 * 1024;
};

// Whole percents of the download as they change (only when the length is announced).
using DownloadPercent = std::function<void(int percent)>;

struct Downloaded {
  std::string path;    // the temporary file, complete and closed
  std::string sha256;  // lower-case hex of its content
  RemoveOnExit removal;
};

// GETs `url` into a new file "<prefix>XXXXXX" in `folder`. Any status but 200 fails with
// "download <url> HTTP <status>"; a failed or cut-off download leaves no file behind.
Result<Downloaded> downloadHashed(const Context& ctx, const std::string& url, const std::string& folder,
                                  std::string_view prefix, const DownloadPercent& percent,
                                  const DownloadOptions& opts = {});

}  // namespace cv::ai
