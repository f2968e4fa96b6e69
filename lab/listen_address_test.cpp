/*
 * Checks the parser from both sides: texts that must give an exact host and port, and texts that
 * must be refused with an error quoting them.
 */
#include "lab/listen_address.hpp"

#include <gtest/gtest.h>

namespace cv::lab {
namespace {

TEST(ListenAddress, TakesHostAndAWholePortNumber) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // 0 and 65535 are the ends of the range; "08080" pins that a leading zero still means decimal
  // 8080.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1", 0},
                                         {"127.0.0.1:5", "127.0.0.1", 5},
                                         {"localhost:65535", "localhost", 65535},
                                         {"0.0.0.0:08080", "0.0.0.0", 8080}}) {
    auto got = parseListenAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(ListenAddress, RefusesAnyOtherPortText) {
  for (const char* text : {"127.0.0.1:5x", "127.0.0.1:", "127.0.0.1: 5", "127.0.0.1:-1", "127.0.0.1:+5",
                           "127.0.0.1:65536", "127.0.0.1:99999999999", "127.0.0.1", ":80", "h:0x10"}) {
    auto got = parseListenAddress(text);
    ASSERT_FALSE(got) << text << " gave port " << got->port;
    // The search includes the quotes, so an error naming just the port part would not pass.
    EXPECT_NE(got.error().message().find(std::string("\"") + text + "\""), std::string::npos)
        << got.error().message();
  }
}

}  // namespace
}  // namespace cv::lab
