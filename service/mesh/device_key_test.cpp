/*
 * Runs loadOrGenerateKey against real files, with a new temporary directory for each test. The
 * cases cover a first start, a restart with the saved key, file contents that are kept or
 * replaced, and a path that exists but cannot be read.
 */
#include "service/mesh/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "net/crypto.hpp"

namespace cv::mesh {
namespace {

struct DeviceKeyTest : ::testing::Test {
  std::string dir;
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-key-XXXXXX";
    dir = mkdtemp(tmpl);
    // The Corvane folder is left uncreated, so the first test also checks that the code makes it,
    // and with which mode.
    path = dir + "/Corvane/device.key";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    // The struct starts zeroed: a failed stat gives mode 0, which matches neither 0600 nor 0700.
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(DeviceKeyTest, NewKeyIsClampedSavedPrivatelyAndLoadsAgain) {
  auto key = loadOrGenerateKey(path);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_EQ(key->privateKey.size(), 32u);
  // X25519 clamping clears the low three bits of the first byte; in the last byte it clears bit 7
  // and sets bit 6, so masking with 0xc0 must leave 0x40.
  EXPECT_EQ(uint8_t(key->privateKey[0]) & 7, 0);
  EXPECT_EQ(uint8_t(key->privateKey[31]) & 0xc0, 0x40);
  EXPECT_EQ(*readFile(path), base64Encode(key->privateKey) + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/Corvane"), 0700u);
  EXPECT_EQ(key->publicKeyBase64, base64Encode(*net::x25519Public(key->privateKey)));
  auto again = loadOrGenerateKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->privateKey, key->privateKey);
}

TEST_F(DeviceKeyTest, FileContentDecidesBetweenLoadAndReplace) {
  std::string known = net::x25519GeneratePrivate();
  struct Case {
    std::string name, content;
    bool kept;
  } cases[] = {
      {"surrounding white space and line end", "  " + base64Encode(known) + " \r\n", true},
      {"31-byte key", base64Encode(known.substr(0, 31)) + "\n", false},
      {"not Base64", "not a key\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ensureDir(dir + "/Corvane", 0700));
    // Each round overwrites what the round before left, including a replacement key.
    ASSERT_TRUE(writeFile(path, c.content, 0600));
    auto key = loadOrGenerateKey(path);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->privateKey == known, c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(*readFile(path), base64Encode(key->privateKey) + "\n") << c.name;
    }
  }
}

TEST_F(DeviceKeyTest, UnreadableFileFailsInsteadOfChangingIdentity) {
  // A folder where the file should be: it exists but cannot be read as a file (root reads
  // any file regardless of its mode, so permissions alone cannot make this case).
  ASSERT_TRUE(ensureDir(path, 0700));
  auto key = loadOrGenerateKey(path);
  ASSERT_FALSE(key);
  // The folder still being there shows that no new key was written over the path.
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace cv::mesh
