// Beast parses request heads and chunked bodies; bodies framed by a length are read
// straight into the handler's buffer. Replies are written by ReplyWriter.
#include "net/connection_loop.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/beast_read.hpp"
#include "net/reply_writer.hpp"
#include "net/request_head.hpp"

namespace cv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

// Bytes a server will drain from an unread request body so the connection can be reused,
// and how long it waits for them after the reply has gone out.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr Duration kDrainTimeout = std::chrono::seconds(2);
// How long a closing connection keeps reading unread request bytes so that its last reply
// is not lost to a TCP reset.
constexpr Duration kLingerOnClose = std::chrono::milliseconds(500);
// The first read of a request head, and the reads of a chunked body.
constexpr size_t kFirstReadBytes = 4096;
constexpr size_t kChunkedReadBytes = 64 * 1024;

std::optional<Steady::time_point> after(Duration d) {
  if (d <= Duration::zero()) return std::nullopt;
  return Steady::now() + d;
}

// Beast's SyncReadStream over a Conn; the Conn's own error is kept for the message.
class ConnStream {
 public:
  explicit ConnStream(Conn& conn) : conn_(conn) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.read(static_cast<char*>(b.data()), b.size());
      if (!n) {
        err_ = n.error();
        ec = asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  const std::optional<Error>& error() const { return err_; }

 private:
  Conn& conn_;
  std::optional<Error> err_;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body, read from the connection only as the handler asks for it.
class BodyReader final : public Reader {
 public:
  // `connCtx` is the connection's context: when it ends, its hook cuts the socket before
  // the request's context is marked done, and the read error should still say why. A read
  // that brings no byte for `idleLimit` cuts the connection (zero: no limit). `length` is
  // the body's Content-Length; without one the body is chunked and read through the parser.
  BodyReader(ConnStream& stream, Conn& conn, beast::flat_buffer& buf, Parser& parser, const Context& ctx,
             const Context& connCtx, Duration idleLimit, std::optional<uint64_t> length)
      : stream_(stream), conn_(conn), buf_(buf), parser_(parser), ctx_(ctx), connCtx_(connCtx),
        idleLimit_(idleLimit), byLength_(length.has_value()), remaining_(length.value_or(0)) {
    if (!byLength_) buf_.reserve(kChunkedReadBytes);  // Beast reads as much as the buffer holds
  }

  // Later reads wait no longer than `limit` for a byte (draining a rest after the reply).
  void capIdleLimit(Duration limit) {
    idleLimit_ = idleLimit_ > Duration::zero() ? std::min(idleLimit_, limit) : limit;
  }
  // Runs before the first read that needs the peer (sends "100 Continue").
  void setBeforeFirstRead(std::function<void()> fn) { beforeFirstRead_ = std::move(fn); }
  bool done() const { return byLength_ ? remaining_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  bool chunked() const { return !byLength_; }
  uint64_t remaining() const { return remaining_; }

  Result<size_t> read(char* out, size_t cap) override {
    if (done() || cap == 0) return 0;
    if (failed_) return fail(err_);
    if (ctx_.done()) return fail(ctx_.err());
    if (connCtx_.done()) return fail(connCtx_.err());
    if (byLength_ && buf_.size() > 0) {  // bytes that came with the head
      size_t n = std::min<uint64_t>({cap, remaining_, buf_.size()});
      std::memcpy(out, buf_.data().data(), n);
      buf_.consume(n);
      remaining_ -= n;
      return n;
    }
    if (beforeFirstRead_) {
      auto fn = std::move(beforeFirstRead_);
      beforeFirstRead_ = nullptr;
      fn();
    }
    conn_.setReadTimeout(idleLimit_);
    if (byLength_) {
      auto n = conn_.read(out, static_cast<size_t>(std::min<uint64_t>(cap, remaining_)));
      if (n && *n > 0) {
        remaining_ -= *n;
        return *n;
      }
      return fail(failure(n ? std::nullopt : std::optional<Error>(n.error())));
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = cap;
      error_code ec;
      beast_read::some(stream_, buf_, parser_, ec);
      size_t n = cap - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec == http::error::partial_message || ec == asio::error::eof) err_ = failure(std::nullopt);
        else if (stream_.error()) err_ = failure(stream_.error());
        else err_ = failure(Error(ec.message()));
        if (n > 0) return n;
        return fail(err_);
      }
      if (n > 0) return n;
      if (parser_.is_done()) return 0;
    }
  }

 private:
  // Why the body ended early: `cause` is the read's error, none for the peer's end.
  Error failure(std::optional<Error> cause) {
    failed_ = true;
    if (ctx_.done()) err_ = ctx_.err();
    else if (connCtx_.done()) err_ = connCtx_.err();
    else if (!cause) err_ = Error("unexpected EOF");
    else if (cause->is(errIdleTimeout())) err_ = Error("read body: no data for " + goDuration(idleLimit_));
    else err_ = cause->wrap("read body");
    return err_;
  }

  ConnStream& stream_;
  Conn& conn_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  Context ctx_;
  Context connCtx_;
  Duration idleLimit_;
  bool byLength_;
  uint64_t remaining_;
  std::function<void()> beforeFirstRead_;
  bool failed_ = false;
  Error err_;
};

// A connection a handler took over, with the bytes the client sent after the request.
class TakenStream final : public InterruptibleStream {
 public:
  TakenStream(Conn& conn, std::string early) : conn_(conn), early_(std::move(early)) {}

  Result<size_t> read(char* buf, size_t cap) override {
    if (cap == 0) return 0;
    if (earlyPos_ < early_.size()) {
      size_t n = early_.copy(buf, cap, earlyPos_);
      earlyPos_ += n;
      return n;
    }
    return conn_.read(buf, cap);
  }
  Status write(std::string_view data) override { return conn_.write(data); }
  void close() override { conn_.close(); }
  std::string remoteAddress() const override { return conn_.remoteAddress(); }
  void interrupt(const Error& why) override { conn_.interrupt(why); }
  CancelHook interruptOn(const Context& ctx) override { return conn_.interruptOn(ctx); }

 private:
  Conn& conn_;
  std::string early_;
  size_t earlyPos_ = 0;
};

// How long to wait on this thread for the connection's next request. A client that sends
// its next request soon after each reply (a busy keep-alive client) is waited for a little
// longer than its last pause, so it costs no park and wake per request; any other is
// parked after the shortest wait.
Duration lingerFor(const ServedConn& c, const ServerOptions& opts) {
  if (opts.keepAliveLinger <= Duration::zero()) return Duration::zero();
  if (c.clientGap < Duration::zero() || c.clientGap > kMaxKeepAliveLinger / 2) return opts.keepAliveLinger;
  return std::clamp<Duration>(2 * c.clientGap, opts.keepAliveLinger, kMaxKeepAliveLinger);
}

void noteRequestArrived(ServedConn& c) {
  if (!c.repliedAt) return;
  c.clientGap = std::chrono::duration_cast<Duration>(Steady::now() - *c.repliedAt);
  c.repliedAt.reset();
}

}  // namespace

LoopEnd serveRequests(ServedConn& c, const Handler& handler, const ServerOptions& opts, ConnOwner* owner) {
  Conn& conn = *c.conn;
  ConnStream stream(conn);
  beast::flat_buffer buf;
  const bool canPark = owner != nullptr && conn.fd() >= 0;
  if (!c.pending.empty()) {
    auto space = buf.prepare(c.pending.size());
    std::memcpy(space.data(), c.pending.data(), c.pending.size());
    buf.commit(c.pending.size());
    c.pending.clear();
  }

  while (!c.ctx.done()) {
    if (buf.size() == 0 && !conn.hasBufferedInput()) {
      // Waiting for the next request: a short while on this thread, then without one.
      if (canPark) {
        // A server that forwards requests itself reads every request head on its event loop.
        if (opts.forward) return LoopEnd::kPark;
        if (!conn.waitReadable(lingerFor(c, opts))) return LoopEnd::kPark;
        // Readable may mean a part of a TLS record: the rest must come in time too.
        conn.setReadDeadline(after(opts.readHeaderTimeout));
      } else {
        conn.setReadDeadline(after(c.firstRequest ? opts.readHeaderTimeout : opts.idleTimeout));
      }
      error_code ec;
      size_t n = stream.read_some(buf.prepare(kFirstReadBytes), ec);
      buf.commit(n);
      if (ec || n == 0) return LoopEnd::kClose;
    }
    noteRequestArrived(c);
    conn.setReadDeadline(after(opts.readHeaderTimeout));
    if (owner && !owner->beginRequest(c.id)) return LoopEnd::kClose;
    struct EndRequest {
      ServedConn& c;
      ConnOwner* owner;
      ~EndRequest() {
        if (owner) owner->endRequest(c.id);
      }
    } endRequest{c, owner};

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    error_code ec;
    beast_read::header(stream, buf, parser, ec);
    conn.setReadDeadline(std::nullopt);
    if (ec) {
      if (c.ctx.done() || ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return LoopEnd::kClose;  // gone, cut or timed out: nobody to answer
      }
      if (ec == http::error::header_limit) sendPlainError(conn, 431, "431 Request Header Fields Too Large");
      else sendPlainError(conn, 400, "400 Bad Request");
      c.lingerOnClose = true;
      return LoopEnd::kClose;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.remoteAddr = conn.remoteAddress();
    req.tls = c.tls;
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    std::string refusal;
    if (!parseTarget(msg.target(), req)) refusal = "400 Bad Request";
    if (req.host.empty()) req.host = req.headers.get("Host");
    if (refusal.empty() && msg.version() >= 11 && !req.headers.has("Host"))
      refusal = "400 Bad Request: missing required Host header";
    // Framed another way than a peer in front of us may have framed it: the next bytes
    // cannot be trusted to start a request.
    if (auto why = framingError(req.headers); refusal.empty() && !why.empty()) refusal = "400 Bad Request: " + why;
    if (!refusal.empty()) {
      sendPlainError(conn, 400, refusal);
      c.lingerOnClose = true;
      return LoopEnd::kClose;
    }
    std::optional<uint64_t> length;
    if (auto len = parser.content_length()) length = *len;
    else if (!parser.chunked()) length = 0;
    req.contentLength = length ? static_cast<int64_t>(*length) : -1;
    // A request the event loop forwarded and gave back carries what its forward learned.
    if (auto watcher = std::exchange(c.givenBack, nullptr)) watcher->giveBack(req);

    Context reqCtx = c.ctx.child();
    // A cancelled request cannot leave the connection in a known state: cut it, which
    // also frees a handler blocked on the body or on a slow client.
    CancelHook reqCut = conn.interruptOn(reqCtx);
    // The handler's context also ends when the client hangs up. That alone does not cut
    // the connection: a client that only shut down its sending side still gets its reply.
    Context handlerCtx = reqCtx.child();
    req.ctx = handlerCtx;
    if (owner) owner->watchHangup(c.id, handlerCtx);

    BodyReader body(stream, conn, buf, parser, reqCtx, c.ctx, opts.bodyReadTimeout, length);
    req.body = &body;
    ReplyContext rc;
    rc.head = req.method == "HEAD";
    rc.http11 = msg.version() >= 11;
    rc.keepAlive = msg.keep_alive();
    if (owner) rc.serverClosing = [owner] { return owner->closing(); };
    rc.clientGone = [reqCtx] { reqCtx.cancel(); };
    rc.takeOver = [&]() -> Result<std::unique_ptr<InterruptibleStream>> {
      if (!body.done()) return fail("http: request body not read to its end");
      // The protocol on the taken connection tells its own end: a peer that says goodbye
      // and hangs up must not cancel the handler before it has read the goodbye.
      if (owner) owner->watchHangup(c.id, std::nullopt);
      std::string early = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      return std::unique_ptr<InterruptibleStream>(std::make_unique<TakenStream>(conn, std::move(early)));
    };
    ReplyWriter w(conn, rc);

    bool continueSent = false;
    bool expectsContinue = msg.version() >= 11 && hasToken(req.headers.get("Expect"), "100-continue");
    if (expectsContinue) {
      body.setBeforeFirstRead([&] {
        if (w.committed()) return;
        continueSent = conn.write("HTTP/1.1 100 Continue\r\n\r\n").has_value();
      });
    }

    std::optional<std::string> thrown;
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    if (thrown) {
      CV_LOG("[http] handler for {} {} from {} threw: {}", req.method, req.path, req.remoteAddr, *thrown);
      if (w.committed()) w.abort(false);
      else w.replaceWithServerError();
    }

    bool keepAlive = false;
    if (w.taken()) {
      conn.interrupt(Error("connection taken over"));  // the handler is done with it
    } else if (w.aborted()) {
      if (w.resetRequested()) conn.resetOnClose();
      else conn.interrupt(Error("reply aborted"));
    } else {
      // The reply goes out first: a client that declared a body and sends nothing still
      // gets its answer (a 401, say). Then a small rest of known size is read, for a short
      // while, so the connection can be reused; any other rest ends the connection, and a
      // client told so will not send its next request into it.
      bool drain = !body.done() && !body.failed() && (!expectsContinue || continueSent) && !body.chunked() &&
                   body.remaining() <= kMaxDrainBytes;
      if (!body.done() && !drain) w.closeAfterReply();
      bool sent = w.finish().has_value();
      if (sent && drain) {
        body.capIdleLimit(kDrainTimeout);
        conn.setReadDeadline(after(kDrainTimeout));
        char scratch[16 * 1024];
        while (!body.done()) {
          auto n = body.read(scratch, sizeof scratch);
          if (!n || *n == 0) break;
        }
        conn.setReadDeadline(std::nullopt);
      }
      keepAlive = sent && w.keepAlive() && body.done() && !handlerCtx.done();
      if (sent && !body.done()) c.lingerOnClose = true;
    }
    conn.setReadTimeout(Duration::zero());

    if (owner) owner->watchHangup(c.id, std::nullopt);
    reqCut.reset();
    reqCtx.cancel();
    if (!keepAlive || (owner && owner->closing())) return LoopEnd::kClose;
    c.firstRequest = false;
    c.repliedAt = Steady::now();
  }
  return LoopEnd::kClose;
}

void lingerClose(ServedConn& c) {
  Conn& conn = *c.conn;
  if (conn.fd() < 0 || c.ctx.done()) return;
  conn.shutdownWrite();
  conn.setReadDeadline(after(kLingerOnClose));
  char buf[16 * 1024];
  size_t total = 0;
  while (total < (4u << 20)) {
    auto n = conn.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
  }
}

}  // namespace cv::net
