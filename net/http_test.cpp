/*
 * Checks field handling, the removal of per-connection fields, body collection, query coding and
 * status texts entirely in memory, with no sockets. TrickleReader plays a connection that delivers
 * a few bytes per call and may break off, which drives readAll through several rounds. The proxy
 * field rules run from a table of HopCase rows through one parameterised test. The tests share no
 * state, so they can run in any order.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

namespace cv::net {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndOrderIsKept) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  h.add("Accept", "*/*");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_TRUE(h.has("X-MULTI"));
  // The two fields were added in different spellings, yet they form one list in the order of
  // adding.
  EXPECT_EQ(h.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.get("missing"), "");

  h.set("X-MULTI", "3");  // replaces every value, in the place of the first
  EXPECT_EQ(h.values("x-multi"), (std::vector<std::string>{"3"}));
  // Four fields were added and two merged into one. This is an ASSERT because the indexing below
  // would run out of bounds on a shorter list.
  ASSERT_EQ(h.entries().size(), 3u);
  EXPECT_EQ(h.entries()[1].second, "3");
  EXPECT_EQ(h.entries()[2].first, "Accept");

  h.remove("content-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.entries().size(), 2u);
}

// A reader that hands out its data a few bytes at a time, then optionally fails.
class TrickleReader final : public Reader {
 public:
  // With failAtEnd the error comes only after all the data has been handed out, like a connection
  // lost in mid-body.
  TrickleReader(std::string data, bool failAtEnd) : data_(std::move(data)), failAtEnd_(failAtEnd) {}
  Result<size_t> read(char* buf, size_t cap) override {
    if (pos_ == data_.size()) {
      if (failAtEnd_) return fail("unexpected EOF");
      return 0;
    }
    // "hello world" arrives as 3, 3, 3 and 2 bytes. The cast gives the three values one type,
    // which the list form of std::min needs.
    size_t n = std::min({cap, size_t(3), data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

// `in` is added field by field, and `kept` is what must remain.
struct HopCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> in;
  std::vector<std::pair<std::string, std::string>> kept;
};

class RemoveHopByHop : public ::testing::TestWithParam<HopCase> {};

TEST_P(RemoveHopByHop, KeepsOnlyEndToEndFieldsInOrder) {
  Headers h;
  for (const auto& [k, v] : GetParam().in) h.add(k, v);
  removeHopByHop(h);
  // Compares whole pairs, so the order, the spelling of names and the values must all be
  // unchanged.
  EXPECT_EQ(h.entries(), GetParam().kept);
}

// The second row spreads names over two Connection fields, with stray blanks, an empty item and
// other letter case, and lists fields that come before and after them. Authorization must survive,
// as it belongs to the request and not to the connection. The lambda turns each row's name into
// the test's name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveHopByHop,
    ::testing::Values(
        HopCase{"FixedFieldsAnyCase",
                {{"connection", "close"}, {"KEEP-ALIVE", "timeout=5"}, {"Proxy-Connection", "keep-alive"},
                 {"te", "trailers"}, {"Trailer", "X-Sum"}, {"Transfer-Encoding", "chunked"},
                 {"Upgrade", "websocket"}, {"Proxy-Authenticate", "Basic"}, {"proxy-authorization", "Basic x"},
                 {"Accept", "*/*"}},
                {{"Accept", "*/*"}}},
        HopCase{"FieldsNamedByConnection",
                {{"X-A", "1"}, {"Connection", " x-hop , ,X-Other"}, {"x-hop", "2"}, {"Connection", "Extra"},
                 {"X-Other", "3"}, {"extra", "4"}, {"Authorization", "Bearer t"}},
                {{"X-A", "1"}, {"Authorization", "Bearer t"}}},
        HopCase{"NothingToRemove",
                {{"Content-Type", "text/plain"}, {"Content-Length", "3"}, {"X-Forwarded-For", "10.0.0.1"}},
                {{"Content-Type", "text/plain"}, {"Content-Length", "3"}, {"X-Forwarded-For", "10.0.0.1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAll, CollectsPiecesAndKeepsErrorsAndLimits) {
  TrickleReader whole("hello world", false);
  EXPECT_EQ(readAll(whole).value(), "hello world");

  // All five bytes have been read when the error comes, and readAll must still report the failure
  // instead of a short body.
  TrickleReader cut("hello", true);
  auto r = readAll(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected EOF");

  // The limit is inclusive: five bytes pass with a limit of 5, six do not.
  StringReader exact("12345");
  EXPECT_EQ(readAll(exact, 5).value(), "12345");
  StringReader over("123456");
  auto big = readAll(over, 5);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "body too large");
}

TEST(Query, EncodeDecodeAndParse) {
  // The accented letter is two bytes in UTF-8, and each is escaped on its own.
  EXPECT_EQ(urlEncodeQueryValue("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // Lower-case hex digits decode as well, though the encoder writes capitals.
  EXPECT_EQ(urlDecode("a+b%26c%3dd"), "a b&c=d");
  EXPECT_EQ(urlDecode("100%"), "100%");  // a stray percent sign stays
  // Holds because the encoder escapes '+' and '%' themselves, so neither is misread on the way
  // back.
  EXPECT_EQ(urlDecode(urlEncodeQueryValue("x y+z%")), "x y+z%");

  // Six parts, of which the empty one between the ampersands is dropped, leaving five entries.
  // "flag" and "c=" both end up with an empty value.
  auto q = parseQuery("a=1&b=x%20y&a=2&flag&&c=");
  EXPECT_EQ(q.count("a"), 2u);
  auto [first, last] = q.equal_range("a");
  EXPECT_EQ(first->second, "1");
  EXPECT_EQ(std::next(first)->second, "2");
  EXPECT_EQ(q.find("b")->second, "x y");
  EXPECT_EQ(q.find("flag")->second, "");
  EXPECT_EQ(q.find("c")->second, "");
  EXPECT_EQ(q.size(), 5u);
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_STREQ(statusText(200), "OK");
  EXPECT_STREQ(statusText(404), "Not Found");
  EXPECT_STREQ(statusText(502), "Bad Gateway");
  // EXPECT_STREQ tells null from "", so this also pins that an unknown code gives a usable string.
  EXPECT_STREQ(statusText(599), "");
}

}  // namespace
}  // namespace cv::net
