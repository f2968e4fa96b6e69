/*
 * Wraps SQLite handles so that failures travel as Status or Result values and destructors release
 * what was opened. A Stmt remembers its first error, so a caller can chain binds, run, and check
 * once. A Pool keeps idle connections in a list under a mutex; acquire takes one out or opens
 * another, and the Lease's destructor hands it back through release. Statements and transactions
 * use the raw handle of a lease, so they must end before the lease does.
 */
#include "storage/sqlite_db.hpp"

namespace cv::storage::sql {

namespace {
// Without this wait, a BEGIN IMMEDIATE that meets another writer would fail at once as busy.
constexpr int kBusyTimeoutMs = 5000;
// Bounds idle connections, not leased ones: when six leases end together, four connections stay
// and two are closed.
constexpr size_t kMaxIdle = 4;
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view text) : db_(db) {
  if (sqlite3_prepare_v2(db, text.data(), int(text.size()), &stmt_, nullptr) != SQLITE_OK) setError("prepare");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::setError(std::string_view what) {
  // sqlite3_errmsg describes the latest call on the connection, so this must run right after the
  // failing call.
  if (status_) status_ = fail(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
  // Parameter indexes start at 1.
  if (status_ && sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    setError("bind");
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  if (status_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) setError("bind");
  return *this;
}

bool Stmt::step() {
  if (!status_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) setError("step");
  return false;
}

Status Stmt::run() {
  while (step()) {
  }
  return status_;
}

int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::text(int column) const {
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  if (!t) return {};
  // The length is asked for after sqlite3_column_text, which may convert the value; using it keeps
  // embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, column)));
}

Status exec(sqlite3* db, const std::string& text) {
  char* msg = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return fail(err);
  }
  return ok();
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  if (auto st = exec(db, "BEGIN IMMEDIATE"); !st) return fail(st.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_) (void)exec(db_, "ROLLBACK");
}

Status Transaction::commit() {
  if (!db_) return fail("commit: no transaction");
  auto st = exec(db_, "COMMIT");
  // Cleared only on success, so the destructor still rolls back after a failed commit.
  if (st) db_ = nullptr;
  return st;
}

Result<std::unique_ptr<Pool>> Pool::open(const std::string& path) {
  std::unique_ptr<Pool> pool(new Pool(path));
  auto db = pool->connect();
  if (!db) return fail(db.error());
  pool->idle_.push_back(*db);
  return pool;
}

Pool::~Pool() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

Result<sqlite3*> Pool::connect() {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock per connection, so one thread at a time may use a handle; taking
  // it out of idle_ gives it a single holder.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still leave a handle to close; closing null does nothing.
    sqlite3_close_v2(db);
    return fail(err);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto st = exec(db, "PRAGMA journal_mode=WAL"); !st) {
    sqlite3_close_v2(db);
    return fail(st.error());
  }
  return db;
}

Result<Pool::Lease> Pool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Lease(this, db);
    }
  }
  // Opened outside the lock, so a slow open does not hold up other threads that take or return
  // connections.
  auto db = connect();
  if (!db) return fail(db.error());
  return Lease(this, *db);
}

void Pool::release(sqlite3* db) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(db);
      return;
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace cv::storage::sql
