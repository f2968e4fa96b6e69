#pragma once
// Which way the relay is reached: UDP 51820 first, UDP 443 when the relay's handshake went
// stale there, and a WebSocket tunnel over TCP 443 when it went stale again. A successful
// echo probe brings it back to 51820. The choice is kept in relay_port.json so a restart
// begins where the last working configuration was.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace cv::mesh {

inline constexpr int kPreferredRelayPort = 51820;
inline constexpr int kAlternateRelayPort = 443;

struct RelayPortSettings {
  // How long both the current choice and the relay's handshake must be old before a change.
  Duration staleThreshold = std::chrono::seconds(200);
};

// The state relay_port.json keeps.
struct RelayPortChoice {
  int preferredPort = kPreferredRelayPort;
  bool tcpMode = false;
  bool operator==(const RelayPortChoice&) const = default;
};

class RelayPortManager {
 public:
  // True when the relay's echo port answered.
  using EchoProbe = std::function<bool(const std::string& relayIp)>;
  // Saves the confirmed choice; its errors are the saver's to report.
  using Persist = std::function<void(const RelayPortChoice&)>;

  // A preferred port of 0 stands for 51820.
  RelayPortManager(RelayPortChoice start, Clock& clock, Persist persist, RelayPortSettings settings = {});

  // Once per manager, on UDP 51820 outside TCP mode: probes the echo port (without the lock)
  // and starts on 443 when it does not answer.
  void fastStart(const std::string& relayIp, const EchoProbe& probe);

  int current();
  bool tcpMode();
  int flipCount();

  struct Flip {
    int newPort = 0;     // the UDP port to move to, or 0
    bool goTcp = false;  // move to the WebSocket tunnel
  };
  // `handshakeAge`: none when the relay never completed a handshake or its age is unknown,
  // which counts as stale.
  Flip shouldFlip(std::optional<Duration> handshakeAge);

  struct ProbeOutcome {
    int port = 0;          // the UDP port to move back to, or 0 when nothing changes
    bool leftTcp = false;  // TCP mode was left
  };
  ProbeOutcome onSuccessfulProbe();

  // Saves the current choice.
  void confirmPersist();

 private:
  Clock& clock_;
  const Persist persist_;
  const RelayPortSettings settings_;

  std::mutex mu_;  // guards everything below
  int currentPort_;
  bool tcpMode_;
  int flipCount_ = 0;  // 0: first choice; 1: one change made; 2: escalated to TCP
  TimePoint portTryStartedAt_;
  bool fastStarted_ = false;
};

}  // namespace cv::mesh
