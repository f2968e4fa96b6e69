/*
 * Fills a storage index with rows written straight through SQL, with no blob content behind them.
 * seedIndex first opens and closes the index so that its tables exist, then opens its own pool on
 * the same database file. One recursive statement inserts all the rows and a second recounts the
 * totals, both inside one transaction, so they are committed together.
 */
#include "bench/storage/seed_index.hpp"

#include "base/files.hpp"
#include "storage/index.hpp"
#include "storage/sqlite_db.hpp"

namespace cv::bench {

namespace {

// Hashes are the row number in hex, sequence numbers follow the rows already there.
constexpr const char* kInsertRows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
INSERT INTO blobs (sha256, size, refcount, created_at, user_id, device_id, kind, filename, asset_id, seq, present)
SELECT printf('%064x', i + ?4), ?2, 1, ?3, 'bench-user', 'seed', 'photo', '', '', i + ?4, 1 FROM n
)sql";

constexpr const char* kRecountTotals = R"sql(
UPDATE blob_totals SET
  bytes = (SELECT COALESCE(SUM(size), 0) FROM blobs WHERE present = 1),
  count = (SELECT COUNT(*) FROM blobs WHERE present = 1)
WHERE id = 1
)sql";

}  // namespace

Status seedIndex(const std::string& root, int64_t rows, int64_t rowBytes) {
  if (auto st = ensureDir(root, 0700); !st) return failWrap("seed", st.error());
  {
    auto created = storage::Index::open(root);  // the schema and the totals row
    if (!created) return failWrap("seed", created.error());
  }
  // The recursive query yields 1 before it tests its limit, so a count of 0 would still insert a
  // row.
  if (rows <= 0) return ok();
  auto pool = storage::sql::Pool::open(root + "/.index.db");
  if (!pool) return failWrap("seed", pool.error());
  auto db = (*pool)->acquire();
  if (!db) return failWrap("seed", db.error());
  auto tx = storage::sql::Transaction::begin(db->get());
  if (!tx) return failWrap("seed", tx.error());
  int64_t after = 0;
  {
    // New rows continue after the highest sequence number: if that is 500, three rows get 501 to
    // 503, and their hashes follow the same numbers.
    storage::sql::Stmt last(db->get(), "SELECT COALESCE(MAX(seq), 0) FROM blobs");
    if (last.step()) after = last.int64(0);
    if (!last.status()) return failWrap("seed", last.status().error());
  }
  auto inserted = storage::sql::Stmt(db->get(), kInsertRows).bind(1, rows).bind(2, rowBytes).bind(3, int64_t(1)).bind(4, after).run();
  if (!inserted) return failWrap("seed", inserted.error());
  if (auto st = storage::sql::exec(db->get(), kRecountTotals); !st) return failWrap("seed", st.error());
  return tx->commit();
}

}  // namespace cv::bench
