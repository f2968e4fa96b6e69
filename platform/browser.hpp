#pragma once
// Opening a web address in the user's browser. The address is checked first (http or
// https, no white space, quotes or control characters) and passed as one argument, never
// through a shell, so an address can never become a command.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace cv::platform {

// The URL when it may be opened; an error naming why not.
Status checkBrowserUrl(std::string_view url);

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual Status open(const std::string& url) = 0;
};

// Starts `xdg-open <url>` through the process runner, without waiting for it.
class XdgBrowserLauncher final : public BrowserLauncher {
 public:
  explicit XdgBrowserLauncher(ProcessRunner& runner, std::string program = "xdg-open")
      : runner_(runner), program_(std::move(program)) {}
  Status open(const std::string& url) override;

 private:
  ProcessRunner& runner_;
  std::string program_;
};

}  // namespace cv::platform
