#pragma once
// A check shared by the tests of forwarding servers: a streamed reply is passed on piece by
// piece, not when it ends.
#include <gtest/gtest.h>

#include <string>

#include "net/client.hpp"

namespace cv::net::teststream {

// Fetches `url`, whose upstream sends "data: one\n\n", waits for `seen` and only then sends
// "data: two\n\n": the client must see the first event before the second exists.
inline void expectStreamedPieceByPiece(Client& client, const std::string& url, const Context& seen) {
  ClientRequest req;
  req.url = url;
  auto res = client.send(Context().withTimeout(std::chrono::seconds(20)), std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->status, 200);
  std::string got;
  char buf[256];
  while (got.find("one") == std::string::npos) {
    auto n = (*res)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the stream ended before its first event";
    got.append(buf, *n);
  }
  EXPECT_EQ(got.find("two"), std::string::npos);
  seen.cancel();
  auto rest = (*res)->readAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(got + *rest, "data: one\n\ndata: two\n\n");
}

}  // namespace cv::net::teststream
