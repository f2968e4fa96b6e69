// Bytes from a yamux peer into a server session: every frame is handled (streams accepted
// and read), and the session ends cleanly when the bytes run out or break the rules.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "yamux/session.hpp"

namespace {

// The peer's bytes, then the end; what the session writes goes nowhere.
class Script final : public cv::net::ByteStream {
 public:
  explicit Script(std::string_view bytes) : bytes_(bytes) {}
  cv::Result<size_t> read(char* buf, size_t cap) override {
    // Small pieces, so frames straddle reads.
    size_t n = std::min({cap, bytes_.size() - pos_, size_t{7}});
    if (n == 0) {
      closed_.wait();
      return cv::fail("closed");
    }
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  cv::Status write(std::string_view) override {
    if (closed_.done()) return cv::fail("closed");
    return cv::ok();
  }
  void close() override { closed_.cancel(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  cv::Context closed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::yamux::Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptBacklog = 4;
  cfg.maxStreams = 8;
  auto session = cv::yamux::Session::server(std::make_unique<Script>(cv::fuzz::asText(data, size)), cfg);
  std::vector<std::thread> readers;
  cv::Context ctx;
  std::thread acceptor([&] {
    for (;;) {
      auto s = session->accept(ctx);
      if (!s) return;
      cv::fuzz::require(session->numStreams() <= cfg.maxStreams, "streams stay within the cap");
      readers.emplace_back([s = std::shared_ptr<cv::yamux::Stream>(std::move(*s))] {
        char buf[1024];
        while (true) {
          auto n = s->read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
      });
    }
  });
  // The bytes run out: a well-behaved session waits for more; end it as a peer would.
  (void)session->ping(ctx.withTimeout(std::chrono::milliseconds(50)));
  session->close();
  acceptor.join();
  for (auto& r : readers) r.join();
  cv::fuzz::require(session->isClosed(), "closed sessions stay closed");
  return 0;
}
