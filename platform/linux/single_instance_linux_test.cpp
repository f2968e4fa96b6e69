/*
 * Checks the three outcomes of acquireInstanceLock(): acquired, held by another process, and
 * failed. A forked child plays the second process and reports through its exit code.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace cv::platform {
namespace {

using Outcome = InstanceLockResult::Outcome;

TEST(InstanceLock, ASecondHolderIsToldAndTheLockFreesWithItsOwner) {
  testing::TempDir dir;
  auto first = acquireInstanceLock("corvane-tray", dir.path());
  ASSERT_EQ(first.outcome, Outcome::Acquired);
  EXPECT_EQ(first.name, dir / "corvane-tray.lock");
  // Another process (flock locks belong to the open file, so a fork sees it held).
  pid_t child = fork();
  // _exit ends the child without running destructors, so the folder object it copied from the
  // parent does no cleanup there.
  if (child == 0) _exit(acquireInstanceLock("corvane-tray", dir.path()).outcome == Outcome::HeldElsewhere ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  first.lock.reset();
  EXPECT_EQ(acquireInstanceLock("corvane-tray", dir.path()).outcome, Outcome::Acquired);
  // The folder does not exist, so the lock file cannot be created.
  EXPECT_EQ(acquireInstanceLock("x", dir / "missing").outcome, Outcome::Failed);
}

}  // namespace
}  // namespace cv::platform
