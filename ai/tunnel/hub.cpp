/*
 * Finds a device's yamux session by user and device, and carries each HTTP request over a new
 * stream of that session. A lookup runs under a shared lock and hands out a shared tripper, so the
 * request itself runs with no hub lock held, and a caller keeps the session alive even after it
 * leaves the map. The round trip builds a one-off HTTP client around its stream, and the returned
 * reply owns client and stream together until it is closed or destroyed.
 */
#include "ai/tunnel/hub.hpp"

#include <mutex>

namespace cv::tunnel {
namespace {

// The round trip's connection: the one stream opened for it, lent to a client of its own.
class LentStream final : public net::ByteStream {
 public:
  explicit LentStream(std::shared_ptr<yamux::Stream> s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t cap) override { return s_->read(buf, cap); }
  Status write(std::string_view data) override { return s_->write(data); }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<yamux::Stream> s_;
};

// The reply with its body on the stream. Closing it before the body's end resets the
// stream, so the device stops the local request at once instead of filling a window.
class StreamBody final : public net::Response, net::Reader {
 public:
  StreamBody(std::unique_ptr<net::Client> client, std::unique_ptr<net::Response> inner,
             std::shared_ptr<yamux::Stream> stream)
      : client_(std::move(client)), inner_(std::move(inner)), stream_(std::move(stream)) {
    status = inner_->status;
    reason = inner_->reason;
    headers = inner_->headers;
    contentLength = inner_->contentLength;
  }
  ~StreamBody() override { close(); }
  net::Reader& body() override { return *this; }
  Result<size_t> read(char* buf, size_t cap) override {
    auto n = inner_->read(buf, cap);
    // A zero-byte read marks the end only if there was room to read into; a call with cap 0 proves
    // nothing.
    if (n && *n == 0 && cap > 0) ended_ = true;
    return n;
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!ended_) stream_->reset();
    inner_->close();
    stream_->close();
  }

 private:
  // Members are destroyed in reverse order, so inner_ goes before the client it depends on.
  std::unique_ptr<net::Client> client_;  // the inner reply reads through it
  std::unique_ptr<net::Response> inner_;
  std::shared_ptr<yamux::Stream> stream_;
  bool ended_ = false;
  // Makes close() run once, since the destructor calls it again after an explicit close.
  bool closed_ = false;
};

// The dialer ignores host and port and hands back the same stream each time, so the client is good
// for one request. With no redirects followed, a 3xx reply goes to the caller as it is.
std::unique_ptr<net::Client> clientOver(std::shared_ptr<yamux::Stream> stream) {
  net::ClientOptions o;
  o.maxRedirects = 0;
  o.maxIdlePerHost = 0;
  o.dialer = [stream](const Context&, const std::string&, int) -> Result<std::unique_ptr<net::ByteStream>> {
    return std::make_unique<LentStream>(stream);
  };
  return std::make_unique<net::Client>(std::move(o));
}

}  // namespace

SessionRoundTripper::SessionRoundTripper(std::shared_ptr<yamux::Session> session) : session_(std::move(session)) {}

Result<std::unique_ptr<net::Response>> SessionRoundTripper::roundTrip(const Context& ctx, net::ClientRequest req) {
  auto opened = session_->open(ctx);
  if (!opened) return failWrap("tunnel: open stream", opened.error());
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);
  auto client = clientOver(stream);
  auto reply = client->send(ctx, std::move(req));
  if (!reply) {
    stream->reset();
    return failWrap("tunnel: round trip", reply.error());
  }
  return std::make_unique<StreamBody>(std::move(client), std::move(*reply), std::move(stream));
}

void Hub::add(const std::string& userId, const std::string& deviceId, std::shared_ptr<yamux::Session> mux,
              TimePoint connectedAt) {
  auto tripper = std::make_shared<SessionRoundTripper>(mux);
  std::unique_lock lock(mu_);
  sessions_[{userId, deviceId}] = Session{userId, deviceId, connectedAt, std::move(mux), std::move(tripper)};
}

// `mux` is only compared, not dereferenced. A late clean-up for a replaced connection finds a
// different pointer and leaves the newer session in place.
void Hub::remove(const std::string& userId, const std::string& deviceId, const yamux::Session* mux) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find({userId, deviceId});
  if (it != sessions_.end() && it->second.mux.get() == mux) sessions_.erase(it);
}

std::shared_ptr<RoundTripper> Hub::roundTripper(const std::string& userId, const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find({userId, deviceId});
  if (it == sessions_.end() || it->second.mux->isClosed()) return nullptr;
  return it->second.tripper;
}

std::optional<Hub::Found> Hub::anyRoundTripper(const std::string& userId) const {
  std::shared_lock lock(mu_);
  // The empty device id sorts before every other, so the scan starts at the user's first device
  // and stops at the next user's key. With "desktop" and "laptop" both live, "desktop" is
  // returned.
  for (auto it = sessions_.lower_bound({userId, ""}); it != sessions_.end() && it->first.first == userId; ++it) {
    if (!it->second.mux->isClosed()) return Found{it->second.deviceId, it->second.tripper};
  }
  return std::nullopt;
}

}  // namespace cv::tunnel
