#pragma once
// A bounded wait for a condition that another thread makes true: polls every 5 ms for at
// most 10 s, so a test that waits never hangs and a slow machine does not fail it.
#include <chrono>
#include <thread>

namespace cv::testing {

template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace cv::testing
