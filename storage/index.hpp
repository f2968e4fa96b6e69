#pragma once
// The SQLite index beside the blobs: who recorded which blob, its kind and name, and how
// far replication has pulled from each peer. WAL journaling, a 5 s busy timeout, bound
// parameters only. Safe for concurrent use: each call borrows a connection from a pool.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv::storage {

namespace sql {
class Pool;
}

// One row of a library listing; empty strings for the optional columns.
struct LibraryItem {
  std::string sha256;
  int64_t size = 0;
  int64_t createdAt = 0;
  std::string deviceId;
  std::string kind;
  std::string filename;
  std::string assetId;
};

struct BlobRecord {
  std::string sha256;
  int64_t size = 0;
  std::string userId;
  std::string deviceId;
  int64_t createdAt = 0;
  std::string kind;
  std::string filename;
  std::string assetId;
};

// One page of replication: hashes in recording order and the cursor to ask from next.
struct ShaPage {
  std::vector<std::string> shas;
  int64_t cursor = 0;
};

inline constexpr int kLibraryLimit = 10000;
inline constexpr int kShaPageLimit = 5000;

class Index {
 public:
  // Opens "<root>/.index.db" ("open index: ...") and brings its schema up to date.
  static Result<std::unique_ptr<Index>> open(const std::string& root, Clock& clock = systemClock());
  ~Index();

  // First recording inserts with refcount 1; later ones add 1 and replace kind, file name
  // and asset id only with non-empty values.
  Status recordBlob(const BlobRecord& blob);
  // kind + "_count" and kind + "_bytes" over the user's rows; an empty kind counts as "photo".
  Result<std::map<std::string, int64_t>> countByKind(const std::string& userId);
  // The given hashes that are not recorded for the user, in order, duplicates kept.
  Result<std::vector<std::string>> missingHashes(const std::string& userId, const std::vector<std::string>& hashes);
  Result<int64_t> totalBytes();
  Result<int64_t> blobCount();
  Result<int64_t> pullCursor(const std::string& peerDeviceId);
  Status setPullCursor(const std::string& peerDeviceId, int64_t cursor);
  // The user's rows recorded after `since` (Unix seconds), oldest first, at most 10000.
  Result<std::vector<LibraryItem>> librarySince(const std::string& userId, int64_t since, const std::string& kind = {});
  // Replication cursors count recordings, not seconds: every recording gets the next
  // sequence number, so a page boundary or a late recording in the same second loses nothing.
  Result<int64_t> currentCursor();
  Result<ShaPage> shasSince(int64_t cursor, int limit = kShaPageLimit);

 private:
  Index(std::unique_ptr<sql::Pool> pool, Clock& clock);
  std::unique_ptr<sql::Pool> pool_;
  Clock& clock_;
};

}  // namespace cv::storage
