#include "net/server.hpp"

#include <atomic>

#include "net/connection_loop.hpp"

namespace cv::net {

const Error& errServerClosed() {
  static const Error e = Error::sentinel("http: Server closed");
  return e;
}

std::string Request::query(std::string_view name) const {
  auto values = parseQuery(rawQuery);
  auto it = values.find(std::string(name));
  return it == values.end() ? std::string() : it->second;
}

namespace {

// The caller's stream, lent for as long as serving runs: closing it cuts serving, but once
// serving has ended the stream stays the caller's to close.
class LentStream final : public ByteStream {
 public:
  explicit LentStream(ByteStream& s) : s_(s) {}
  Result<size_t> read(char* buf, size_t cap) override { return s_.read(buf, cap); }
  Status write(std::string_view data) override { return s_.write(data); }
  void close() override {
    if (!returned_) s_.close();
  }
  std::string remoteAddress() const override { return s_.remoteAddress(); }
  void giveBack() { returned_ = true; }

 private:
  ByteStream& s_;
  std::atomic<bool> returned_{false};
};

}  // namespace

void serveStream(ByteStream& stream, const Handler& handler, const Context& ctx, const ServerOptions& opts) {
  auto lent = std::make_unique<LentStream>(stream);
  LentStream* lease = lent.get();
  ServedConn c;
  c.conn = Conn::fromStream(std::move(lent));
  c.ctx = ctx.child();
  c.cut = c.conn->interruptOn(c.ctx);
  (void)serveRequests(c, handler, opts, nullptr);
  c.cut.reset();
  c.ctx.cancel();
  lease->giveBack();
}

}  // namespace cv::net
