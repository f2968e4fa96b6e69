// WebSocket messages into the tunnel's byte stream: binary payloads come out as one stream
// in order, whatever their sizes; text and empty messages add nothing.
#include <cstring>
#include <deque>

#include "fuzz/fuzz_check.hpp"
#include "ai/tunnel/ws_conn.hpp"

namespace {

// Messages from the input: a kind byte (even: binary) and a length byte before each payload.
class Scripted final : public cv::net::WebSocket {
 public:
  explicit Scripted(std::deque<cv::net::WebSocketMessage> m) : messages_(std::move(m)) {}
  cv::Result<cv::net::WebSocketMessage> read(const cv::Context&) override {
    if (messages_.empty()) return cv::fail("websocket: close 1000");
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  cv::Status write(std::string_view, bool) override { return cv::ok(); }
  cv::Status writeMessages(std::span<const std::string_view>, bool) override { return cv::ok(); }
  cv::Status ping(std::string_view) override { return cv::ok(); }
  void close(uint16_t, std::string_view) override {}
  std::string subprotocol() const override { return {}; }

 private:
  std::deque<cv::net::WebSocketMessage> messages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<cv::net::WebSocketMessage> messages;
  std::string want;
  size_t i = 0;
  while (i + 2 <= size) {
    bool binary = data[i] % 2 == 0;
    size_t len = std::min<size_t>(data[i + 1], size - i - 2);
    std::string payload(reinterpret_cast<const char*>(data) + i + 2, len);
    if (binary) want += payload;
    messages.push_back({binary, std::move(payload)});
    i += 2 + len;
  }
  cv::tunnel::WsConn conn(std::make_unique<Scripted>(std::move(messages)));
  std::string got;
  char buf[13];
  for (;;) {
    auto n = conn.read(buf, 1 + (size % sizeof buf));
    if (!n) break;
    cv::fuzz::require(*n > 0, "a read gives bytes or an error, never a false end");
    got.append(buf, *n);
  }
  cv::fuzz::require(got == want, "binary payloads come out whole and in order");
  return 0;
}
