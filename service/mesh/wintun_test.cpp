/*
 * Tests validation and the download decision with a fake downloader and signature check, so no
 * network or real library is needed. The fake counts its calls and keeps the last context, which
 * lets a test see whether a download happened and whether it had a deadline.
 */
#include "service/mesh/wintun.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/manual_clock.hpp"

namespace cv::mesh {
namespace {

struct WintunTest : ::testing::Test {
  std::string dir, path;
  ManualClock clock;
  int downloads = 0;
  // Exactly the minimum size, the smallest body that passes validation.
  std::string served = std::string(kWintunMinSize, 'w');
  int servedStatus = 200;
  std::optional<Context> lastCtx;
  WintunSeams seams;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-wintun-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/wintun.dll";
    seams.clock = &clock;
    seams.verifySignature = [](const std::string&) { return ok(); };
    seams.download = [this](const Context& ctx, const std::string& url) -> Result<WintunSeams::Reply> {
      downloads++;
      lastCtx = ctx;
      EXPECT_EQ(url, "https://control.test/dist/wintun_amd64.dll");
      return WintunSeams::Reply{servedStatus, served};
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(WintunTest, SizeBoundaryDecidesBetweenKeepAndDownload) {
  // A file of exactly 51200 bytes is kept, so no download follows.
  ASSERT_TRUE(writeFile(path, std::string(kWintunMinSize, 'a')));
  ASSERT_TRUE(ensureWintun(Context(), path, "https://control.test", seams));
  EXPECT_EQ(downloads, 0);
  // One byte less makes the same path invalid, and the file is replaced by the served body.
  ASSERT_TRUE(writeFile(path, std::string(kWintunMinSize - 1, 'a')));
  auto v = validateWintun(path, seams);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "wintun.dll integrity check failed: size 51199 bytes (expected ≥51200)");
  ASSERT_TRUE(ensureWintun(Context(), path, "https://control.test", seams));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(*readFile(path), served);
}

TEST_F(WintunTest, DownloadFailuresAndTheTimeOut) {
  servedStatus = 404;
  auto st = ensureWintun(Context(), path, "https://control.test", seams);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download wintun.dll: HTTP 404");
  // The context passed in has no deadline of its own, so this one comes from downloadTimeout.
  ASSERT_TRUE(lastCtx && lastCtx->deadline()) << "the download has a deadline";

  servedStatus = 200;
  // The 404 case wrote no file, so this run downloads at once; the saved file is then refused for
  // its signature, not its size.
  seams.verifySignature = [](const std::string&) { return fail("not signed by the expected publisher"); };
  st = ensureWintun(Context(), path, "https://control.test", seams);
  ASSERT_FALSE(st);
  // The added prefix changes the message but keeps the cause, so callers can still test for the
  // sentinel.
  EXPECT_TRUE(st.error().is(errWintunIntegrity()));
  EXPECT_EQ(st.error().message().rfind("downloaded wintun.dll failed validation: ", 0), 0u);
  EXPECT_FALSE(fileExists(path)) << "a library that fails validation is deleted";
}

}  // namespace
}  // namespace cv::mesh
