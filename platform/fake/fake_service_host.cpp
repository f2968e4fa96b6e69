/*
 * Hands queued control requests to the service under test and keeps its status reports. The test
 * side calls push() and close() while the service may be blocked in nextControl(); one mutex
 * guards both directions.
 */
#include "platform/fake/fake_service_host.hpp"

#include <gtest/gtest.h>

namespace cv::platform {

void FakeServiceHost::push(uint32_t control) {
  std::lock_guard lock(mu_);
  queue_.push_back(control);
  cv_.notify_all();
}

void FakeServiceHost::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::vector<ServiceStatusReport> FakeServiceHost::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void FakeServiceHost::report(const ServiceStatusReport& status) {
  std::lock_guard lock(mu_);
  reports_.push_back(status);
}

std::optional<uint32_t> FakeServiceHost::nextControl() {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty() || closed_; })) {
    ADD_FAILURE() << "the service waited for a control request that the test never queued";
    return std::nullopt;
  }
  // Requests queued before close() are still handed out; nullopt comes once the queue is empty.
  if (queue_.empty()) return std::nullopt;
  uint32_t c = queue_.front();
  queue_.pop_front();
  return c;
}

}  // namespace cv::platform
