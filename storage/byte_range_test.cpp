/*
 * Checks range handling at two levels. A table drives parseRange() directly with a file size of
 * 10, followed by the empty file and an overlong list. The second test stores a ten-byte blob on a
 * running node and lets curl fetch it with ranges, comparing status, Content-Range and body, so it
 * also covers how the verdict becomes an HTTP reply.
 */
#include "storage/byte_range.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"
#include "storage/test_curl.hpp"

namespace cv::storage {
namespace {

TEST(ByteRange, HeaderValuesAgainstATenByteFile) {
  constexpr auto W = RangeKind::Whole, P = RangeKind::Partial, U = RangeKind::Unsatisfiable;
  // Start and length are compared for partial rows only; in the other rows the kind decides.
  struct Case {
    const char* header;
    RangeKind kind;
    int64_t start, length;
  } cases[] = {
      {"", W, 0, 10},
      {"items=0-1", W, 0, 10},  // a unit this server does not serve is ignored
      {"bytes=2-5", P, 2, 4},
      {"bytes= 2 - 5 ", P, 2, 4},
      {"bytes=7-", P, 7, 3},
      {"bytes=7-100", P, 7, 3},
      {"bytes=-3", P, 7, 3},
      {"bytes=-30", P, 0, 10},
      {"bytes=9-9", P, 9, 1},
      {"bytes=3-2", U, 0, 0},
      {"bytes=10-", U, 0, 0},
      {"bytes=10-20", U, 0, 0},
      {"bytes=-0", U, 0, 0},
      {"bytes=99999999999999999999-", U, 0, 0},
      {"bytes=0-99999999999999999999", U, 0, 0},
      {"bytes=-99999999999999999999", U, 0, 0},
      {"bytes=+1-2", U, 0, 0},
      {"bytes=-1-2", U, 0, 0},
      {"bytes=a-b", U, 0, 0},
      {"bytes=5", U, 0, 0},
      {"bytes=", U, 0, 0},
      {"bytes=,", U, 0, 0},
      // Several ranges: the whole file, as long as one of them can be served.
      {"bytes=0-1,4-5", W, 0, 10},
      {"bytes=0-1,20-30", W, 0, 10},
      {"bytes=20-30,40-", U, 0, 0},
      {"bytes=0-1,3-2", U, 0, 0},
      {"bytes=2-5,", P, 2, 4},
  };
  for (const auto& c : cases) {
    RangeResult r = parseRange(c.header, 10);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == P) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
  // An empty file has no byte to serve, so even an open range from 0 and a one-byte suffix are
  // refused.
  EXPECT_EQ(parseRange("bytes=0-", 0).kind, U);
  EXPECT_EQ(parseRange("bytes=-1", 0).kind, U);
  // 201 ranges that would each be satisfiable, so the refusal can come only from the limit on the
  // list's length.
  std::string many = "bytes=0-0";
  for (int i = 0; i < 200; ++i) many += ",0-0";
  EXPECT_EQ(parseRange(many, 10).kind, U);
}

// curl asks for ranges as any client would and reads status, Content-Range and body.
TEST(ByteRangeInterop, CurlSeesTheUsualAnswers) {
  TestNode node;
  NodeCurl curl(node);
  if (!curl.installed()) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(node.start());
  std::string content = "0123456789";
  // The hash serves twice: as the header sent with the upload and as the blob's name in the URL
  // fetched below.
  std::string hash = net::sha256Hex(content);
  net::Headers h;
  h.set("X-CV-SHA256", hash);
  ASSERT_EQ(node.call("POST", "/v1/blobs", h, content).status, 200);
  testing::TempDir scratch;

  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"3-5", 206, "bytes 3-5/10", "345"},
      {"-4", 206, "bytes 6-9/10", "6789"},
      {"3-2", 416, "bytes */10", ""},
      {"10-", 416, "bytes */10", ""},
      {"99999999999999999999-", 416, "bytes */10", ""},
      {"0-1,4-5", 200, "", content},
  };
  for (const auto& c : cases) {
    // Headers and body go to files, which leaves the status code from -w as the only text on
    // curl's standard output.
    std::string headers = scratch.file("headers"), body = scratch.file("body");
    auto r = curl.run({"-H", std::string("Range: bytes=") + c.range, "-D", headers, "-o", body, "-w", "%{http_code}",
                       node.url() + "/v1/blobs/" + hash});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, std::to_string(c.status)) << c.range;
    // HTTP field names ignore case, so the head is lowered before the search; the expected strings
    // are lower case already.
    std::string head = toLower(readFile(headers).value_or(""));
    // An empty expectation means that the header must be absent, as in the 200 reply to several
    // ranges.
    if (*c.contentRange) {
      EXPECT_NE(head.find(std::string("content-range: ") + c.contentRange), std::string::npos) << c.range << head;
    } else {
      EXPECT_EQ(head.find("content-range"), std::string::npos) << c.range << head;
    }
    // The body of a 416 is not compared, since an error reply may carry a text of its own.
    if (c.status != 416) {
      EXPECT_EQ(readFile(body).value_or(""), c.body) << c.range;
    }
  }
}

}  // namespace
}  // namespace cv::storage
