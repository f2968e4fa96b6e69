#include "storage/quota_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "storage/quota.hpp"
#include "storage/test_root.hpp"

namespace cv::storage {
namespace {

// A disk with plenty of room that counts how often its free space is read.
class CountingDisk final : public platform::SysInfo {
 public:
  Result<int64_t> freeDiskBytes(const std::string&) override {
    ++reads;
    return int64_t(1) << 40;
  }
  Result<std::vector<platform::Volume>> volumes() override { return std::vector<platform::Volume>{}; }
  std::atomic<int> reads{0};
};

class QuotaLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Index::open(root.path());
    ASSERT_TRUE(opened);
    index = std::move(*opened);
  }

  TestRoot root;
  CountingDisk disk;
  std::unique_ptr<Index> index;
};

TEST_F(QuotaLedgerTest, ABodyArrivingInSmallReadsAsksForRoomOncePerStep) {
  QuotaLedger l(*index, disk, root.path(), 0);
  auto room = l.reserve(0);
  ASSERT_TRUE(room);
  constexpr int64_t kRead = 4096, kBody = 64 * kReservationStep;
  int before = disk.reads.load();
  for (int64_t total = kRead; total <= kBody; total += kRead) ASSERT_TRUE(room->cover(total)) << total;
  EXPECT_LE(disk.reads.load() - before, int(kBody / kReservationStep) + 1);
  EXPECT_GE(room->held(), kBody);
  EXPECT_LE(room->held(), kBody + kReservationStep);
  EXPECT_EQ(l.reserved(), room->held());
  room->release();
  EXPECT_EQ(l.reserved(), 0);
}

// Room held ahead never refuses what fits: at a limit the reservations hold exactly their
// bytes, and a declared size is held as declared.
TEST_F(QuotaLedgerTest, AtTheQuotaOnlyWhatIsNeededIsHeld) {
  QuotaLedger l(*index, disk, root.path(), 1000);
  auto first = l.reserve(0);
  auto second = l.reserve(300);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->held(), 300);
  ASSERT_TRUE(first->cover(100));
  ASSERT_TRUE(first->cover(700));
  EXPECT_EQ(first->held(), 700);
  auto refused = first->cover(701);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errNoRoom()));
  EXPECT_EQ(noRoomReason(refused.error()), kQuotaExceeded);
  EXPECT_EQ(l.reserved(), 1000);
  second->release();
  EXPECT_TRUE(first->cover(1000));
  EXPECT_EQ(l.reserved(), 1000);
}

}  // namespace
}  // namespace cv::storage
