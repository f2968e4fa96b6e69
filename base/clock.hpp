#pragma once
// Injectable time. Production code asks a Clock for the time and for timers; tests hand
// in a ManualClock and move time forward themselves, so no test waits for real periods.
#include <chrono>
#include <functional>
#include <memory>

namespace cv {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; false when it already ran or was stopped.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Runs `fn` once, `d` from now, on a clock thread. Callbacks must be short.
  virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock, shared by the whole process.
Clock& systemClock();

}  // namespace cv
