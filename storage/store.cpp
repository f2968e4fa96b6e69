/*
 * Stores byte streams as files named by their SHA-256. Store::write chains the steps: begin
 * creates a temporary file, copyFrom gathers reads for append, which hashes and writes them,
 * finish syncs and closes, and publish renames the file into the tree. The members file_ and
 * finished_ enforce that order: append and finish need an open file, publish a finished one. A
 * Store holds nothing but its root path, so concurrent writers meet only at the rename in publish.
 */
#include "storage/store.hpp"

#include <algorithm>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "net/crypto.hpp"

namespace cv::storage {

const Error& errBlobTooLarge() {
  static const Error e = Error::sentinel("blob exceeds the allowed size");
  return e;
}

namespace {

constexpr mode_t kDirMode = 0700;

// The store words its write-path errors by step ("copy: No space left on device").
std::unexpected<Error> failStep(std::string_view step, const Error& err) {
  return failWrap(step, platform::systemReason(err));
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Also false when the size cannot be read, so publish() then replaces the destination as it does
// one of the wrong size.
bool sameSizeAt(const std::string& path, int64_t size) {
  auto got = platform::regularFileSize(path);
  return got && *got == size;
}

}  // namespace

struct PendingBlob::Digest {
  net::Sha256 sha;
};

// Members are initialized in the order the class declares them, so tmpPath_ must stay declared
// before file_: the path is read before the file is moved from.
PendingBlob::PendingBlob(const Store* store, platform::File file, int64_t limit)
    : store_(store), tmpPath_(file.path()), file_(std::move(file)), limit_(limit), digest_(std::make_unique<Digest>()) {}

PendingBlob::PendingBlob(PendingBlob&& o) noexcept
    : store_(o.store_),
      tmpPath_(std::move(o.tmpPath_)),
      file_(std::move(o.file_)),
      limit_(o.limit_),
      size_(o.size_),
      hash_(std::move(o.hash_)),
      digest_(std::move(o.digest_)),
      finished_(o.finished_) {
  // A moved-from string may keep its text; without this the destructor of `o` could delete the
  // file that now belongs to the new object.
  o.tmpPath_.clear();
}

PendingBlob::~PendingBlob() { discard(); }

// Can be called repeatedly, as each part is done only while there is something to do. It leaves
// the object unusable: append() and finish() see a closed file and publish() an empty path.
void PendingBlob::discard() {
  if (file_.isOpen()) (void)file_.close();  // the file goes anyway
  if (!tmpPath_.empty()) {
    (void)platform::removeFile(tmpPath_);  // a leftover is cleared from ".tmp" at the next start
    tmpPath_.clear();
  }
}

Status PendingBlob::append(std::string_view data) {
  if (!file_.isOpen() || finished_) return fail("copy: blob is not open for writing");
  // Checked before the bytes are hashed or written. Reaching the limit exactly is allowed: with a
  // limit of 10 and 8 bytes stored, 2 more pass, while 3 more discard the whole blob.
  if (limit_ >= 0 && size_ + int64_t(data.size()) > limit_) {
    discard();
    return fail(errBlobTooLarge());
  }
  digest_->sha.update(data);
  if (auto st = file_.writeAll(data); !st) {
    discard();
    return failStep("copy", st.error());
  }
  size_ += int64_t(data.size());
  return ok();
}

Status PendingBlob::copyFrom(net::Reader& in) {
  // One buffer serves the whole stream. A stream of 300000 bytes becomes two appends, of 262144
  // and 37856 bytes.
  std::string buf(kBlobWriteBytes, '\0');
  for (bool end = false; !end;) {
    // Readers hand out what one network read brought (a TLS record or less): gather them.
    size_t filled = 0;
    while (filled < buf.size()) {
      auto n = in.read(buf.data() + filled, buf.size() - filled);
      if (!n) {
        discard();
        return failWrap("copy", n.error());
      }
      if (*n == 0) {
        // The end is only noted here, so that a partly filled buffer is still written below.
        end = true;
        break;
      }
      filled += *n;
    }
    // Reached with an empty stream, or one whose length is an exact multiple of the buffer: the
    // last full buffer was written in the pass before.
    if (filled == 0) break;
    if (auto st = append(std::string_view(buf.data(), filled)); !st) return st;
  }
  return ok();
}

Status PendingBlob::finish() {
  if (!file_.isOpen() || finished_) return fail("copy: blob is not open for writing");
  // The sync comes before publish() can rename the file, so that a crash does not leave a final
  // name on bytes that never reached the disk.
  if (auto st = file_.sync(); !st) {
    discard();
    return failStep("fsync", st.error());
  }
  if (auto st = file_.close(); !st) {
    discard();
    return failStep("close", st.error());
  }
  hash_ = digest_->sha.finishHex();
  finished_ = true;
  return ok();
}

// Of several writers of one content, the one whose rename finds the name free gets true; the
// others get false and drop their own copy. The hash and size stay readable afterwards, and
// Store::write returns them.
Result<bool> PendingBlob::publish() {
  if (!finished_ || tmpPath_.empty()) return fail("rename: blob is not finished");
  std::string dest = store_->blobPath(hash_);
  std::string parent = parentOf(dest);
  if (auto st = ensureDir(parent, kDirMode); !st) {
    discard();
    return failWrap("mkdir parent", st.error());
  }
  auto moved = platform::renameNoReplace(tmpPath_, dest);
  if (!moved) {
    discard();
    return failStep("rename", moved.error());
  }
  if (!*moved && !sameSizeAt(dest, size_)) {
    // The stored file is damaged (cut short by a disk error, changed by hand): these bytes
    // were verified against the name, so they replace it.
    if (auto st = platform::renameReplacing(tmpPath_, dest); !st) {
      discard();
      return failStep("rename", st.error());
    }
    CV_LOG("[storage] replaced damaged blob {}", hash_);
    moved = true;
  }
  if (*moved) {
    // The temporary name no longer exists; emptying the path keeps the destructor from trying to
    // remove it.
    tmpPath_.clear();
    // The blob is in place and complete; a failed folder sync only leaves the new name
    // less durable, as a crash before the sync would.
    (void)platform::syncFolder(parent);
  } else {
    discard();  // the same content is stored already: keep that file
  }
  return *moved;
}

// Leaves pos_ alone, so reads at an offset can be mixed with sequential read() calls.
Result<size_t> BlobFile::readAt(int64_t offset, char* buf, size_t cap) {
  auto n = file_.readAt(offset, buf, cap);
  if (!n) return failStep("read blob", n.error());
  return *n;
}

Result<size_t> BlobFile::read(char* buf, size_t cap) {
  auto n = readAt(pos_, buf, cap);
  // Advances by what was really read, and not at all on failure, so a repeated read() starts at
  // the same place.
  if (n) pos_ += int64_t(*n);
  return n;
}

Status BlobFile::seek(int64_t offset) {
  // An offset equal to size_ is valid and stands for the end of the blob.
  if (offset < 0 || offset > size_) return fail("seek blob: offset out of range");
  pos_ = offset;
  return ok();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& root) {
  for (const char* sub : {"blobs", ".tmp", ".tls"}) {
    if (auto st = ensureDir(root + "/" + sub, kDirMode); !st) {
      // The original error stays attached as the cause, while the message gains the folder's name.
      return fail(Error::withCause(std::string("mkdir ") + sub + ": " + st.error().message(), st.error()));
    }
  }
  std::unique_ptr<Store> store(new Store(root));
  // This removes the temporary files of writes still in progress too, so a root must be opened
  // before writers start on it.
  store->cleanupTemp();
  return store;
}

// A hash beginning "ab12" lies in "blobs/ab/12/" under its full name. It needs at least two
// characters, since substr(2, 2) throws on a shorter string.
std::string Store::blobPath(std::string_view hash) const {
  std::string h(hash);
  return root_ + "/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
}

bool Store::has(std::string_view hash) const { return platform::regularFileSize(blobPath(hash)).has_value(); }

Result<PendingBlob> Store::begin(int64_t maxBytes) const {
  // The temporary file lies under the same root as the blobs because a rename is atomic only
  // within one file system.
  auto file = platform::createTempFile(root_ + "/.tmp", "blob-");
  if (!file) return failStep("temp file", file.error());
  return PendingBlob(this, std::move(*file), maxBytes);
}

Result<WriteResult> Store::write(net::Reader& in, int64_t maxBytes) const {
  auto blob = begin(maxBytes);
  if (!blob) return fail(blob.error());
  // On this and the later early returns, the destructor of `blob` removes whatever temporary file
  // is left.
  if (auto st = blob->copyFrom(in); !st) return fail(st.error());
  if (auto st = blob->finish(); !st) return fail(st.error());
  auto created = blob->publish();
  if (!created) return fail(created.error());
  return WriteResult{blob->hash(), blob->size(), *created};
}

Result<BlobFile> Store::openBlob(std::string_view hash) const {
  auto file = platform::openForReading(blobPath(hash));
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  return BlobFile(std::move(*file), *size);
}

Status Store::remove(std::string_view hash) const {
  // Only the file goes; its two parent folders stay for later blobs.
  if (auto st = platform::removeFile(blobPath(hash)); !st && !st.error().is(errNotExist())) return st;
  return ok();
}

namespace {

// The entries of a folder other than "." and "..", or none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  auto names = platform::listFolder(dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A folder that cannot be listed counts as empty, so an ok result does not prove that the whole
// tree was seen.
Status Store::forEachBlob(const std::function<Status(const std::string& hash)>& fn) const {
  std::string blobs = root_ + "/blobs";
  for (const auto& first : listDir(blobs)) {
    if (first.size() != 2 || !isLowerHex(first)) continue;
    for (const auto& second : listDir(blobs + "/" + first)) {
      if (second.size() != 2 || !isLowerHex(second)) continue;
      for (const auto& name : listDir(blobs + "/" + first + "/" + second)) {
        // The name must agree with both folders: a hash starting "abcd" under "ab/ce" is skipped,
        // because blobPath() would look for it under "ab/cd".
        if (name.size() != 64 || !isLowerHex(name) || name.compare(0, 2, first) != 0 || name.compare(2, 2, second) != 0)
          continue;
        if (auto st = fn(name); !st) return st;
      }
    }
  }
  return ok();
}

void Store::cleanupTemp() const {
  std::string dir = root_ + "/.tmp";
  for (const auto& name : listDir(dir)) (void)platform::removeFile(dir + "/" + name);  // best effort, as documented
}

}  // namespace cv::storage
