/*
 * Checks that writes go on while a flush to disk hangs, that no second flush starts meanwhile, and
 * that the slow-flush notice comes once. The fake file blocks in sync() until the test sets
 * `release`, and the test follows it through the shared state.
 */
#include "agent-tray/sync_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace cv::tray {
namespace {

// A file whose flush to disk hangs until the test lets it go.
class HangingSyncFile final : public platform::LogFile {
 public:
  // Lives outside the file object, because the writer takes ownership of the file while the test
  // still needs the counters and the release flag.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string written;
    int syncs = 0;
    bool release = false;
  };
  explicit HangingSyncFile(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Status write(std::string_view bytes) override {
    std::lock_guard lock(s_->mu);
    s_->written += bytes;
    return ok();
  }
  Status sync() override {
    std::unique_lock lock(s_->mu);
    ++s_->syncs;
    s_->cv.notify_all();
    // Waiting gives up `mu`, so write() can still take it while the flush hangs.
    s_->cv.wait(lock, [&] { return s_->release; });
    return ok();
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(SyncWriter, WritesNeverWaitForAHangingFlushAndTheNoticeComesOnce) {
  auto shared = std::make_shared<HangingSyncFile::Shared>();
  std::promise<void> noticed;
  std::atomic<int> notices{0};
  auto writer = SyncWriter::make(std::make_unique<HangingSyncFile>(shared), [&](std::string_view text) {
    // A promise can be set only once, so just the first notice sets it; the counter still shows
    // extra ones.
    if (notices.fetch_add(1) == 0) noticed.set_value();
    EXPECT_EQ(text, kSlowSyncNotice);
  }, std::chrono::milliseconds(1));

  ASSERT_TRUE(writer->write("one\n"));
  ASSERT_EQ(noticed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer->write("more\n"));
  EXPECT_TRUE(writer->syncInFlight());
  {
    std::unique_lock lock(shared->mu);
    // The notice may come before the flush thread reached the disk call.
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared->syncs > 0; }));
    EXPECT_EQ(shared->syncs, 1);  // later writes started no second flush
    // "one\n" has 4 bytes and each of the 20 "more\n" has 5, 104 in all.
    EXPECT_EQ(shared->written.size(), 4u + 20u * 5u);
    shared->release = true;
    shared->cv.notify_all();
  }
  // The flag is cleared on the flush thread after sync() returns, so poll for it, for about 5
  // seconds at least.
  for (int i = 0; i < 1000 && writer->syncInFlight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(writer->syncInFlight());
  EXPECT_EQ(notices.load(), 1);
}

}  // namespace
}  // namespace cv::tray
