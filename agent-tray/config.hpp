#pragma once
// The tray's settings file (config.json) and the text helpers around it: defaults, the
// public subdomain made from a device name, and which control server URLs are accepted.
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::tray {

// The default control server; its host is the default control domain, so that relay
// addresses made from either agree.
inline constexpr const char* kDefaultControlUrl = "https://corvane.example";
inline constexpr const char* kDefaultControlDomain = "corvane.example";
inline constexpr const char* kDefaultLocalAddr = "localhost:3000";
inline constexpr int kDefaultMeshPort = 51820;
inline constexpr size_t kMaxSubdomainBytes = 48;

struct AppConfig {
  std::string token;
  std::string subdomain;
  std::string localAddr;
  std::string relayAddr;
  std::string controlUrl;
  std::string deviceId;
  std::string deviceDbId;
  int meshPort = 0;
  bool meshEnabled = false;
  bool insecure = false;
  bool autoStart = false;
  bool operator==(const AppConfig&) const = default;
};

struct TunnelConfig {
  std::string id;
  std::string subdomain;
  std::string localAddr;
  bool operator==(const TunnelConfig&) const = default;
};

struct DeviceConfig {
  std::vector<TunnelConfig> tunnels;
};

// "id|subdomain|local;" per tunnel in order: two configurations with one signature are equal.
std::string configSignature(const DeviceConfig& config);

// The device's public subdomain: lower case, letters and digits kept, one "-" per other
// character (none leading, none trailing), at most 48 bytes, "device" when nothing is left.
std::string toSubdomain(std::string_view name);

// A control server address as typed: "https://" added when no scheme is given, trailing
// "/" removed. Empty when it is not a URL with a host, or when it would send the token in
// clear: https only, http only for loopback hosts (localhost, 127.0.0.0/8, ::1).
std::string normalizeServerUrl(std::string_view text);
// True for a host that never leaves the machine.
bool isLoopbackHost(std::string_view host);
// The URL's host without port; the default domain when it has none.
std::string controlDomain(std::string_view url);
// "relay." + control domain + ":443".
std::string defaultRelayAddr(std::string_view controlUrl);

// Fills only empty fields: control URL, relay address (from that URL), local address,
// mesh port, device name (`hostName`, "unknown" when empty), subdomain (from the name).
void applyDefaults(AppConfig& cfg, std::string_view hostName);

std::string configToJson(const AppConfig& cfg);  // two-space indented, keys in file order
Result<AppConfig> configFromJson(std::string_view text);
Result<DeviceConfig> deviceConfigFromJson(std::string_view text);

// The settings file in one folder. A file that cannot be parsed is moved aside (to
// "config.json.corrupt-<n>") before anything replaces it, so no setting is lost unseen.
class ConfigStore {
 public:
  explicit ConfigStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  std::string path() const;
  // The parsed file (defaults not applied); errors name the file.
  Result<AppConfig> load() const;
  // Creates the folder (0700) and replaces the file whole (0600).
  Status save(const AppConfig& cfg) const;
  // Moves an unreadable file aside; returns where it went.
  Result<std::string> keepAside() const;

 private:
  std::string dir_;
};

// The control URL the sign-in page uses: set once at start, changed only by that page.
class ControlUrlSource {
 public:
  explicit ControlUrlSource(std::string url) : url_(std::move(url)) {}
  std::string get() const;
  void set(std::string url);

 private:
  mutable std::mutex mu_;  // guards url_
  std::string url_;
};

// The first usable of: the CV_CONTROL value, the machine setting, the default.
std::string startupControlUrl(std::string_view envValue, std::string_view machineValue);

}  // namespace cv::tray
