#pragma once
// The control side of reverse tunnels: live device sessions keyed by user and device, and
// the round tripper that sends one HTTP request per stream of a session.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.hpp"
#include "net/client.hpp"
#include "yamux/session.hpp"

namespace cv::tunnel {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Returns once the reply's head arrived; its body streams from the stream, and closing
  // the reply closes the stream (a reset when the body was not read to its end).
  virtual Result<std::unique_ptr<net::Response>> roundTrip(const Context& ctx, net::ClientRequest req) = 0;
};

// Requests over one session, each on a new stream. The URL's host is not dialled: any
// "http://device/path" reaches the device's side of the tunnel.
class SessionRoundTripper final : public RoundTripper {
 public:
  explicit SessionRoundTripper(std::shared_ptr<yamux::Session> session);
  Result<std::unique_ptr<net::Response>> roundTrip(const Context& ctx, net::ClientRequest req) override;

 private:
  std::shared_ptr<yamux::Session> session_;
};

struct Session {
  std::string userId;
  std::string deviceId;
  TimePoint connectedAt;
  std::shared_ptr<yamux::Session> mux;
  std::shared_ptr<SessionRoundTripper> tripper;
};

class Hub {
 public:
  // Puts the device's session in place of an older one (the older one is not closed here).
  void add(const std::string& userId, const std::string& deviceId, std::shared_ptr<yamux::Session> mux,
           TimePoint connectedAt);
  // Takes the device's session out, if it is still `mux`.
  void remove(const std::string& userId, const std::string& deviceId, const yamux::Session* mux);

  // The live session of exactly this device; null when none or it has ended.
  std::shared_ptr<RoundTripper> roundTripper(const std::string& userId, const std::string& deviceId) const;
  struct Found {
    std::string deviceId;
    std::shared_ptr<RoundTripper> tripper;
  };
  // A live session of any of the user's devices (which one is unspecified).
  std::optional<Found> anyRoundTripper(const std::string& userId) const;

 private:
  using DevKey = std::pair<std::string, std::string>;  // user, device
  mutable std::shared_mutex mu_;                       // guards sessions_
  std::map<DevKey, Session> sessions_;
};

}  // namespace cv::tunnel
