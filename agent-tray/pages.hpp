#pragma once
// The HTML of the tray's local pages: sign-in, error, connected and settings. Every value
// put into a page is HTML-escaped; values put into the page script are JSON-encoded.
#include <string>
#include <string_view>
#include <vector>

#include "agent-tray/config.hpp"

namespace cv::tray {

// What the settings page shows, taken once when its server starts.
struct SettingsSnapshot {
  std::string deviceId;
  bool meshEnabled = false;
  std::string meshIp;
  int peerCount = 0;
  std::vector<TunnelConfig> tunnels;
  bool autoStart = false;
  std::string controlUrl;
};

// An example address for a self-hosted server (placeholder and error message).
inline constexpr const char* kExampleServer = "https://corvane.example.org";

std::string htmlEscape(std::string_view text);
// `formSecret` goes into the server form as a hidden field.
std::string buildSignInHtml(const std::string& controlUrl, const std::string& formSecret);
std::string buildErrorHtml(const std::string& message);
std::string buildConnectedHtml();
// `secret` is sent by the page script with each change; `port` is the page's own.
std::string buildSettingsHtml(const SettingsSnapshot& s, int port, const std::string& secret);

}  // namespace cv::tray
