/*
 * Runs Store against real folders, with a fresh TestRoot for each test, and checks both the
 * returned values and the files left on disk. Most streams come from choppy(), whose small pieces
 * make copyFrom gather many reads into a buffer. Counting the files under ".tmp" and "blobs" shows
 * that successful, failed and dropped writes leave nothing extra behind. One test races threads on
 * the same content, and the last counts system calls to check that small reads are joined.
 */
#include "storage/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "net/crypto.hpp"
#include "storage/index.hpp"
#include "base/files.hpp"
#include "storage/test_root.hpp"
#include "testing/piece_reader.hpp"

namespace cv::storage {
namespace {

namespace fs = std::filesystem;

// Folders are not counted, so the two levels that a blob's path creates do not disturb the totals.
size_t countFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Small pieces, then a failure once `failAfter` bytes went out.
testing::PieceReader choppy(std::string data, size_t failAfter = SIZE_MAX) {
  // 4093 does not divide the 262144-byte buffer: 64 pieces give 261952 bytes, so the next read has
  // room for only 192 and a piece gets split.
  return testing::PieceReader(std::move(data), 4093, failAfter);
}

TEST(Store, SameContentTwiceIsOneFileAtItsHashPathWithRefcountTwo) {
  TestRoot root;
  auto store = Store::open(root.path());
  ASSERT_TRUE(store) << store.error().message();
  auto index = Index::open(root.path());
  ASSERT_TRUE(index) << index.error().message();

  std::string content(100000, 'x');
  // The content is now 100004 bytes, with "tail" at offset 100000, where the readAt check below
  // looks for it.
  content += "tail";
  std::string expected = net::sha256Hex(content);
  // The first pass creates the file and the second finds it. Each pass needs a new reader, since a
  // write consumes its stream.
  for (bool wantCreated : {true, false}) {
    auto in = choppy(content);
    auto w = (*store)->write(in);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->hash, expected);
    EXPECT_EQ(w->size, int64_t(content.size()));
    EXPECT_EQ(w->created, wantCreated);
    // The store keeps no reference count; it is these two recordBlob calls that bring the row's
    // refcount to 2.
    ASSERT_TRUE((*index)->recordBlob({w->hash, w->size, "u1", "d1", 100, "", "", ""}));
  }

  std::string path = root.path() + "/blobs/" + expected.substr(0, 2) + "/" + expected.substr(2, 2) + "/" + expected;
  EXPECT_EQ((*store)->blobPath(expected), path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(countFiles(root.path() + "/blobs"), 1u);
  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 0u);
  EXPECT_EQ(root.sqliteInt("SELECT refcount FROM blobs WHERE sha256 = '" + expected + "'"), 2);

  // A stored file cut short is repaired by the next write of the content.
  fs::resize_file(path, 10);
  auto again = choppy(content);
  auto repaired = (*store)->write(again);
  ASSERT_TRUE(repaired) << repaired.error().message();
  // The stored file has 10 bytes against 100004, so publish() replaces it and reports it as
  // created.
  EXPECT_TRUE(repaired->created);
  EXPECT_EQ(fs::file_size(path), content.size());
  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 0u);

  struct stat st {};
  ASSERT_EQ(::stat((root.path() + "/blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = (*store)->openBlob(expected);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), int64_t(content.size()));
  char tail[4];
  ASSERT_EQ(file->readAt(100000, tail, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(tail, 4), "tail");
}

TEST(Store, FailedWritesLeaveNeitherTemporaryFileNorBlob) {
  TestRoot root;
  auto store = Store::open(root.path());
  ASSERT_TRUE(store);
  std::string content(300000, 'y');

  // The failure comes at 150000 bytes, before the first 262144-byte buffer is full, so it strikes
  // while copyFrom is still gathering and nothing has been appended.
  auto cut = choppy(content, 150000);
  auto w = (*store)->write(cut);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("copy: connection reset"), std::string::npos) << w.error().message();

  auto big = choppy(content);
  // One byte short of the content. The first append of 262144 bytes fits and the second would
  // reach 300000, so the limit is hit when part of the blob is already on disk.
  auto tooBig = (*store)->write(big, 299999);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().is(errBlobTooLarge()));

  {  // a finished blob that its writer drops (say, a hash it refuses) is never placed
    auto pending = (*store)->begin();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->append(content));
    ASSERT_TRUE(pending->finish());
    // The scope ends without publish(), so the destructor must remove the finished file; the
    // counts below depend on that.
    EXPECT_FALSE((*store)->has(pending->hash()));
  }

  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 0u);
  EXPECT_EQ(countFiles(root.path() + "/blobs"), 0u);
  EXPECT_FALSE((*store)->has(net::sha256Hex(content)));
}

TEST(Store, ConcurrentWritersOfOneContentCreateItOnce) {
  TestRoot root;
  auto store = Store::open(root.path());
  ASSERT_TRUE(store);
  std::string content(64 * 1024, 'z');
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    // The round number gives each round a new hash, so every race starts with no stored file.
    std::string data = content + std::to_string(round);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&] {
        auto pending = (*store)->begin();
        ASSERT_TRUE(pending);
        // An ASSERT inside the lambda ends only that writer's thread function; the other writers
        // go on and the test still fails.
        ASSERT_TRUE(pending->append(data));
        ASSERT_TRUE(pending->finish());
        auto c = pending->publish();
        ASSERT_TRUE(c) << c.error().message();
        // True adds 1 and false adds 0, so the sum is the number of writers that were told they
        // created the blob.
        created += *c;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1) << "round " << round;
    auto f = (*store)->openBlob(net::sha256Hex(data));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), int64_t(data.size()));
  }
  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 0u);
}

TEST(Store, DeleteAndStartupCleanup) {
  TestRoot root;
  auto store = Store::open(root.path());
  ASSERT_TRUE(store);
  // Has the form of a hash, but nothing was stored under it.
  std::string hash = std::string(64, 'a');
  EXPECT_TRUE((*store)->remove(hash));  // absent counts as deleted

  auto in = choppy("hello");
  auto w = (*store)->write(in);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*store)->has(w->hash));
  ASSERT_TRUE((*store)->remove(w->hash));
  EXPECT_FALSE((*store)->has(w->hash));
  EXPECT_FALSE((*store)->openBlob(w->hash));

  // A write interrupted by a crash leaves its temporary file; the next start removes it.
  auto pending = (*store)->begin();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->append("partial"));
  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 1u);
  // `pending` is still alive and holds its file open; opening the same root again plays the
  // restart and removes the file by name. The later discard in its destructor ignores that the
  // file is gone.
  auto again = Store::open(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(countFiles(root.path() + "/.tmp"), 0u);
}

TEST(Store, OpenFailsWhenTheRootCannotHoldItsFolders) {
  TestRoot root;
  ASSERT_TRUE(writeFile(root.path() + "/file", "x"));
  // The root is a regular file, so no folder can be made beneath it. "blobs" is the first one
  // tried, which is why the message names it.
  auto store = Store::open(root.path() + "/file");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("mkdir blobs: ", 0), 0u) << store.error().message();
}

// Write system calls of this process so far, as the kernel counts them.
int64_t writeCalls() {
  std::string io = readFile("/proc/self/io").value_or("");
  size_t at = io.find("syscw:");
  // The label "syscw:" has six characters, and strtoll skips the blank after it. A missing label,
  // or a file that cannot be read, gives -1, and the test is skipped.
  return at == std::string::npos ? -1 : std::strtoll(io.c_str() + at + 6, nullptr, 10);
}

TEST(Store, SmallReadsBecomeLargeWrites) {
  TestRoot root;
  auto store = Store::open(root.path());
  ASSERT_TRUE(store);
  std::string content(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which fits neither the 4096-byte pieces nor the buffer,
  // so a piece lost, repeated or out of place would change the hash.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
  // Network readers hand out a few KiB at a time.
  testing::PieceReader in(content, 4096);
  // The counter covers the whole process, so nothing else should write between the two readings.
  int64_t before = writeCalls();
  if (before < 0) GTEST_SKIP() << "/proc/self/io is not readable";
  auto w = (*store)->write(in);
  int64_t writes = writeCalls() - before;
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->hash, net::sha256Hex(content));
  // 4 MiB in 256 KiB buffers is 16 writes, and 4 more are allowed for other output. One write per
  // 4096-byte read would be 1024.
  EXPECT_LE(writes, int64_t(content.size() / kBlobWriteBytes) + 4) << "one write per read";
}

}  // namespace
}  // namespace cv::storage
