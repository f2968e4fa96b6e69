#pragma once
// The SQLite index beside the blobs: who recorded which blob, its kind and name, and how
// far replication has pulled from each peer. WAL journaling, a 5 s busy timeout, bound
// parameters only. Safe for concurrent use: each call borrows a connection from a pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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

// Unix seconds, as the index keeps its times.
inline int64_t unixSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// Whether a blob's file is in the store right now.
using BlobProbe = std::function<bool(const std::string& sha256)>;

inline constexpr int kLibraryLimit = 10000;
inline constexpr int kShaPageLimit = 5000;

// Each row also says whether its blob file is present; the bytes and the number of present
// blobs are kept as a running total, changed in the same transaction as the row, so that
// the quota and health never sum over the whole table. Presence is read from the store
// (the probe) inside the write transaction, after the file was placed or removed: writers
// queue up, so the last one to commit always sees the file as it finally is.
class Index {
 public:
  // Opens "<root>/.index.db" ("open index: ...") and brings its schema up to date. Without
  // a probe every recorded blob counts as present.
  static Result<std::unique_ptr<Index>> open(const std::string& root, Clock& clock = systemClock(),
                                             BlobProbe probe = {});
  ~Index();

  // First recording inserts with refcount 1; later ones add 1 and replace kind, file name
  // and asset id only with non-empty values.
  Status recordBlob(const BlobRecord& blob);
  // Brings the row's presence (and the totals) in line with the store, e.g. after a delete.
  Status refreshPresence(const std::string& sha256);
  // The size of a recorded blob whose file is present.
  Result<std::optional<int64_t>> presentSize(const std::string& sha256);
  // The given hashes without a present row, in order.
  Result<std::vector<std::string>> notPresent(const std::vector<std::string>& hashes);
  // kind + "_count" and kind + "_bytes" over the user's rows; an empty kind counts as "photo".
  Result<std::map<std::string, int64_t>> countByKind(const std::string& userId);
  // The given hashes that are not recorded for the user, in order, duplicates kept.
  Result<std::vector<std::string>> missingHashes(const std::string& userId, const std::vector<std::string>& hashes);
  // Bytes and number of present blobs, whatever the user.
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

  // Downloads from a peer that failed on the peer's side: counted per blob, so that one
  // blob the peer keeps failing to serve can be set aside instead of holding the cursor.
  // Returns the new count.
  Result<int64_t> addPullFailure(const std::string& peerDeviceId, const std::string& sha256);
  Status clearPullFailure(const std::string& peerDeviceId, const std::string& sha256);
  // Blobs of the peer that failed at least `minFailures` times, fewest failures first.
  Result<std::vector<std::string>> failedPulls(const std::string& peerDeviceId, int64_t minFailures, int limit);

 private:
  Index(std::unique_ptr<sql::Pool> pool, Clock& clock, BlobProbe probe);
  bool probe(const std::string& sha256) const { return !probe_ || probe_(sha256); }
  std::unique_ptr<sql::Pool> pool_;
  Clock& clock_;
  BlobProbe probe_;
};

}  // namespace cv::storage
