#pragma once
// Content-addressed blobs under "<root>/blobs/h0h1/h2h3/<hash>". A blob is written to a
// temporary file in "<root>/.tmp" while it is hashed, and only then placed under its name,
// atomically and only when absent, so readers never see a partial blob and two writers of
// the same content end with one file that neither of them can remove by mistake.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "platform/file_system.hpp"

namespace cv::storage {

// Matched with Error::is: the content grew beyond the limit the writer set.
const Error& errBlobTooLarge();

class Store;

// Bytes gathered before each write to the file: few large writes, not one per network read.
inline constexpr size_t kBlobWriteBytes = 256 * 1024;

// A blob on its way in. Dropping it before publish() removes the temporary file.
class PendingBlob {
 public:
  PendingBlob(PendingBlob&& o) noexcept;
  PendingBlob& operator=(PendingBlob&&) = delete;
  ~PendingBlob();

  // Appends to the file and the digest ("copy: ..."; errBlobTooLarge past the limit).
  Status append(std::string_view data);
  // Copies a whole stream, writing it in pieces of kBlobWriteBytes however small its reads.
  Status copyFrom(net::Reader& in);
  // Forces the bytes to disk and closes the file; hash() and size() are then final.
  Status finish();
  const std::string& hash() const { return hash_; }
  int64_t size() const { return size_; }
  // Places the finished blob under its name unless that exists already. True when this
  // call created the blob file; false when the content was stored before. A stored file of
  // the wrong size is damaged and is replaced (true).
  Result<bool> publish();
  // Removes the temporary file now (also done by the destructor).
  void discard();

 private:
  friend class Store;
  struct Digest;
  PendingBlob(const Store* store, platform::File file, int64_t limit);
  const Store* store_;
  std::string tmpPath_;
  platform::File file_;
  int64_t limit_;
  int64_t size_ = 0;
  std::string hash_;
  std::unique_ptr<Digest> digest_;
  bool finished_ = false;
};

// A blob opened for reading; reads from the start, or from any offset with readAt.
class BlobFile final : public net::Reader {
 public:
  BlobFile(platform::File file, int64_t size) : file_(std::move(file)), size_(size) {}
  BlobFile(BlobFile&& o) noexcept = default;
  BlobFile& operator=(BlobFile&&) = delete;
  int64_t size() const { return size_; }
  Result<size_t> read(char* buf, size_t cap) override;
  Result<size_t> readAt(int64_t offset, char* buf, size_t cap);
  Status seek(int64_t offset);

 private:
  platform::File file_;
  int64_t size_;
  int64_t pos_ = 0;
};

struct WriteResult {
  std::string hash;
  int64_t size = 0;
  bool created = false;
};

class Store {
 public:
  // Creates "blobs", ".tmp" and ".tls" under the root (0700) and clears ".tmp".
  static Result<std::unique_ptr<Store>> open(const std::string& root);

  const std::string& root() const { return root_; }
  std::string blobPath(std::string_view hash) const;
  bool has(std::string_view hash) const;

  // Starts a blob; `maxBytes` < 0 means no limit. Failure: "temp file: ...".
  Result<PendingBlob> begin(int64_t maxBytes = -1) const;
  // Stores a whole stream as a blob.
  Result<WriteResult> write(net::Reader& in, int64_t maxBytes = -1) const;
  Result<BlobFile> openBlob(std::string_view hash) const;
  // A blob that is not there counts as deleted.
  Status remove(std::string_view hash) const;
  // Removes every entry of ".tmp", ignoring errors.
  void cleanupTemp() const;
  // Calls `fn` with the hash of every blob file in the tree (names that are not hashes, in
  // places where no blob goes, are passed over). Stops at the first error.
  Status forEachBlob(const std::function<Status(const std::string& hash)>& fn) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace cv::storage
