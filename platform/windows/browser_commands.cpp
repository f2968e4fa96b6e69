/*
 * Turns a web address into the rundll32 argument list, or returns checkBrowserUrl's error when
 * that check fails.
 */
#include "platform/windows/browser_commands.hpp"

#include "platform/browser.hpp"

namespace cv::platform::windows {

Result<std::vector<std::string>> openUrlArgv(const std::string& url) {
  if (auto st = checkBrowserUrl(url); !st) return fail(st.error());
  return std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url};
}

}  // namespace cv::platform::windows
