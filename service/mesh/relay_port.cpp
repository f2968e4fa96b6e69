/*
 * Decides how the relay is reached and keeps that choice under one mutex. Stale periods push it
 * from one UDP port to the other and then to TCP, successful probes pull it back to the preferred
 * port, and confirmPersist hands it to the callback for saving.
 */
#include "service/mesh/relay_port.hpp"

#include "base/log.hpp"

namespace cv::mesh {

RelayPortManager::RelayPortManager(RelayPortChoice start, Clock& clock, Persist persist, RelayPortSettings settings)
    : clock_(clock),
      persist_(std::move(persist)),
      settings_(settings),
      currentPort_(start.preferredPort == 0 ? kPreferredRelayPort : start.preferredPort),
      tcpMode_(start.tcpMode),
      portTryStartedAt_(clock.now()) {}

void RelayPortManager::fastStart(const std::string& relayIp, const EchoProbe& probe) {
  {
    std::lock_guard lock(mu_);
    bool skip = fastStarted_ || tcpMode_ || currentPort_ != kPreferredRelayPort;
    // Set even when the probe is skipped, so a later round cannot run it.
    fastStarted_ = true;
    if (skip) return;
  }
  // Runs without the lock, so other calls need not wait for the network.
  if (probe(relayIp)) return;
  std::lock_guard lock(mu_);
  // Another path may have moved the choice while the probe ran.
  if (tcpMode_ || currentPort_ != kPreferredRelayPort) return;
  currentPort_ = kAlternateRelayPort;
  // Counts as the first flip: the next stale period goes to TCP.
  flipCount_ = 1;
  portTryStartedAt_ = clock_.now();
  CV_LOG("[relay-port] fast-start: ephemeral UDP blocked — starting on UDP/{} instead of {}", kAlternateRelayPort,
         kPreferredRelayPort);
}

int RelayPortManager::current() {
  std::lock_guard lock(mu_);
  return currentPort_;
}

bool RelayPortManager::tcpMode() {
  std::lock_guard lock(mu_);
  return tcpMode_;
}

int RelayPortManager::flipCount() {
  std::lock_guard lock(mu_);
  return flipCount_;
}

RelayPortManager::Flip RelayPortManager::shouldFlip(std::optional<Duration> handshakeAge) {
  std::lock_guard lock(mu_);
  if (tcpMode_ || flipCount_ > 1) return {};
  TimePoint now = clock_.now();
  // Gives a newly chosen port a full threshold to complete a handshake before it is judged.
  if (now - portTryStartedAt_ < settings_.staleThreshold) return {};
  if (handshakeAge && *handshakeAge < settings_.staleThreshold) return {};
  portTryStartedAt_ = now;
  // From 51820 with count 0, the first stale period gives 443 and count 1, the second TCP and
  // count 2.
  if (flipCount_ == 0) {
    currentPort_ = currentPort_ == kPreferredRelayPort ? kAlternateRelayPort : kPreferredRelayPort;
    flipCount_ = 1;
    return Flip{.newPort = currentPort_};
  }
  tcpMode_ = true;
  flipCount_ = 2;
  return Flip{.goTcp = true};
}

RelayPortManager::ProbeOutcome RelayPortManager::onSuccessfulProbe() {
  std::lock_guard lock(mu_);
  if (tcpMode_) {
    tcpMode_ = false;
    flipCount_ = 0;
    currentPort_ = kPreferredRelayPort;
    portTryStartedAt_ = clock_.now();
    return ProbeOutcome{.port = kPreferredRelayPort, .leftTcp = true};
  }
  if (currentPort_ == kPreferredRelayPort) return {};
  // flipCount stays: a later stale period on 51820 goes straight to TCP.
  currentPort_ = kPreferredRelayPort;
  portTryStartedAt_ = clock_.now();
  return ProbeOutcome{.port = kPreferredRelayPort};
}

void RelayPortManager::confirmPersist() {
  RelayPortChoice choice;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and saved after it, so a slow callback blocks nobody.
    choice = RelayPortChoice{currentPort_, tcpMode_};
  }
  if (persist_) persist_(choice);
}

}  // namespace cv::mesh
