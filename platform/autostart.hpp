#pragma once
// Starting the tray at logon: the Run value on Windows, an XDG autostart entry on Linux.
#include <string>

#include "base/error.hpp"

namespace cv::platform {

class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// `<configHome>/autostart/corvane.desktop` starting `executable` (a path without quotes,
// backslashes or control characters; others are refused).
class XdgAutoStart final : public AutoStart {
 public:
  XdgAutoStart(std::string configHome, std::string executable)
      : configHome_(std::move(configHome)), executable_(std::move(executable)) {}
  std::string entryPath() const;
  Status enable() override;
  Status disable() override;

 private:
  std::string configHome_;
  std::string executable_;
};

// The desktop entry text; fails for a path that an Exec line cannot hold safely.
Result<std::string> autostartDesktopEntry(const std::string& executable);

}  // namespace cv::platform
