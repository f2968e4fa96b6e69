#pragma once
// A ServiceHost for tests: the test queues control requests, the host records every status
// report. Waiting for a request that never comes fails the test instead of hanging.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/service_host.hpp"

namespace cv::platform {

class FakeServiceHost final : public ServiceHost {
 public:
  void push(uint32_t control);
  void close();
  std::vector<ServiceStatusReport> reports() const;

  void report(const ServiceStatusReport& status) override;
  std::optional<uint32_t> nextControl() override;

 private:
  mutable std::mutex mu_;  // guards queue_, closed_ and reports_
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  bool closed_ = false;
  std::vector<ServiceStatusReport> reports_;
};

}  // namespace cv::platform
