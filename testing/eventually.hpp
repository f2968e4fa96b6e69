#pragma once
// A bounded wait for a condition that another thread makes true: polls every 5 ms for at
// most `limit` (10 s unless told), so a test that waits never hangs and a slow machine does
// not fail it. The condition is asked once more at the end.
#include <chrono>
#include <thread>

namespace cv::testing {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace cv::testing
