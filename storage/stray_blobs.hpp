#pragma once
// Blob files without a present index row: what a stop between placing a blob and recording
// it leaves behind. They are recorded, so that the quota, health and listings see them.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "storage/index.hpp"
#include "storage/store.hpp"

namespace cv::storage {

// Records those of `hashes` whose file is in the store but whose row is absent or says the
// file is gone, as `owner` (hash and size are filled in). Returns how many were recorded.
Result<int> indexStrayBlobs(const Store& store, Index& index, const std::vector<std::string>& hashes,
                            const BlobRecord& owner);
// The same over every blob file in the store.
Result<int> indexAllStrayBlobs(const Store& store, Index& index, const BlobRecord& owner);

}  // namespace cv::storage
