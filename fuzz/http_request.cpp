// HTTP/1.1 requests through the server's stream entry, from a stream in memory that hands
// the bytes out in pieces of changing size. The handler reads the body and the query.
#include <algorithm>

#include "fuzz/fuzz_check.hpp"
#include "net/server.hpp"

namespace {

class MemoryStream final : public cv::net::ByteStream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  cv::Result<size_t> read(char* buf, size_t cap) override {
    if (closed_) return cv::fail("use of closed stream");
    size_t n = std::min({cap, data_.size() - pos_, piece_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    piece_ = piece_ * 3 % 1021 + 1;
    return n;
  }
  cv::Status write(std::string_view data) override {
    written_ += data.size();
    return cv::ok();
  }
  void close() override { closed_ = true; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t piece_ = 7;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::net;
  MemoryStream stream(cv::fuzz::asText(data, size));
  Handler handler = [](Request& req, ResponseWriter& w) {
    auto body = readAll(*req.body, 1 << 16);
    w.headers().set("Content-Type", "text/plain");
    (void)w.write(req.path + "?" + req.query("q") + " " + std::to_string(body ? body->size() : 0));
  };
  ServerOptions opts;
  opts.maxHeaderBytes = 1 << 14;
  serveStream(stream, handler, cv::Context(), opts);
  return 0;
}
