// epoll in edge-triggered mode; an eventfd wakes the waiting thread.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/readiness_poller.hpp"

namespace cv::platform {
namespace {

// Tells the wake descriptor apart from callers' descriptors in wait(). An add() with this key
// would have its events swallowed as wakes.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kMaxEventsPerWait = 256;

// Edge-triggered events report changes, so a caller has to read or write until EAGAIN or it may
// not hear about what is left. For example, kReadable | kWritable gives EPOLLET | EPOLLIN |
// EPOLLOUT.
uint32_t epollEvents(uint32_t interest) {
  uint32_t ev = EPOLLET;
  if (interest & ReadinessPoller::kReadable) ev |= EPOLLIN;
  if (interest & ReadinessPoller::kHangup) ev |= EPOLLRDHUP;
  if (interest & ReadinessPoller::kWritable) ev |= EPOLLOUT;
  return ev;  // EPOLLHUP and EPOLLERR are always reported
}

class EpollPoller final : public ReadinessPoller {
 public:
  EpollPoller(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}
  ~EpollPoller() override {
    ::close(wakefd_);
    ::close(epfd_);
  }

  Status add(int fd, uint64_t key, uint32_t interest) override { return control(EPOLL_CTL_ADD, fd, key, interest); }
  Status change(int fd, uint64_t key, uint32_t interest) override { return control(EPOLL_CTL_MOD, fd, key, interest); }
  void remove(int fd) override { ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

  Status wait(std::vector<Event>& out, Duration timeout) override {
    out.clear();
    epoll_event events[kMaxEventsPerWait];
    int ms = -1;
    // A negative timeout waits without limit. Others are rounded up: 0.3 ms becomes 1 ms, where
    // rounding down would give 0 and let a caller spin.
    if (timeout >= Duration::zero())
      ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    int n = ::epoll_wait(epfd_, events, kMaxEventsPerWait, ms);
    // A signal cut the wait short. That is a success with no events, so callers must accept an
    // empty list.
    if (n < 0 && errno == EINTR) return ok();
    if (n < 0) return fail("epoll_wait: " + errnoText(errno));
    for (int i = 0; i < n; ++i) {
      const auto& e = events[i];
      if (e.data.u64 == kWakeKey) {
        // Reading sets the counter back to zero; otherwise the descriptor would stay readable and
        // end every later wait at once.
        uint64_t count;
        [[maybe_unused]] auto r = ::read(wakefd_, &count, sizeof count);
        continue;
      }
      Event ev;
      ev.key = e.data.u64;
      ev.readable = (e.events & EPOLLIN) != 0;
      // Errors and full hangups are reported as hangup even if the caller did not ask for kHangup.
      ev.hangup = (e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      ev.writable = (e.events & EPOLLOUT) != 0;
      out.push_back(ev);
    }
    return ok();
  }

  // The count stays in the eventfd, so a wake sent before wait() begins is not lost, and several
  // wakes in a row end just one wait.
  void wake() override {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakefd_, &one, sizeof one);
  }

 private:
  Status control(int op, int fd, uint64_t key, uint32_t interest) {
    epoll_event ev{};
    ev.events = epollEvents(interest);
    ev.data.u64 = key;
    if (::epoll_ctl(epfd_, op, fd, &ev) != 0) return fail("epoll_ctl: " + errnoText(errno));
    return ok();
  }

  int epfd_;
  int wakefd_;
};

}  // namespace

Result<std::unique_ptr<ReadinessPoller>> ReadinessPoller::create() {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return fail("epoll_create1: " + errnoText(errno));
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(epfd);
    return fail("eventfd: " + errnoText(err));
  }
  epoll_event ev{};
  // Without EPOLLET the wake descriptor is level-triggered and is reported until wait() reads it.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
    int err = errno;
    ::close(wakefd);
    ::close(epfd);
    return fail("epoll_ctl: " + errnoText(err));
  }
  return std::unique_ptr<ReadinessPoller>(new EpollPoller(epfd, wakefd));
}

}  // namespace cv::platform
