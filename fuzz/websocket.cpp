// WebSocket frames from a server, read and joined into messages until the bytes run out.
#include "fuzz/fuzz_check.hpp"
#include "net/websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::net;
  StringReader source{std::string(cv::fuzz::asText(data, size))};
  WsFrameReader frames(source, {});
  WsMessageJoiner joiner;
  for (;;) {
    auto frame = frames.next(joiner.bytes());
    if (!frame) return 0;
    if (frame->op >= kWsClose) {
      cv::fuzz::require(frame->fin && frame->payload.size() <= 125, "control frames are short and final");
      continue;
    }
    auto msg = joiner.add(std::move(*frame));
    if (!msg) return 0;
    if (*msg) cv::fuzz::require((*msg)->data.size() <= kMaxWebSocketMessageBytes, "messages stay in the limit");
  }
}
