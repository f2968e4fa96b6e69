#pragma once
// The Wintun driver library beside the program: present, large enough and signed by the
// expected publisher, downloaded from the control server when missing or damaged.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::mesh {

const Error& errWintunNotFound();   // "wintun.dll not found"
const Error& errWintunIntegrity();  // "wintun.dll integrity check failed"

inline constexpr int64_t kWintunMinSize = 51200;
inline constexpr const char* kWintunPath = "/dist/wintun_amd64.dll";

struct WintunSeams {
  // Checks the file's code signature against the expected publisher.
  std::function<Status(const std::string& path)> verifySignature;
  // GET of a URL without authorization: the status and the body, within the context.
  struct Reply {
    int status = 0;
    std::string body;
  };
  std::function<Result<Reply>(const Context& ctx, const std::string& url)> download;
  // Bounds the download: a stalled transfer must not hold the join for ever.
  Duration downloadTimeout = std::chrono::minutes(2);
  Clock* clock = &systemClock();
};

Status validateWintun(const std::string& path, const WintunSeams& seams);
// Validates the library at `path`; when that fails, downloads it from `baseUrl` + kWintunPath,
// saves it (0644) and validates it again.
Status ensureWintun(const Context& ctx, const std::string& path, const std::string& baseUrl, const WintunSeams& seams);

}  // namespace cv::mesh
