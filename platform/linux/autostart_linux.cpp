/*
 * Turns start at login on and off by writing or removing a desktop entry below the configuration
 * folder. enable builds the text first, so a refused path leaves the disk untouched.
 */
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace cv::platform {

Result<std::string> autostartDesktopEntry(const std::string& executable) {
  // The path stands in double quotes on the Exec line, where a quote, backslash, backtick or
  // dollar has a meaning of its own and a percent sign begins a field code. A line break would
  // start another key.
  if (executable.empty() || executable[0] != '/' || hasControlChars(executable) ||
      executable.find_first_of("\"\\`$%") != std::string::npos)
    return fail("autostart: refusing executable path " + goQuote(executable));
  return "[Desktop Entry]\nType=Application\nName=Corvane\nExec=\"" + executable +
         "\"\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

std::string XdgAutoStart::entryPath() const { return joinPath(joinPath(configHome_, "autostart"), "corvane.desktop"); }

Status XdgAutoStart::enable() {
  auto text = autostartDesktopEntry(executable_);
  if (!text) return fail(text.error());
  if (auto st = ensureDir(dirName(entryPath()), 0700); !st) return failWrap("autostart", st.error());
  if (auto st = writeFileAtomic(entryPath(), *text, 0644); !st) return failWrap("autostart", st.error());
  return ok();
}

Status XdgAutoStart::disable() {
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT)
    return fail(pathError("autostart: remove", entryPath(), errno));
  return ok();
}

}  // namespace cv::platform
