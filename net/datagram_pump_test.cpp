/*
 * Runs the pump between a fake UDP network and a WebSocket that records its writes, to check how
 * datagrams are grouped and how the pump ends. Datagrams are sent before the pump starts, so they
 * are already waiting together when it first reads. The grouping test runs it on a second thread
 * and stops it by closing the socket; the failure test needs no thread, since the failed write
 * ends the pump.
 */
#include "net/datagram_pump.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/fake/fake_udp.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;

// Keeps every write as the list of messages it carried.
class RecordingWebSocket final : public WebSocket {
 public:
  Result<WebSocketMessage> read(const Context&) override { return fail("not read in this test"); }
  // Goes through writeMessages so that a single write is recorded too, as a list of one.
  Status write(std::string_view data, bool binary) override {
    std::string_view one[] = {data};
    return writeMessages(one, binary);
  }
  Status writeMessages(std::span<const std::string_view> messages, bool binary) override {
    std::lock_guard lock(mu);
    if (failWrites) return fail("broken pipe");
    // Copies the views into strings, because the pump reuses the buffer behind them for its next
    // batch.
    writes.emplace_back(messages.begin(), messages.end());
    EXPECT_TRUE(binary);
    return ok();
  }
  Status ping(std::string_view) override { return ok(); }
  void close(uint16_t, std::string_view) override {}
  std::string subprotocol() const override { return {}; }

  // Guards `writes`, which the pump's thread appends to while the test polls its size.
  std::mutex mu;
  bool failWrites = false;
  std::vector<std::vector<std::string>> writes;
};

struct Pump : ::testing::Test {
  platform::FakeUdpNetwork net;
  std::unique_ptr<platform::UdpSocket> in = *net.bind("127.0.0.1", 4000);
  std::unique_ptr<platform::UdpSocket> sender = *net.bind("127.0.0.1", 5000);
  RecordingWebSocket ws;

  void send(const std::string& bytes) { ASSERT_TRUE(sender->sendTo("127.0.0.1:4000", bytes)); }
  // Runs the pump until everything waiting went out, then closes the socket under it.
  Status pumpAll(const DatagramPumpOptions& opts, size_t expectWrites) {
    auto done = std::async(std::launch::async, [&] { return pumpDatagramsToWebSocket(Context(), *in, ws, opts); });
    // Polls for about 5 seconds at most; if the writes never come, the socket is closed anyway and
    // the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lock(ws.mu);
        if (ws.writes.size() >= expectWrites) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    in->close();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }
};

TEST_F(Pump, DatagramsWaitingTogetherGoOutInOneWriteInOrderUpToTheBatchBound) {
  for (const char* d : {"aaaa", "bbbb", "x", "cccc", "dddd"}) send(d);
  DatagramPumpOptions opts;
  opts.datagramLimit = 16;
  // "aaaa" and "bbbb" bring the first batch to 8 bytes, which stops the gathering. "x" then opens
  // the second round, is filtered without using any room, and "cccc" and "dddd" fill that batch.
  opts.batchBytes = 8;  // two of the four-byte datagrams
  opts.keep = [](const platform::UdpReceived& got) {
    EXPECT_EQ(got.from, "127.0.0.1:5000");
    return got.bytes == 4;
  };
  auto ended = pumpAll(opts, 2);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(platform::errUdpClosed())) << ended.error().message();
  std::vector<std::vector<std::string>> want = {{"aaaa", "bbbb"}, {"cccc", "dddd"}};
  EXPECT_EQ(ws.writes, want) << "the filtered datagram goes nowhere";
}

TEST_F(Pump, AFailedWriteEndsThePumpWithItsReason) {
  ws.failWrites = true;
  send("data");
  DatagramPumpOptions opts;
  // `keep` is left unset, which lets every datagram through, so "data" reaches the failing write.
  auto ended = pumpDatagramsToWebSocket(Context(), *in, ws, opts);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "ws write: broken pipe");
}

}  // namespace
}  // namespace cv::net
