#pragma once
// Collects programs whose handles were dropped while they still ran, so none stays a
// zombie. One thread for the whole process, started on first use and joined at exit
// (programs still running then are left to init).
#include <sys/types.h>

namespace cv::platform::linux_process {

// Reaps `pid` (a child of this process) whenever it ends.
void reapWhenEnded(pid_t pid);

// Programs handed over and not yet collected (for tests).
size_t pendingReaps();

}  // namespace cv::platform::linux_process
