#pragma once
// The usage records of one agent call: the call itself (its agent as the route, its status
// and latency) and a content-screening block as a guardrail event. Nothing is sent without
// a reporter, and sending never waits.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "gateway/usage.hpp"

namespace cv::a2a {

class CallMeter {
 public:
  // `base` carries the user, gateway kind and device of every record.
  CallMeter(std::shared_ptr<gateway::UsageReporter> reporter, gateway::UsageRecord base, std::string agent,
            Clock& clock, TimePoint started)
      : reporter_(std::move(reporter)), base_(std::move(base)), agent_(std::move(agent)), clock_(clock),
        started_(started) {}

  // The call's record: route = the agent, latency since the request arrived.
  void call(int status) const;
  // A content-screening block in `phase` ("input" or "output"), layer "blocklist".
  void blocked(std::string_view phase) const;

 private:
  std::shared_ptr<gateway::UsageReporter> reporter_;
  gateway::UsageRecord base_;
  std::string agent_;
  Clock& clock_;
  TimePoint started_;
};

}  // namespace cv::a2a
