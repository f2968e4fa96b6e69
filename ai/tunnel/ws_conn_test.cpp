/*
 * Runs dialWS and WsConn against a WebSocket server on a loopback port. The handler made by
 * endpoint records the Authorization header, then either refuses the upgrade or sends its scripted
 * messages and echoes one message back. The tests check the joined stream, the status of a refused
 * upgrade and a close during a read.
 */
#include "ai/tunnel/ws_conn.hpp"

#include <gtest/gtest.h>

#include "net/websocket_server.hpp"
#include "testing/serving_thread.hpp"

namespace cv::tunnel {
namespace {

// A WebSocket endpoint that answers the upgrade with `refuse` (0: accepts), then sends
// `messages` (binary unless they start with "text:") and echoes what it reads.
std::unique_ptr<cv::testing::ServingThread> endpoint(int refuse, std::vector<std::string> messages,
                                                     std::string* seenAuth) {
  // Port 0 lets the system choose a free port, read back through port(). The handler copies the
  // seenAuth pointer, so the string behind it must outlive the server; the tests declare it before
  // the endpoint.
  auto server = net::Server::listen("127.0.0.1", 0, {}, [=](net::Request& req, net::ResponseWriter& w) {
    *seenAuth = req.headers.get("Authorization");
    if (refuse != 0) {
      w.writeHeader(refuse);
      return;
    }
    auto ws = net::acceptWebSocket(req, w);
    if (!ws) return;
    for (const auto& m : messages) {
      bool text = m.starts_with("text:");
      if (!(*ws)->write(text ? m.substr(5) : m, !text)) return;
    }
    // With a client that sends nothing, this read keeps the connection open, which
    // CloseEndsABlockedRead needs.
    auto in = (*ws)->read(req.ctx);
    if (in) (void)(*ws)->write(in->data, true);
  });
  EXPECT_TRUE(server);
  return std::make_unique<cv::testing::ServingThread>(std::move(*server));
}

TEST(TunnelWsConn, BinaryMessagesAreOneStreamAndTextIsSkipped) {
  std::string auth;
  auto ep = endpoint(0, {"ab", "text:ignored", "", "cde", "text:x", "f"}, &auth);
  net::Headers h;
  h.set("Authorization", "Bearer tok");
  auto conn = dialWS(Context(), "ws://127.0.0.1:" + std::to_string(ep->port()) + "/t", h);
  ASSERT_TRUE(conn) << conn.error().error().message();
  std::string got;
  char buf[2];  // smaller than a message: a message is read across calls
  while (got.size() < 6) {
    auto n = (*conn)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(auth, "Bearer tok");
  ASSERT_TRUE((*conn)->write("back"));
  char four[4];
  size_t have = 0;
  // The echo may arrive in pieces, so its four bytes are collected in a loop.
  while (have < 4) {
    auto n = (*conn)->read(four + have, 4 - have);
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  EXPECT_EQ(std::string(four, 4), "back");
}

TEST(TunnelWsConn, RefusedUpgradeCarriesItsStatus) {
  for (int status : {401, 403, 404}) {
    std::string auth;
    auto ep = endpoint(status, {}, &auth);
    auto conn = dialWS(Context(), "ws://127.0.0.1:" + std::to_string(ep->port()) + "/t", {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().status, status);
    EXPECT_TRUE(conn.error().error().message().starts_with("tunnel dial (HTTP " + std::to_string(status) + "): "))
        << conn.error().error().message();
  }
  // No reply at all: the error as it is, no status.
  auto none = dialWS(Context(), "ws://127.0.0.1:1/t", {});
  // Holds only while nothing listens on port 1 of the loopback address.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 0);
  EXPECT_FALSE(none.error().error().message().starts_with("tunnel dial"));
}

TEST(TunnelWsConn, CloseEndsABlockedRead) {
  std::string auth;
  auto ep = endpoint(0, {}, &auth);
  auto conn = dialWS(Context(), "ws://127.0.0.1:" + std::to_string(ep->port()) + "/t", {});
  ASSERT_TRUE(conn);
  // The endpoint sends nothing, so only close() can end this read. Either order passes, since a
  // cancelled context stays cancelled.
  std::thread reader([&] {
    char b[8];
    EXPECT_FALSE((*conn)->read(b, sizeof b));
  });
  (*conn)->close();
  reader.join();
}

}  // namespace
}  // namespace cv::tunnel
