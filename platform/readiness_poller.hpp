#pragma once
// Readiness of many sockets, watched by one thread. Edge-triggered: an event reports a
// change (new bytes, the peer's end), not a lasting state, so a socket a worker is busy
// with costs nothing while it stays quiet, and registering once replaces a system call per
// request.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv::platform {

class ReadinessPoller {
 public:
  enum Interest : uint32_t {
    kReadable = 1,  // bytes arrived
    kHangup = 2,    // the peer ended its side or the connection failed
    kWritable = 4,  // room to send opened up after a send that could not go out whole
  };
  struct Event {
    uint64_t key = 0;
    bool readable = false;
    bool hangup = false;
    bool writable = false;
  };

  static Result<std::unique_ptr<ReadinessPoller>> create();
  virtual ~ReadinessPoller() = default;

  // Adding or changing a registration reports a state that already holds (bytes waiting)
  // as an event, so nothing that arrived before is missed.
  virtual Status add(int fd, uint64_t key, uint32_t interest) = 0;
  virtual Status change(int fd, uint64_t key, uint32_t interest) = 0;
  virtual void remove(int fd) = 0;
  // Waits for events until `timeout` passes (negative: no limit) or wake() is called.
  // Replaces the contents of `out`.
  virtual Status wait(std::vector<Event>& out, Duration timeout) = 0;
  // Ends a wait at once, from any thread; a wake before the wait ends the next one.
  virtual void wake() = 0;
};

}  // namespace cv::platform
