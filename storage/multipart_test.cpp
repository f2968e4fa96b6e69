/*
 * Runs the multipart reader and writer over forms held in memory. Whole forms go through parseAll,
 * which drains them into name, filename and body triples or hands back the first error, so a test
 * only has to compare the result. The piece size given to PieceReader varies, because a delimiter
 * may be cut at any byte. One test drives the reader by hand over a stream that never ends, and
 * the last one feeds the writer's output back into the reader.
 */
#include "storage/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/piece_reader.hpp"

namespace cv::storage {
namespace {

using testing::PieceReader;

struct Parsed {
  std::vector<std::tuple<std::string, std::string, std::string>> parts;  // name, filename, body
};

// Calls nextPart, then read until it gives 0, and repeats until nextPart gives nullopt. The 7-byte
// buffer makes a longer body take several reads, so the reader has to keep its place between them.
Result<Parsed> parseAll(const std::string& body, const std::string& boundary, size_t piece) {
  PieceReader in(body, piece);
  MultipartReader mr(in, boundary);
  Parsed out;
  for (;;) {
    auto part = mr.nextPart();
    if (!part) return fail(part.error());
    if (!*part) return out;
    std::string data;
    char buf[7];
    for (;;) {
      auto n = mr.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out.parts.emplace_back((*part)->name, (*part)->filename, data);
  }
}

TEST(Multipart, PartsSurviveEverySplitOfTheStream) {
  // The file holds text that looks like the start of a boundary.
  std::string file = "line one\r\n--XYZ not quite\r\n--XY\r\n-";
  file += std::string(3000, 'q');
  // Each part varies the syntax: a preamble before the first boundary, spaces after a boundary,
  // escaped quotes in a filename, then a lower-case header name with an unquoted value and an
  // empty body.
  std::string body =
      "preamble to ignore\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"sha256\"\r\n\r\n"
      "abc\r\n"
      "--XYZ  \r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"pic\\\".jpg\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file +
      "\r\n--XYZ\r\n"
      "content-disposition: form-data; name=empty\r\n\r\n"
      "\r\n--XYZ--\r\n";
  // The small sizes cut delimiters and headers in the middle; 100000 is more than the whole body
  // of some 3400 bytes.
  for (size_t piece : {1, 2, 3, 5, 64, 100000}) {
    auto parsed = parseAll(body, "XYZ", piece);
    ASSERT_TRUE(parsed) << "piece " << piece << ": " << parsed.error().message();
    ASSERT_EQ(parsed->parts.size(), 3u) << piece;
    EXPECT_EQ(parsed->parts[0], std::make_tuple(std::string("sha256"), std::string(), std::string("abc")));
    EXPECT_EQ(std::get<0>(parsed->parts[1]), "file");
    EXPECT_EQ(std::get<1>(parsed->parts[1]), "my \"pic\".jpg");
    EXPECT_EQ(std::get<2>(parsed->parts[1]), file) << piece;
    EXPECT_EQ(parsed->parts[2], std::make_tuple(std::string("empty"), std::string(), std::string()));
  }
}

TEST(Multipart, BrokenFormsAreErrors) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"no boundary at all", "just text"},
      {"cut inside a part", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf"},
      {"cut inside the headers", "--B\r\nContent-Disposition: form-da"},
      {"no closing boundary", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B"},
  };
  // The last case ends right after "\r\n--B", with neither "--" nor a line end to settle what the
  // delimiter is.
  for (const auto& c : cases) {
    EXPECT_FALSE(parseAll(c.body, "B", 4)) << c.name;
  }
}

// Delivers a head and then spaces without end, counting what it hands out.
class EndlessPadding final : public net::Reader {
 public:
  explicit EndlessPadding(std::string head) : head_(std::move(head)) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min(cap, size_t(64 * 1024));
    // pulled_ + i is the position in the whole stream, so the head may be spread over several
    // reads before the spaces begin.
    for (size_t i = 0; i < n; ++i) buf[i] = pulled_ + i < head_.size() ? head_[pulled_ + i] : ' ';
    pulled_ += n;
    return n;
  }
  size_t pulled() const { return pulled_; }

 private:
  std::string head_;
  size_t pulled_ = 0;
};

// Spaces may follow a boundary, so "--B" and blanks could still become a delimiter. Without a
// bound on that wait the reader would buffer forever; here it has to give up and pass the bytes on
// as body.
TEST(Multipart, EndlessPaddingAfterABoundaryIsDataNotAWait) {
  EndlessPadding in("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nx\r\n--B");
  MultipartReader mr(in, "B");
  auto part = mr.nextPart();
  ASSERT_TRUE(part && *part);
  std::string data;
  char buf[4096];
  while (data.size() < 4096) {
    auto n = mr.read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    data.append(buf, *n);
  }
  EXPECT_TRUE(data.starts_with("x\r\n--B    ")) << data.substr(0, 16);
  // 1 MiB is fewer than 16 full reads of 64 KiB from the source.
  EXPECT_LT(in.pulled(), size_t(1) << 20) << "the reader buffered the padding instead of passing it on";
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  // The media type matches in any case, other parameters are passed over, and the quotes are not
  // part of the boundary.
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(multipartBoundary("application/json"));
  EXPECT_FALSE(multipartBoundary("multipart/form-data"));
}

TEST(Multipart, WrittenFormReadsBackWithItsDeclaredLength) {
  std::string file(200000, '\0');
  // 7 is odd, so the values go through all 256 bytes before repeating, CR, LF and '-' among them.
  for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 7);
  PieceReader fileIn(file, 9000);
  MultipartWriter w({{"sha256", "h"}, {"size", "200000"}}, "file", "h", fileIn, int64_t(file.size()));
  std::string body;
  char buf[8192];
  for (;;) {
    auto n = w.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // The length is announced before the body is sent, so it must match the bytes produced exactly.
  EXPECT_EQ(int64_t(body.size()), w.length());
  auto boundary = multipartBoundary(w.contentType());
  ASSERT_TRUE(boundary);
  auto parsed = parseAll(body, *boundary, 4096);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->parts.size(), 3u);
  EXPECT_EQ(std::get<2>(parsed->parts[1]), "200000");
  EXPECT_EQ(std::get<1>(parsed->parts[2]), "h");
  EXPECT_EQ(std::get<2>(parsed->parts[2]), file);
}

}  // namespace
}  // namespace cv::storage
