#pragma once
// The control server's word on a bearer token, with a fresh and a stale cache, so short
// control-server outages lock nobody out of a hosted server.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "hosted/auth.hpp"
#include "net/client.hpp"

namespace cv::hosted {

struct ValidatorTimings {
  Duration fresh = std::chrono::seconds(60);
  Duration stale = std::chrono::hours(24);
  Duration staleCallTimeout = std::chrono::seconds(2);
};

class ControlPlaneValidator final : public AuthValidator {
 public:
  ControlPlaneValidator(std::string baseUrl, std::shared_ptr<net::Client> client, Clock& clock = systemClock(),
                        ValidatorTimings timings = {});
  Result<std::string> validate(const Context& ctx, const std::string& token) override;
  std::optional<std::string> knownUser(const std::string& token) override;

 private:
  struct Entry {
    std::string userId;
    TimePoint freshUntil;
    TimePoint staleUntil;
  };
  // The call itself; `rejected` tells a 401 or 403 from every other failure.
  Result<std::string> verify(const Context& ctx, const std::string& token, bool& rejected);

  std::string baseUrl_;
  std::shared_ptr<net::Client> client_;
  Clock& clock_;
  ValidatorTimings timings_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

// The "user_id" of a token-check reply (empty when absent or null), in
// control_plane_validator_json.cpp.
Result<std::string> parseVerifyReply(const std::string& body);

}  // namespace cv::hosted
