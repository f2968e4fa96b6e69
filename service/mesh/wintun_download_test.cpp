// ensureWintun with its real download against a stand-in control server.
#include "service/mesh/wintun_download.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::mesh {
namespace {

// Uses the real HTTP download but a signature check that accepts everything, so the size alone
// decides whether a file is valid.
struct WintunDownloadTest : ::testing::Test {
  testing::FakeHttpServer control;
  testing::TempDir dir;
  // Built from dir, which must therefore stay declared above it.
  std::string path = dir.file("wintun.dll");
  WintunSeams seams{.verifySignature = [](const std::string&) { return ok(); },
                    .download = downloadWintun,
                    .downloadTimeout = std::chrono::seconds(10),
                    .clock = &systemClock()};
};

TEST_F(WintunDownloadTest, MissingLibraryIsFetchedFromDistAndSaved) {
  // 51207 bytes, just over the 51200-byte minimum.
  std::string library(kWintunMinSize + 7, 'w');
  control.on("GET", kWintunPath, testing::Reply(200).body(library));
  ASSERT_TRUE(ensureWintun(Context(), path, control.url(), seams));
  EXPECT_EQ(*readFile(path), library);
  auto got = control.requests("GET", kWintunPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.get("Authorization"), "");
}

TEST_F(WintunDownloadTest, ThePathGoesUnderTheBasePathAndBeforeItsQuery) {
  std::string library(kWintunMinSize + 7, 'w');
  control.on("GET", std::string("/prefix") + kWintunPath, testing::Reply(200).body(library));
  // The base ends in a slash and has a query: "/prefix/?k=v" has to become
  // "/prefix/dist/wintun_amd64.dll?k=v", with no doubled slash and the query kept last.
  ASSERT_TRUE(ensureWintun(Context(), path, control.url() + "/prefix/?k=v", seams));
  auto got = control.requests("GET", std::string("/prefix") + kWintunPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rawQuery, "k=v");
}

TEST_F(WintunDownloadTest, FailuresNameTheStepAndLeaveNoFile) {
  // Each one-time reply serves a single request, so the second call below meets the next reply and
  // not this 404.
  control.once("GET", kWintunPath, testing::Reply(404).body("no"));
  auto st = ensureWintun(Context(), path, control.url(), seams);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download wintun.dll: HTTP 404");

  // The status is 200, but nine bytes are far below the minimum: the file is saved, fails
  // validation and is removed again.
  control.once("GET", kWintunPath, testing::Reply(200).body("too small"));
  st = ensureWintun(Context(), path, control.url(), seams);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("downloaded wintun.dll failed validation: ")) << st.error().message();
  EXPECT_FALSE(fileExists(path));
}

TEST_F(WintunDownloadTest, StalledDownloadEndsAtTheTimeOut) {
  // The server answers 200 and sends part of the body, then goes quiet, so only the time-out can
  // end the transfer. The partial body must not reach the disk.
  control.on("GET", kWintunPath, testing::Reply(200).chunk("partial").stall());
  seams.downloadTimeout = std::chrono::milliseconds(300);
  auto st = ensureWintun(Context(), path, control.url(), seams);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("download wintun.dll: ")) << st.error().message();
  EXPECT_FALSE(fileExists(path));
}

}  // namespace
}  // namespace cv::mesh
