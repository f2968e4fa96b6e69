#include "storage/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Error sysError(std::string_view prefix, int err) { return Error(std::string(prefix) + ": " + errnoText(err)); }

// Makes a rename or a new directory entry durable.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool sameSizeAt(const std::string& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == size;
}

// Moves `from` to `to` only when `to` does not exist. True when moved, false when `to`
// was already there (and `from` is left in place).
Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return fail(sysError("rename", err));
  // File systems without RENAME_NOREPLACE: a hard link fails just as atomically when the
  // name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  return fail(sysError("rename", err));
}

}  // namespace

struct PendingBlob::Digest {
  net::Sha256 sha;
};

PendingBlob::PendingBlob(const Store* store, std::string tmpPath, int fd, int64_t limit)
    : store_(store), tmpPath_(std::move(tmpPath)), fd_(fd), limit_(limit), digest_(std::make_unique<Digest>()) {}

PendingBlob::PendingBlob(PendingBlob&& o) noexcept
    : store_(o.store_),
      tmpPath_(std::move(o.tmpPath_)),
      fd_(o.fd_),
      limit_(o.limit_),
      size_(o.size_),
      hash_(std::move(o.hash_)),
      digest_(std::move(o.digest_)),
      finished_(o.finished_) {
  o.fd_ = -1;
  o.tmpPath_.clear();
}

PendingBlob::~PendingBlob() { discard(); }

void PendingBlob::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tmpPath_.empty()) {
    ::unlink(tmpPath_.c_str());
    tmpPath_.clear();
  }
}

Status PendingBlob::append(std::string_view data) {
  if (fd_ < 0 || finished_) return fail("copy: blob is not open for writing");
  if (limit_ >= 0 && size_ + int64_t(data.size()) > limit_) {
    discard();
    return fail(errBlobTooLarge());
  }
  digest_->sha.update(data);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      discard();
      return fail(sysError("copy", err));
    }
    data.remove_prefix(size_t(n));
    size_ += n;
  }
  return ok();
}

Status PendingBlob::copyFrom(net::Reader& in) {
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
        end = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    if (auto st = append(std::string_view(buf.data(), filled)); !st) return st;
  }
  return ok();
}

Status PendingBlob::finish() {
  if (fd_ < 0 || finished_) return fail("copy: blob is not open for writing");
  if (::fsync(fd_) != 0) {
    int err = errno;
    discard();
    return fail(sysError("fsync", err));
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    discard();
    return fail(sysError("close", err));
  }
  hash_ = digest_->sha.finishHex();
  finished_ = true;
  return ok();
}

Result<bool> PendingBlob::publish() {
  if (!finished_ || tmpPath_.empty()) return fail("rename: blob is not finished");
  std::string dest = store_->blobPath(hash_);
  std::string parent = parentOf(dest);
  if (auto st = ensureDir(parent, kDirMode); !st) {
    discard();
    return failWrap("mkdir parent", st.error());
  }
  auto moved = renameNoReplace(tmpPath_, dest);
  if (!moved) {
    discard();
    return fail(moved.error());
  }
  if (!*moved && !sameSizeAt(dest, size_)) {
    // The stored file is damaged (cut short by a disk error, changed by hand): these bytes
    // were verified against the name, so they replace it.
    if (::rename(tmpPath_.c_str(), dest.c_str()) != 0) {
      int err = errno;
      discard();
      return fail(sysError("rename", err));
    }
    CV_LOG("[storage] replaced damaged blob {}", hash_);
    moved = true;
  }
  if (*moved) {
    tmpPath_.clear();
    syncDir(parent);
  } else {
    discard();  // the same content is stored already: keep that file
  }
  return *moved;
}

BlobFile::~BlobFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> BlobFile::readAt(int64_t offset, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, cap, offset);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(sysError("read blob", errno));
  }
}

Result<size_t> BlobFile::read(char* buf, size_t cap) {
  auto n = readAt(pos_, buf, cap);
  if (n) pos_ += int64_t(*n);
  return n;
}

Status BlobFile::seek(int64_t offset) {
  if (offset < 0 || offset > size_) return fail("seek blob: offset out of range");
  pos_ = offset;
  return ok();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& root) {
  for (const char* sub : {"blobs", ".tmp", ".tls"}) {
    if (auto st = ensureDir(root + "/" + sub, kDirMode); !st) {
      return fail(Error::withCause(std::string("mkdir ") + sub + ": " + st.error().message(), st.error()));
    }
  }
  std::unique_ptr<Store> store(new Store(root));
  store->cleanupTemp();
  return store;
}

std::string Store::blobPath(std::string_view hash) const {
  std::string h(hash);
  return root_ + "/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
}

bool Store::has(std::string_view hash) const {
  struct stat st {};
  return ::stat(blobPath(hash).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<PendingBlob> Store::begin(int64_t maxBytes) const {
  std::string tmpl = root_ + "/.tmp/blob-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("temp file", errno));
  return PendingBlob(this, tmpl, fd, maxBytes);
}

Result<WriteResult> Store::write(net::Reader& in, int64_t maxBytes) const {
  auto blob = begin(maxBytes);
  if (!blob) return fail(blob.error());
  if (auto st = blob->copyFrom(in); !st) return fail(st.error());
  if (auto st = blob->finish(); !st) return fail(st.error());
  auto created = blob->publish();
  if (!created) return fail(created.error());
  return WriteResult{blob->hash(), blob->size(), *created};
}

Result<BlobFile> Store::openBlob(std::string_view hash) const {
  std::string path = blobPath(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  return BlobFile(fd, int64_t(st.st_size));
}

Status Store::remove(std::string_view hash) const {
  std::string path = blobPath(hash);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return ok();
}

namespace {

// The entries of a folder other than "." and "..", or none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Status Store::forEachBlob(const std::function<Status(const std::string& hash)>& fn) const {
  std::string blobs = root_ + "/blobs";
  for (const auto& first : listDir(blobs)) {
    if (first.size() != 2 || !isLowerHex(first)) continue;
    for (const auto& second : listDir(blobs + "/" + first)) {
      if (second.size() != 2 || !isLowerHex(second)) continue;
      for (const auto& name : listDir(blobs + "/" + first + "/" + second)) {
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
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace cv::storage
