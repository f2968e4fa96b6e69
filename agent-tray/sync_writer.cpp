#include "agent-tray/sync_writer.hpp"

#include <future>
#include <thread>

namespace cv::tray {

std::shared_ptr<SyncWriter> SyncWriter::make(std::unique_ptr<platform::LogFile> file,
                                             std::function<void(std::string_view)> notice, Duration syncWait) {
  return std::shared_ptr<SyncWriter>(new SyncWriter(std::move(file), std::move(notice), syncWait));
}

Status SyncWriter::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (auto st = file_->write(bytes); !st) return st;
  }
  int idle = 0;
  if (syncInFlight_.compare_exchange_strong(idle, 1)) flushInBackground();
  return ok();
}

void SyncWriter::flushInBackground() {
  // Both threads keep the writer alive: a flush may outlast everyone else's use of it.
  // They are detached on purpose: a flush stuck in the disk must hold up neither a write
  // nor the process's exit, and at most one flush runs at a time, so they cannot pile up.
  auto self = shared_from_this();
  std::thread([self] {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([self, done] {
      (void)self->file_->sync();
      done->set_value();
      self->syncInFlight_.store(0);
    }).detach();
    if (finished.wait_for(self->syncWait_) == std::future_status::ready) return;
    int notLogged = 0;
    if (self->syncTimeoutLogged_.compare_exchange_strong(notLogged, 1) && self->notice_) self->notice_(kSlowSyncNotice);
  }).detach();
}

}  // namespace cv::tray
