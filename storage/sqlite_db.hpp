#pragma once
// A thin layer over the SQLite C API: prepared statements with bound parameters and a
// pool of connections to one database file.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::storage::sql {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view text);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The preparation error, if any; every other call is a no-op after one.
  const Status& status() const { return status_; }
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, int64_t value);
  // True while rows come; false at the end or on error (see status()).
  bool step();
  // Runs a statement that returns no rows.
  Status run();
  int64_t int64(int column) const;
  std::string text(int column) const;  // "" for NULL

 private:
  void setError(std::string_view what);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

// Runs statements without parameters, one after another.
Status exec(sqlite3* db, const std::string& text);

// A write transaction (BEGIN IMMEDIATE: writers queue up at its start, so what it reads
// stays true until it commits). Rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Pool {
 public:
  // Opens the first connection at once, so that open errors surface here.
  static Result<std::unique_ptr<Pool>> open(const std::string& path);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), db_(o.db_) { o.db_ = nullptr; }
    ~Lease() {
      if (db_) pool_->release(db_);
    }
    sqlite3* get() const { return db_; }

   private:
    Pool* pool_;
    sqlite3* db_;
  };
  Result<Lease> acquire();

 private:
  explicit Pool(std::string path) : path_(std::move(path)) {}
  Result<sqlite3*> connect();
  void release(sqlite3* db);
  std::string path_;
  std::mutex mu_;  // guards idle_
  std::vector<sqlite3*> idle_;
};

}  // namespace cv::storage::sql
