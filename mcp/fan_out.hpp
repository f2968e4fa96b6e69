#pragma once
// Runs one call per upstream at the same time and waits for all of them; each call writes
// only its own slot, so the results need no lock. Every call is bounded by its own
// deadline, so the wait is too.
#include <functional>
#include <thread>
#include <vector>

#include "base/guarded_call.hpp"

namespace cv::mcp {

template <class T>
std::vector<T> fanOut(size_t n, const std::function<T(size_t)>& call) {
  std::vector<T> slots(n);
  if (n == 1) {
    slots[0] = call(0);
    return slots;
  }
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&slots, &call, i] { runGuarded("[mcp-gateway] fan-out", [&] { slots[i] = call(i); }); });
  }
  for (auto& t : threads) t.join();
  return slots;
}

}  // namespace cv::mcp
