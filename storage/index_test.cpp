/*
 * Runs the index against SQLite files under a TestRoot and compares what it returns with numbers
 * worked out by hand. The fixture tests share one shape: SetUp opens an index without a probe, so
 * each recorded blob counts as present, record() writes the rows, and the queries are checked
 * against them. The presence and migration tests open their own index, because they need a probe
 * or a database prepared with plain sqlite3 beforehand. The refcount and the schema are read past
 * the index, through root.sqliteInt.
 */
#include "storage/index.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "storage/test_root.hpp"

namespace cv::storage {
namespace {

// 64 hex digits with leading zeros, as long as a SHA-256 in hex, plus the terminating zero fill
// the 65 bytes; hashOf(10) ends in "0a".
std::string hashOf(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Index::open(root.path());
    ASSERT_TRUE(opened) << opened.error().message();
    index = std::move(*opened);
  }
  // A fatal assertion in here leaves record() but not the test that called it, so the test goes on
  // to its later checks even when a recording failed.
  void record(int n, int64_t size, int64_t at, std::string user = "u1", std::string kind = "",
              std::string filename = "", std::string asset = "") {
    ASSERT_TRUE(index->recordBlob({hashOf(n), size, user, "dev-a", at, kind, filename, asset}));
  }

  // Declared before the index and therefore destroyed after it, so the index lets go of its
  // database first.
  TestRoot root;
  std::unique_ptr<Index> index;
};

// Three recordings of one hash leave one row: size 10, time 100 and owner u1 come from the first,
// the kind from the third, and the file name and asset id from the first because both later ones
// pass them empty.
TEST_F(IndexTest, RecordingAgainCountsAndOnlyFillsInNonEmptyMetadata) {
  record(1, 10, 100, "u1", "photo", "a.jpg", "asset-1");
  record(1, 99, 200, "u2", "", "", "");       // empty values keep the stored ones
  record(1, 99, 300, "u2", "video", "", "");  // a new kind replaces the old one

  auto items = index->librarySince("u1", 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const LibraryItem& it = (*items)[0];
  EXPECT_EQ(it.size, 10);
  EXPECT_EQ(it.createdAt, 100);
  EXPECT_EQ(it.deviceId, "dev-a");
  EXPECT_EQ(it.kind, "video");
  EXPECT_EQ(it.filename, "a.jpg");
  EXPECT_EQ(it.assetId, "asset-1");
  EXPECT_EQ(root.sqliteInt("SELECT refcount FROM blobs"), 3);
  EXPECT_TRUE(index->librarySince("u2", 0)->empty());  // the first owner stays
}

// The empty kind of blob 1 counts as "photo", so u1 has two photos of 10 + 20 = 30 bytes and one
// video of 30. The totals span both users: 10 + 20 + 30 + 40 = 100.
TEST_F(IndexTest, TotalsBreakdownAndLibraryFilters) {
  record(1, 10, 100, "u1", "");
  record(2, 20, 101, "u1", "photo");
  record(3, 30, 102, "u1", "video");
  record(4, 40, 103, "u2", "video");

  EXPECT_EQ(index->totalBytes().value(), 100);
  EXPECT_EQ(index->blobCount().value(), 4);
  auto kinds = index->countByKind("u1");
  ASSERT_TRUE(kinds);
  std::map<std::string, int64_t> want{{"photo_count", 2}, {"photo_bytes", 30}, {"video_count", 1}, {"video_bytes", 30}};
  EXPECT_EQ(*kinds, want);
  EXPECT_TRUE(index->countByKind("nobody")->empty());

  // The bound is exclusive: blob 1, recorded at exactly 100, stays out, and the rows of 101 and
  // 102 come back.
  auto since = index->librarySince("u1", 100);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].sha256, hashOf(2));
  EXPECT_EQ((*since)[1].sha256, hashOf(3));
  auto videos = index->librarySince("u1", 0, "video");
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->size(), 1u);
  EXPECT_EQ((*videos)[0].sha256, hashOf(3));
}

TEST_F(IndexTest, MissingHashesKeepOrderAndDuplicatesAndIgnoreOtherUsers) {
  record(1, 1, 100, "u1");
  record(2, 1, 100, "u2");
  // Hash 2 is recorded, but for u2, so it is still missing for u1.
  auto missing = index->missingHashes("u1", {hashOf(9), hashOf(1), hashOf(2), hashOf(9)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{hashOf(9), hashOf(2), hashOf(9)}));
  EXPECT_TRUE(index->missingHashes("u1", {})->empty());

  // More hashes than one statement takes.
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back(hashOf(i));
  auto manyMissing = index->missingHashes("u1", many);
  ASSERT_TRUE(manyMissing);
  // Of the hashes 0 to 1199 only number 1 is recorded for u1, which leaves 1199.
  EXPECT_EQ(manyMissing->size(), 1199u);
  EXPECT_EQ(std::count(manyMissing->begin(), manyMissing->end(), hashOf(1)), 0);
}

TEST_F(IndexTest, ReplicationPagesLoseNoRowOfASharedSecond) {
  auto empty = index->shasSince(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->shas.empty());
  EXPECT_EQ(empty->cursor, 0);

  // 1200 rows in three seconds, paged 500 at a time: pages cut seconds in the middle.
  for (int i = 0; i < 1200; ++i) record(i, 1, 1000 + i / 400);
  std::set<std::string> seen;
  int64_t cursor = 0;
  // The pages end after rows 499, 999 and 1199, which is 100 rows into second 1001 and 200 rows
  // into second 1002. The fourth page is empty and ends the loop; the bound of 10 stops it if the
  // cursor should not move.
  for (int page = 0; page < 10; ++page) {
    auto p = index->shasSince(cursor, 500);
    ASSERT_TRUE(p);
    if (p->shas.empty()) break;
    for (auto& h : p->shas) EXPECT_TRUE(seen.insert(h).second) << "twice: " << h;
    cursor = p->cursor;
  }
  EXPECT_EQ(seen.size(), 1200u);
  EXPECT_EQ(index->currentCursor().value(), cursor);

  // A row recorded later within the second of the last row is still found.
  record(5000, 1, 1002);
  auto late = index->shasSince(cursor);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->shas, std::vector<std::string>{hashOf(5000)});

  // Recording a known blob again does not list it again.
  record(5000, 1, 2000);
  EXPECT_TRUE(index->shasSince(late->cursor)->shas.empty());

  // A cursor past the newest row (a peer still holding a count of seconds, or an index made
  // anew) starts over instead of never seeing a row again.
  auto stale = index->shasSince(1734000000, 500);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->shas.size(), 500u);
  EXPECT_EQ(stale->shas.front(), hashOf(0));
}

// A peer without a stored cursor reads as 0, and setting a cursor again replaces the earlier one.
TEST_F(IndexTest, PullCursorsPerPeer) {
  EXPECT_EQ(index->pullCursor("peer").value(), 0);
  ASSERT_TRUE(index->setPullCursor("peer", 42));
  ASSERT_TRUE(index->setPullCursor("peer", 43));
  EXPECT_EQ(index->pullCursor("peer").value(), 43);
  EXPECT_EQ(index->pullCursor("other").value(), 0);
}

TEST(IndexPresence, TotalsFollowTheFilesInTheStore) {
  TestRoot root;
  std::set<std::string> files{hashOf(1), hashOf(2)};
  // The probe sees the set by reference, so erasing or inserting a hash acts like a file leaving
  // or entering the store.
  auto opened = Index::open(root.path(), systemClock(), [&](const std::string& h) { return files.contains(h); });
  ASSERT_TRUE(opened) << opened.error().message();
  Index& index = **opened;
  auto record = [&](int n, int64_t size) { ASSERT_TRUE(index.recordBlob({hashOf(n), size, "u1", "d", 1, "", "", ""})); };
  using Totals = std::pair<int64_t, int64_t>;
  auto totals = [&] { return Totals(index.totalBytes().value(), index.blobCount().value()); };
  record(1, 10);
  record(2, 20);
  record(3, 30);  // its file is not there
  // Blob 3 has a row but adds nothing to the totals: 10 + 20 = 30 bytes in 2 blobs.
  EXPECT_EQ(totals(), Totals(30, 2));
  record(1, 10);  // stored once, counted once
  EXPECT_EQ(totals(), Totals(30, 2));

  files.erase(hashOf(1));
  ASSERT_TRUE(index.refreshPresence(hashOf(1)));
  EXPECT_EQ(totals(), Totals(20, 1));
  // The first refresh took the 10 bytes off; a repeat must not subtract them again.
  ASSERT_TRUE(index.refreshPresence(hashOf(1)));
  ASSERT_TRUE(index.refreshPresence(hashOf(9)));  // no row: nothing to do
  EXPECT_EQ(totals(), Totals(20, 1));
  EXPECT_EQ(index.presentSize(hashOf(1)).value(), std::nullopt);
  EXPECT_EQ(index.presentSize(hashOf(2)).value(), 20);
  // Hashes 1 and 3 have rows without a file and 4 has no row; the answer treats them alike.
  EXPECT_EQ(index.notPresent({hashOf(1), hashOf(2), hashOf(3), hashOf(4)}).value(),
            (std::vector<std::string>{hashOf(1), hashOf(3), hashOf(4)}));

  files.insert(hashOf(1));
  record(1, 99);  // back, with the size it was first recorded with
  // The returning blob adds its stored 10 bytes to the 20, not the 99 passed with this recording.
  EXPECT_EQ(totals(), Totals(30, 2));
  // Only blob 1 has size 10. Its count goes on from 2 to 3, so losing the file did not reset it.
  EXPECT_EQ(root.sqliteInt("SELECT refcount FROM blobs WHERE size = 10"), 3);
  EXPECT_EQ(root.sqliteInt("SELECT COUNT(*) FROM blobs"), 3);
}

TEST_F(IndexTest, PullFailuresCountPerPeerAndBlob) {
  EXPECT_EQ(index->addPullFailure("p", hashOf(1)).value(), 1);
  EXPECT_EQ(index->addPullFailure("p", hashOf(1)).value(), 2);
  EXPECT_EQ(index->addPullFailure("p", hashOf(2)).value(), 1);
  EXPECT_EQ(index->addPullFailure("q", hashOf(1)).value(), 1);
  // For "p", blob 1 failed twice and blob 2 once: a minimum of 2 gives blob 1 alone, a minimum of
  // 1 gives blob 2 before blob 1, and a limit of 1 cuts the list after blob 2.
  EXPECT_EQ(index->failedPulls("p", 2, 10).value(), std::vector<std::string>{hashOf(1)});
  EXPECT_EQ(index->failedPulls("p", 1, 10).value(), (std::vector<std::string>{hashOf(2), hashOf(1)}));
  EXPECT_EQ(index->failedPulls("p", 1, 1).value(), std::vector<std::string>{hashOf(2)});
  ASSERT_TRUE(index->clearPullFailure("p", hashOf(1)));
  EXPECT_EQ(index->failedPulls("p", 1, 10).value(), std::vector<std::string>{hashOf(2)});
  EXPECT_EQ(index->failedPulls("q", 1, 10).value(), std::vector<std::string>{hashOf(1)});
}

TEST(IndexMigration, OldDatabaseGainsColumnsKeepsRowsAndRestartsSecondCursors) {
  TestRoot root;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root.path() + "/.index.db").c_str(), &db), SQLITE_OK);
  // These tables have no columns for kind, file name, asset id, presence or sequence number, so
  // the open must supply them for rows that already exist.
  const char* old = R"sql(
CREATE TABLE blobs (sha256 TEXT PRIMARY KEY, size INTEGER NOT NULL, refcount INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL, user_id TEXT NOT NULL, device_id TEXT);
CREATE TABLE replication_state (peer_device_id TEXT PRIMARY KEY,
  last_pulled_cursor INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);
INSERT INTO blobs (sha256, size, created_at, user_id, device_id) VALUES
  ('0000000000000000000000000000000000000000000000000000000000000001', 5, 1700000000, 'u1', 'd'),
  ('0000000000000000000000000000000000000000000000000000000000000002', 7, 1700000001, 'u1', NULL);
INSERT INTO replication_state VALUES ('peer', 1700000001, 1700000002);
)sql";
  ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::string gone = "0000000000000000000000000000000000000000000000000000000000000002";
  {
    // Rows from before presence was kept are checked against the store once.
    auto index = Index::open(root.path(), systemClock(), [&](const std::string& h) { return h != gone; });
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ((*index)->totalBytes().value(), 5);
    EXPECT_EQ((*index)->blobCount().value(), 1);
    auto items = (*index)->librarySince("u1", 0);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1].deviceId, "");
    EXPECT_EQ((*index)->pullCursor("peer").value(), 0);  // it counted seconds
    // The two old rows take up the numbers up to 2, so the next recording gets 3 and is the only
    // one after cursor 2.
    EXPECT_EQ((*index)->currentCursor().value(), 2);
    ASSERT_TRUE((*index)->recordBlob({std::string(64, 'f'), 1, "u1", "d", 1, "video", "v.mp4", "a9"}));
    EXPECT_EQ((*index)->shasSince(2)->shas, std::vector<std::string>{std::string(64, 'f')});
    ASSERT_TRUE((*index)->setPullCursor("peer", 5));
  }
  {  // a current database passes the migration untouched
    // This open has no probe, so checking presence afresh would count blob 2 and give 5 + 7 + 1 =
    // 13 bytes in 3 blobs; 6 and 2 show that the stored presence is kept. The cursor 5 survives
    // too, as the reset to 0 is done only once.
    auto index = Index::open(root.path());
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ((*index)->pullCursor("peer").value(), 5);
    EXPECT_EQ((*index)->currentCursor().value(), 3);
    EXPECT_EQ((*index)->totalBytes().value(), 6);
    EXPECT_EQ((*index)->blobCount().value(), 2);
    auto videos = (*index)->librarySince("u1", 0, "video");
    ASSERT_TRUE(videos);
    ASSERT_EQ(videos->size(), 1u);
    EXPECT_EQ((*videos)[0].filename, "v.mp4");
  }
  EXPECT_EQ(root.sqliteInt("SELECT COUNT(*) FROM pragma_table_info('blobs') WHERE name IN "
                           "('kind', 'filename', 'asset_id')"),
            3);
  EXPECT_EQ(root.sqliteInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 5);
}

TEST(IndexMigration, ABrokenSchemaStopsTheOpenWithTheStatement) {
  TestRoot root;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root.path() + "/.index.db").c_str(), &db), SQLITE_OK);
  // A view named like the table: ALTER TABLE fails with something other than a duplicate column.
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW blobs AS SELECT 1 AS sha256", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto index = Index::open(root.path());
  ASSERT_FALSE(index);
  EXPECT_NE(index.error().message().find("ALTER TABLE blobs ADD COLUMN kind TEXT"), std::string::npos)
      << index.error().message();
}

TEST(IndexOpen, UnopenableDatabaseIsAnOpenError) {
  TestRoot root;
  // SQLite creates a missing database file but not missing directories, so the open itself fails.
  auto index = Index::open(root.path() + "/missing/dir");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message().rfind("open index: ", 0), 0u) << index.error().message();
}

}  // namespace
}  // namespace cv::storage
