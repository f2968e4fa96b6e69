/*
 * Keeps the blob index in an SQLite database: which blobs were recorded, whether their content is
 * present, running totals, and how far each peer has been pulled. open() brings the schema up to
 * date before an Index exists; after that each method leases a connection from the pool for its
 * own duration. Whatever changes a blob's presence also changes the totals, in the same
 * transaction, so the two cannot drift apart. The seq column orders blobs by first recording and
 * serves as the replication cursor.
 */
#include "storage/index.hpp"

#include <chrono>
#include <unordered_set>

#include "storage/sqlite_db.hpp"

namespace cv::storage {

namespace {

// The seq and present columns are not listed here: new databases get them from the later migration
// steps, just as old ones do. blob_totals is held to a single row by its CHECK on id.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  refcount INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  device_id TEXT,
  kind TEXT,
  filename TEXT,
  asset_id TEXT
);
CREATE TABLE IF NOT EXISTS manifest (
  asset_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  blob_sha TEXT NOT NULL,
  kind TEXT NOT NULL,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (blob_sha) REFERENCES blobs(sha256)
);
CREATE TABLE IF NOT EXISTS replication_state (
  peer_device_id TEXT PRIMARY KEY,
  last_pulled_cursor INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS blob_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  bytes INTEGER NOT NULL,
  count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pull_failures (
  peer_device_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  failures INTEGER NOT NULL,
  PRIMARY KEY (peer_device_id, sha256)
);
)sql";

// Columns that databases of earlier versions lack.
constexpr const char* kAddColumns[] = {
    "ALTER TABLE blobs ADD COLUMN kind TEXT",
    "ALTER TABLE blobs ADD COLUMN filename TEXT",
    "ALTER TABLE blobs ADD COLUMN asset_id TEXT",
};

// The recording sequence behind the replication cursor. Cursors stored before it existed
// counted seconds, so they start over (a repeated pull only finds blobs already present).
constexpr const char* kAddSequence = R"sql(
BEGIN IMMEDIATE;
ALTER TABLE blobs ADD COLUMN seq INTEGER;
UPDATE blobs SET seq = rowid;
UPDATE replication_state SET last_pulled_cursor = 0;
COMMIT;
)sql";

// These name columns that the earlier steps add, so they can run only after them. The unique index
// on seq also guarantees that no two blobs share a cursor position.
constexpr const char* kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_blobs_user ON blobs(user_id);
CREATE INDEX IF NOT EXISTS idx_blobs_created ON blobs(created_at);
CREATE INDEX IF NOT EXISTS idx_blobs_kind ON blobs(kind);
CREATE INDEX IF NOT EXISTS idx_manifest_user ON manifest(user_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_blobs_seq ON blobs(seq);
)sql";

// The running totals, counted once from the rows when they do not exist yet.
constexpr const char* kSeedTotals =
    "INSERT OR IGNORE INTO blob_totals (id, bytes, count) "
    "SELECT 1, COALESCE(SUM(size), 0), COUNT(*) FROM blobs WHERE present = 1";

// SQLite has no "add column if not exists", so a repeated ALTER is recognised by its error text
// and taken as already done.
bool isDuplicateColumn(const Error& e) { return e.message().find("duplicate column") != std::string::npos; }

// Rows recorded before presence was tracked are checked against the store once.
Status addPresence(sqlite3* db, const BlobProbe& probe) {
  // Adding the column, probing and seeding the totals form one transaction. If it is cut short,
  // the column is gone too and the next open probes again; otherwise unchecked rows would stay
  // marked present.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto added = sql::exec(db, "ALTER TABLE blobs ADD COLUMN present INTEGER NOT NULL DEFAULT 1");
  if (!added && !isDuplicateColumn(added.error())) return fail("migrate: add present: " + added.error().message());
  // Probes only when the column is new. Without a probe the rows keep the default of 1.
  if (added && probe) {
    // Absent hashes are collected first and updated after the SELECT has ended, so the table is
    // not changed while it is being read.
    std::vector<std::string> gone;
    {
      sql::Stmt all(db, "SELECT sha256 FROM blobs");
      while (all.step()) {
        if (std::string h = all.text(0); !probe(h)) gone.push_back(std::move(h));
      }
      if (!all.status()) return fail(all.status().error());
    }
    for (const auto& h : gone) {
      if (auto st = sql::Stmt(db, "UPDATE blobs SET present = 0 WHERE sha256 = ?").bind(1, h).run(); !st) return st;
    }
  }
  // Runs after the presence marks are settled, so absent blobs are left out of the sums. An
  // existing totals row is kept as it is.
  if (auto st = sql::exec(db, kSeedTotals); !st) return st;
  return tx->commit();
}

Status migrate(sqlite3* db, const BlobProbe& probe) {
  if (auto st = sql::exec(db, kCreateTables); !st) return st;
  // A new database has these columns from its CREATE TABLE, so there each statement ends in the
  // tolerated duplicate error.
  for (const char* stmt : kAddColumns) {
    auto st = sql::exec(db, stmt);
    if (!st && !isDuplicateColumn(st.error())) return fail(std::string("migrate: ") + stmt + ": " + st.error().message());
  }
  // When seq exists the ALTER fails first, so the numbering and the cursor reset after it are not
  // repeated at each open.
  if (auto st = sql::exec(db, kAddSequence); !st) {
    // The step runs in a transaction of its own; a failure before it began leaves none
    // to roll back, and that refusal says nothing new.
    (void)sql::exec(db, "ROLLBACK");
    if (!isDuplicateColumn(st.error())) return fail("migrate: add seq: " + st.error().message());
  }
  if (auto st = addPresence(db, probe); !st) return st;
  return sql::exec(db, kCreateIndexes);
}

// Adds to the running totals; part of the caller's transaction.
Status addToTotals(sqlite3* db, int64_t bytes, int64_t count) {
  // Nothing to add, so the write is spared.
  if (bytes == 0 && count == 0) return ok();
  return sql::Stmt(db, "UPDATE blob_totals SET bytes = bytes + ?, count = count + ? WHERE id = 1")
      .bind(1, bytes)
      .bind(2, count)
      .run();
}

struct StoredRow {
  int64_t size = 0;
  bool present = false;
};

// Has three outcomes: an error, an empty optional for an unknown hash, or the row.
Result<std::optional<StoredRow>> storedRow(sqlite3* db, const std::string& sha256) {
  sql::Stmt s(db, "SELECT size, present FROM blobs WHERE sha256 = ?");
  s.bind(1, sha256);
  std::optional<StoredRow> row;
  if (s.step()) row = StoredRow{s.int64(0), s.int64(1) != 0};
  // step() returns false at the end of the rows and on an error alike; the status tells them
  // apart. The other queries here follow the same pattern.
  if (!s.status()) return fail(s.status().error());
  return row;
}

constexpr size_t kHashesPerStatement = 500;  // well below every SQLite build's variable limit

}  // namespace

Index::Index(std::unique_ptr<sql::Pool> pool, Clock& clock, BlobProbe probe)
    : pool_(std::move(pool)), clock_(clock), probe_(std::move(probe)) {}
Index::~Index() = default;

Result<std::unique_ptr<Index>> Index::open(const std::string& root, Clock& clock, BlobProbe probe) {
  auto opened = sql::Pool::open(root + "/.index.db");
  if (!opened) return failWrap("open index", opened.error());
  std::unique_ptr<sql::Pool> pool = std::move(*opened);
  {
    // The block returns the connection to the pool before the pool moves into the Index. The probe
    // is still needed here, so it is moved only afterwards.
    auto lease = pool->acquire();
    if (!lease) return failWrap("open index", lease.error());
    if (auto st = migrate(lease->get(), probe); !st) return fail(st.error());
  }
  return std::unique_ptr<Index>(new Index(std::move(pool), clock, std::move(probe)));
}

// Records a blob, or one more reference to a known one. The old row, the upsert and the totals
// share one transaction, so no other writer can slip in between reading the old presence and
// adding the difference.
Status Index::recordBlob(const BlobRecord& b) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  auto tx = sql::Transaction::begin(db->get());
  if (!tx) return fail(tx.error());
  // Must be read before the upsert, which overwrites the presence mark.
  auto before = storedRow(db->get(), b.sha256);
  if (!before) return fail(before.error());
  bool present = probe(b.sha256);
  // A new row takes the highest seq plus one, which puts it after any cursor handed out so far. On
  // a conflict the size, time, user, device and seq of the first recording stay, and an empty
  // kind, filename or asset id does not erase a stored one.
  sql::Stmt s(db->get(), R"sql(
INSERT INTO blobs (sha256, size, refcount, created_at, user_id, device_id, kind, filename, asset_id, seq, present)
VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, (SELECT COALESCE(MAX(seq), 0) + 1 FROM blobs), ?9)
ON CONFLICT(sha256) DO UPDATE SET
  refcount = refcount + 1,
  present = excluded.present,
  kind = CASE WHEN excluded.kind <> '' THEN excluded.kind ELSE blobs.kind END,
  filename = CASE WHEN excluded.filename <> '' THEN excluded.filename ELSE blobs.filename END,
  asset_id = CASE WHEN excluded.asset_id <> '' THEN excluded.asset_id ELSE blobs.asset_id END
)sql");
  auto st = s.bind(1, b.sha256)
                .bind(2, b.size)
                .bind(3, b.createdAt)
                .bind(4, b.userId)
                .bind(5, b.deviceId)
                .bind(6, b.kind)
                .bind(7, b.filename)
                .bind(8, b.assetId)
                .bind(9, int64_t(present))
                .run();
  if (!st) return st;
  // A row keeps its first size, so a blob that comes back counts with that size.
  int64_t size = *before ? (*before)->size : b.size;
  int wasPresent = *before && (*before)->present ? 1 : 0;
  // The difference is 1, 0 or -1. A 100-byte blob that was absent and is now present adds 100
  // bytes and 1 to the count; recording it again while present adds 0 and 0.
  int delta = int(present) - wasPresent;
  if (auto added = addToTotals(db->get(), delta * size, delta); !added) return added;
  return tx->commit();
}

// Asks the probe again whether the blob's content is there and corrects the row and the totals if
// the answer has changed. An unknown hash is no error.
Status Index::refreshPresence(const std::string& sha256) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  auto tx = sql::Transaction::begin(db->get());
  if (!tx) return fail(tx.error());
  auto row = storedRow(db->get(), sha256);
  if (!row) return fail(row.error());
  if (!*row) return ok();
  bool present = probe(sha256);
  // Unchanged, so it returns without a commit: nothing has been written.
  if (present == (*row)->present) return ok();
  auto st = sql::Stmt(db->get(), "UPDATE blobs SET present = ? WHERE sha256 = ?").bind(1, int64_t(present)).bind(2, sha256).run();
  if (!st) return st;
  // A 100-byte blob that has gone takes 100 bytes and 1 from the totals.
  int delta = present ? 1 : -1;
  if (auto added = addToTotals(db->get(), delta * (*row)->size, delta); !added) return added;
  return tx->commit();
}

// The result is empty both for an unknown hash and for a row whose content is absent.
Result<std::optional<int64_t>> Index::presentSize(const std::string& sha256) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  auto row = storedRow(db->get(), sha256);
  if (!row) return fail(row.error());
  if (!*row || !(*row)->present) return std::optional<int64_t>{};
  return std::optional<int64_t>((*row)->size);
}

// Returns two entries per kind, such as "photo_count" and "photo_bytes". A null or empty kind is
// counted as photo, and rows count whether or not their content is present.
Result<std::map<std::string, int64_t>> Index::countByKind(const std::string& userId) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), R"sql(
SELECT CASE WHEN kind IS NULL OR kind = '' THEN 'photo' ELSE kind END AS k, COUNT(*), COALESCE(SUM(size), 0)
FROM blobs WHERE user_id = ? GROUP BY k
)sql");
  s.bind(1, userId);
  std::map<std::string, int64_t> out;
  while (s.step()) {
    std::string kind = s.text(0);
    out[kind + "_count"] = s.int64(1);
    out[kind + "_bytes"] = s.int64(2);
  }
  if (!s.status()) return fail(s.status().error());
  return out;
}

namespace {

// The given hashes that no row matching `where` (an SQL condition with at most one
// parameter, `param`) holds, in order, duplicates kept.
Result<std::vector<std::string>> hashesWithout(sql::Pool& pool, const std::string& where,
                                               const std::optional<std::string>& param,
                                               const std::vector<std::string>& hashes) {
  // Nothing to look up, so no connection is taken.
  if (hashes.empty()) return std::vector<std::string>{};
  auto db = pool.acquire();
  if (!db) return fail(db.error());
  std::unordered_set<std::string> found;
  // The condition comes first in the text, so its parameter takes slot 1 and the hashes start at
  // 2; without a parameter they start at 1.
  int first = param ? 2 : 1;
  // Splits the lookup to keep each statement within the limit: 1200 hashes run as 500, 500 and
  // 200, and the matches gather in one set.
  for (size_t start = 0; start < hashes.size(); start += kHashesPerStatement) {
    size_t n = std::min(kHashesPerStatement, hashes.size() - start);
    std::string text = "SELECT sha256 FROM blobs WHERE " + where + " AND sha256 IN (?";
    // The first placeholder is in the text already, hence the start at 1.
    for (size_t i = 1; i < n; ++i) text += ",?";
    text += ")";
    sql::Stmt s(db->get(), text);
    if (param) s.bind(1, *param);
    for (size_t i = 0; i < n; ++i) s.bind(int(i) + first, hashes[start + i]);
    while (s.step()) found.insert(s.text(0));
    if (!s.status()) return fail(s.status().error());
  }
  std::vector<std::string> missing;
  for (const auto& h : hashes) {
    if (!found.contains(h)) missing.push_back(h);
  }
  return missing;
}

}  // namespace

// Looks at the user's own rows, so a blob recorded under another user is reported as well.
Result<std::vector<std::string>> Index::missingHashes(const std::string& userId,
                                                     const std::vector<std::string>& hashes) {
  return hashesWithout(*pool_, "user_id = ?", userId, hashes);
}

// Looks at presence across users: a hash is returned if it was not recorded or if its content is
// gone.
Result<std::vector<std::string>> Index::notPresent(const std::vector<std::string>& hashes) {
  return hashesWithout(*pool_, "present = 1", std::nullopt, hashes);
}

namespace {
// Runs a query without parameters and returns its first column, or 0 if it yields no row.
Result<int64_t> scalar(sql::Pool& pool, const char* text) {
  auto db = pool.acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), text);
  int64_t v = s.step() ? s.int64(0) : 0;
  if (!s.status()) return fail(s.status().error());
  return v;
}
}  // namespace

// Reads the stored total instead of summing the rows. It holds only as long as each change of
// presence goes through addToTotals().
Result<int64_t> Index::totalBytes() { return scalar(*pool_, "SELECT bytes FROM blob_totals WHERE id = 1"); }
Result<int64_t> Index::blobCount() { return scalar(*pool_, "SELECT count FROM blob_totals WHERE id = 1"); }
Result<int64_t> Index::currentCursor() { return scalar(*pool_, "SELECT COALESCE(MAX(seq), 0) FROM blobs"); }

// A peer with no stored row gives 0, which lies before the first sequence number, so its first
// pull starts at the beginning.
Result<int64_t> Index::pullCursor(const std::string& peerDeviceId) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), "SELECT last_pulled_cursor FROM replication_state WHERE peer_device_id = ?");
  s.bind(1, peerDeviceId);
  int64_t v = s.step() ? s.int64(0) : 0;
  if (!s.status()) return fail(s.status().error());
  return v;
}

// Replaces the peer's whole row. The cursor is stored as given, so it can also move backwards.
Status Index::setPullCursor(const std::string& peerDeviceId, int64_t cursor) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  int64_t now = unixSeconds(clock_);
  sql::Stmt s(db->get(),
              "INSERT OR REPLACE INTO replication_state (peer_device_id, last_pulled_cursor, updated_at) "
              "VALUES (?, ?, ?)");
  return s.bind(1, peerDeviceId).bind(2, cursor).bind(3, now).run();
}

// Lists the user's blobs created strictly after the given time, oldest first, up to kLibraryLimit.
// An empty kind switches that filter off, and seq settles the order of blobs created in the same
// second.
Result<std::vector<LibraryItem>> Index::librarySince(const std::string& userId, int64_t since,
                                                    const std::string& kind) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), R"sql(
SELECT sha256, size, created_at, COALESCE(device_id, ''), COALESCE(kind, ''), COALESCE(filename, ''),
       COALESCE(asset_id, '')
FROM blobs WHERE user_id = ?1 AND created_at > ?2 AND (?3 = '' OR kind = ?3)
ORDER BY created_at ASC, seq ASC LIMIT ?4
)sql");
  s.bind(1, userId).bind(2, since).bind(3, kind).bind(4, int64_t(kLibraryLimit));
  std::vector<LibraryItem> items;
  while (s.step()) {
    items.push_back(LibraryItem{s.text(0), s.int64(1), s.int64(2), s.text(3), s.text(4), s.text(5), s.text(6)});
  }
  if (!s.status()) return fail(s.status().error());
  return items;
}

Result<ShaPage> Index::shasSince(int64_t cursor, int limit) {
  // A cursor past the newest row was counted under another numbering (seconds, from before
  // rows had sequence numbers, or an index made anew): the caller starts over, which costs
  // it only a presence check for each blob it already holds.
  auto newest = currentCursor();
  // currentCursor() has given its connection back by now, so this method does not hold one while
  // waiting for another.
  if (!newest) return fail(newest.error());
  if (cursor > *newest) cursor = 0;
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), "SELECT sha256, seq FROM blobs WHERE seq > ? ORDER BY seq ASC LIMIT ?");
  s.bind(1, cursor).bind(2, int64_t(limit));
  // Starts at the cursor in use, so an empty page returns it unchanged. With rows 1 to 5, cursor 2
  // and limit 2, the page holds 3 and 4 and ends at cursor 4; cursor 9 would first become 0 and
  // give 1 and 2.
  ShaPage page{{}, cursor};
  while (s.step()) {
    page.shas.push_back(s.text(0));
    page.cursor = s.int64(1);
  }
  if (!s.status()) return fail(s.status().error());
  return page;
}

}  // namespace cv::storage

namespace cv::storage {

// Counts one more failed pull of this blob from this peer and returns the new count: 1 the first
// time, then 2, and so on. Insert and increment are a single statement, so concurrent calls do not
// lose a count.
Result<int64_t> Index::addPullFailure(const std::string& peerDeviceId, const std::string& sha256) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(), R"sql(
INSERT INTO pull_failures (peer_device_id, sha256, failures) VALUES (?1, ?2, 1)
ON CONFLICT(peer_device_id, sha256) DO UPDATE SET failures = failures + 1
RETURNING failures
)sql");
  s.bind(1, peerDeviceId).bind(2, sha256);
  int64_t n = s.step() ? s.int64(0) : 0;
  if (auto st = s.run(); !st) return fail(st.error());
  return n;
}

// Deletes the row instead of setting it to zero, so a later failure starts again at 1. Clearing a
// pair that has no row succeeds.
Status Index::clearPullFailure(const std::string& peerDeviceId, const std::string& sha256) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  return sql::Stmt(db->get(), "DELETE FROM pull_failures WHERE peer_device_id = ? AND sha256 = ?")
      .bind(1, peerDeviceId)
      .bind(2, sha256)
      .run();
}

// Returns the blobs that failed at least minFailures times with this peer, the least failed first.
// The hash breaks ties, so the limit cuts the list at the same place for the same data.
Result<std::vector<std::string>> Index::failedPulls(const std::string& peerDeviceId, int64_t minFailures, int limit) {
  auto db = pool_->acquire();
  if (!db) return fail(db.error());
  sql::Stmt s(db->get(),
              "SELECT sha256 FROM pull_failures WHERE peer_device_id = ? AND failures >= ? "
              "ORDER BY failures ASC, sha256 ASC LIMIT ?");
  s.bind(1, peerDeviceId).bind(2, minFailures).bind(3, int64_t(limit));
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  if (!s.status()) return fail(s.status().error());
  return out;
}

}  // namespace cv::storage
