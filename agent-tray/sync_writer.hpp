#pragma once
// The tray's log sink: each write goes to the file at once, and a flush to disk runs in the
// background, one at a time. A write never waits for the disk; a flush slower than the
// limit is given up on (a notice once per process) and later writes add no flush until it
// has finished.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "platform/log_file.hpp"

namespace cv::tray {

inline constexpr const char* kSlowSyncNotice =
    "[tray] disk Sync() exceeded 2s, dropping the wait (logged once); writes still succeed, just no longer "
    "fsync-blocking\n";

class SyncWriter : public std::enable_shared_from_this<SyncWriter> {
 public:
  // `notice` receives the slow-flush notice (standard error in the program).
  static std::shared_ptr<SyncWriter> make(std::unique_ptr<platform::LogFile> file,
                                          std::function<void(std::string_view)> notice,
                                          Duration syncWait = std::chrono::seconds(2));
  Status write(std::string_view bytes);
  bool syncInFlight() const { return syncInFlight_.load(); }

 private:
  SyncWriter(std::unique_ptr<platform::LogFile> file, std::function<void(std::string_view)> notice, Duration wait)
      : file_(std::move(file)), notice_(std::move(notice)), syncWait_(wait) {}
  void flushInBackground();

  std::mutex mu_;  // guards each write to file_
  std::unique_ptr<platform::LogFile> file_;
  std::function<void(std::string_view)> notice_;
  Duration syncWait_;
  std::atomic<int> syncInFlight_{0};
  std::atomic<int> syncTimeoutLogged_{0};
};

}  // namespace cv::tray
