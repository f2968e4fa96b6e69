/*
 * Lets one process at a time hold a named lock, using flock on a lock file. The lock lasts as long
 * as the returned object; the file itself stays on disk.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

namespace cv::platform {

namespace {

class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock.
  ~FlockInstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

InstanceLockResult acquireInstanceLock(const std::string& name, const std::string& runtimeDir) {
  InstanceLockResult r;
  // Without a runtime folder the user id keeps users apart in /tmp: "app" for user 1000 gives
  // /tmp/app-1000.lock.
  r.name = runtimeDir.empty() ? "/tmp/" + name + "-" + std::to_string(::getuid()) + ".lock"
                              : joinPath(runtimeDir, name + ".lock");
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
  // after its owner is gone.
  int fd = ::open(r.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    r.error = pathError("open", r.name, errno);
    return r;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      r.outcome = InstanceLockResult::Outcome::HeldElsewhere;
    } else {
      r.error = pathError("flock", r.name, err);
    }
    return r;
  }
  r.outcome = InstanceLockResult::Outcome::Acquired;
  r.lock = std::make_unique<FlockInstanceLock>(fd);
  return r;
}

}  // namespace cv::platform
