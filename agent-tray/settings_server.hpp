#pragma once
// The local settings page: the snapshot taken at its start, and changes sent back as JSON
// (a save or a sign-out, both POST with this run's secret). It ends one second after the
// first change, or after 10 minutes.
#include <functional>
#include <string>

#include "agent-tray/pages.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::tray {

struct SettingsEdit {
  std::string deviceId;  // empty: keep the name
  bool meshEnabled = false;
  bool autoStart = false;
};

// Keys in any letter case; fails on text that is not a JSON object.
Result<SettingsEdit> settingsEditFromJson(std::string_view text);

struct SettingsServerOptions {
  Duration finishDelay = std::chrono::seconds(1);
  Duration hardTimeout = std::chrono::minutes(10);
  Duration shutdownGrace = std::chrono::seconds(3);
};

struct SettingsCallbacks {
  std::function<void(const std::string& pageUrl)> onAddress;
  std::function<void(const SettingsEdit& edit)> onSave;
  std::function<void()> onSignOut;
  std::function<Status(const std::string& url)> openBrowser;
};

// Serves on 127.0.0.1 until it finishes or `ctx` ends; blocks.
void runSettingsServer(const Context& ctx, const SettingsSnapshot& snapshot, const SettingsCallbacks& callbacks,
                       const SettingsServerOptions& opts, Clock& clock = systemClock());

}  // namespace cv::tray
