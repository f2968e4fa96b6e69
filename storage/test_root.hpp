#pragma once
// A fresh storage root per test, removed afterwards, with a direct look into its index.
#include <sqlite3.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace cv::storage {

class TestRoot {
 public:
  const std::string& path() const { return dir_.path(); }

  // One integer from the index database, read with the SQLite library itself; -1 when none.
  int64_t sqliteInt(const std::string& query) const {
    sqlite3* db = nullptr;
    int64_t v = -1;
    if (sqlite3_open_v2((path() + "/.index.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
  }

 private:
  testing::TempDir dir_;
};

}  // namespace cv::storage
