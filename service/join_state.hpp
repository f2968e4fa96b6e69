#pragma once
// The persisted join state (joined.json): what the last join was, so that after a reboot
// the service rejoins by itself before the tray starts.
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

// How long after the last join a restart still rejoins on its own.
inline constexpr std::chrono::seconds kAutoJoinWindow{7 * 24 * 3600};

struct JoinedState {
  std::string deviceId;
  std::string token;
  std::string controlUrl;
  std::string publicIp{};
  std::string status{};  // "joined" or "left"
  std::string meshIp{};
  std::string lastJoinAt{};  // RFC 3339, local time with offset
};

class JoinStateStore {
 public:
  // Problems are reported through `diagnostic`, one line each, never returned.
  using Diagnostic = std::function<void(const std::string& line)>;
  // Writes to the standard error stream (not the service log).
  static void toStandardError(const std::string& line);

  JoinStateStore(std::string dataDir, Clock& clock, Diagnostic diagnostic = toStandardError);

  const std::string& path() const { return path_; }
  // The state when the file was read and decoded and names a device, token and control URL.
  std::optional<JoinedState> read() const;
  void write(const JoinedState& state) const;

  void recordJoinSucceeded(const std::string& meshIp, const JoinRequest& request) const;
  void recordLeaveSucceeded() const;
  // The join to repeat when the state says "joined" no longer than kAutoJoinWindow ago.
  std::optional<JoinRequest> shouldAutoJoin() const;

 private:
  std::string dir_;
  std::string path_;
  Clock& clock_;
  Diagnostic diagnostic_;
};

}  // namespace cv::service
