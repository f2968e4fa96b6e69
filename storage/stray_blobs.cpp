/*
 * Finds blob files that the index does not list as present and records them under a given owner.
 * indexAllStrayBlobs walks the store and collects hashes into batches; indexStrayBlobs asks the
 * index about a whole batch, then opens each unrecorded file for its size. Rows recorded before an
 * error stay, though the count is not returned.
 */
#include "storage/stray_blobs.hpp"

#include "base/files.hpp"

namespace cv::storage {

namespace {
constexpr size_t kScanBatch = 500;
}

Result<int> indexStrayBlobs(const Store& store, Index& index, const std::vector<std::string>& hashes,
                            const BlobRecord& owner) {
  auto unrecorded = index.notPresent(hashes);
  if (!unrecorded) return failWrap("index check", unrecorded.error());
  int recorded = 0;
  for (const auto& hash : *unrecorded) {
    auto file = store.openBlob(hash);
    if (!file) {
      // The file may be absent or have been removed since it was listed; there is nothing to
      // record then.
      if (file.error().is(errNotExist())) continue;
      return failWrap("index stray blob", file.error());
    }
    BlobRecord b = owner;
    b.sha256 = hash;
    b.size = file->size();
    if (auto st = index.recordBlob(b); !st) return failWrap("index stray blob", st.error());
    ++recorded;
  }
  return recorded;
}

Result<int> indexAllStrayBlobs(const Store& store, Index& index, const BlobRecord& owner) {
  std::vector<std::string> batch;
  int recorded = 0;
  auto flush = [&]() -> Status {
    auto n = indexStrayBlobs(store, index, batch, owner);
    batch.clear();
    if (!n) return fail(n.error());
    recorded += *n;
    return ok();
  };
  auto listed = store.forEachBlob([&](const std::string& hash) -> Status {
    batch.push_back(hash);
    // With 1200 blob files this flushes at 500 and 1000, and the final flush below takes the
    // remaining 200.
    return batch.size() >= kScanBatch ? flush() : ok();
  });
  if (!listed) return fail(listed.error());
  if (auto st = flush(); !st) return fail(st.error());
  return recorded;
}

}  // namespace cv::storage
