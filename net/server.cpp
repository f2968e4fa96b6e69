// The HTTP/1.1 server. Beast parses and frames; every connection runs on its own thread
// with blocking reads and writes. Time-outs, shutdown and cancelled requests interrupt a
// blocked read or write by shutting the socket down from a context hook.
#include "net/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/beast_read.hpp"

namespace cv::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error& errServerClosed() {
  static const Error e = Error::sentinel("http: Server closed");
  return e;
}

std::string Request::query(std::string_view name) const {
  auto all = parseQuery(rawQuery);
  auto it = all.find(std::string(name));
  return it == all.end() ? std::string() : it->second;
}

namespace {

// Bytes a server will drain from an unread request body so the connection can be reused,
// and how long it waits for them after the reply has gone out.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr Duration kDrainTimeout = std::chrono::seconds(2);
// A failing accept is logged at most this often.
constexpr Duration kAcceptErrorLogInterval = std::chrono::seconds(10);
// Pending reply bytes are sent once they reach this size, or on flush.
constexpr size_t kWriteBufferBytes = 32 * 1024;
// How long a closing connection keeps reading unread request bytes so that its last reply
// is not lost to a TCP reset.
constexpr Duration kLingerOnClose = std::chrono::milliseconds(500);

// ---------------------------------------------------------------------------------------
// Transports

// One connection's bytes. Beast runs over it through SyncStream, so the HTTP code is
// compiled once for TCP, TLS and any ByteStream.
class RawIO {
 public:
  virtual ~RawIO() = default;
  virtual size_t readSome(char* buf, size_t cap, error_code& ec) = 0;
  virtual size_t writeSome(const char* data, size_t n, error_code& ec) = 0;
  // Makes a blocked read or write return and later ones fail. Safe from any thread.
  virtual void interrupt() = 0;
  // The socket (hang-up detection, orderly close), or -1.
  virtual int fd() const { return -1; }
  // True when a read and a write must not run at once (one TLS session state).
  virtual bool exclusive() const { return false; }
  // Bytes already received and decoded that a read returns without waiting.
  virtual bool buffered() const { return false; }
  // The next close sends a TCP reset instead of an orderly end.
  void resetOnClose() {
    if (fd() < 0) return;
    linger l{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
};

class TcpIO final : public RawIO {
 public:
  explicit TcpIO(tcp::socket& s) : s_(s), fd_(s.native_handle()) {}
  size_t readSome(char* buf, size_t cap, error_code& ec) override { return s_.read_some(asio::buffer(buf, cap), ec); }
  size_t writeSome(const char* d, size_t n, error_code& ec) override { return s_.write_some(asio::buffer(d, n), ec); }
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const override { return fd_; }

 private:
  tcp::socket& s_;
  int fd_;
};

class TlsIO final : public RawIO {
 public:
  TlsIO(tcp::socket& s, ssl::context& ctx) : fd_(s.native_handle()), ssl_(s, ctx) {}
  error_code handshake() {
    error_code ec;
    ssl_.handshake(ssl::stream_base::server, ec);
    return ec;
  }
  size_t readSome(char* buf, size_t cap, error_code& ec) override { return ssl_.read_some(asio::buffer(buf, cap), ec); }
  size_t writeSome(const char* d, size_t n, error_code& ec) override { return ssl_.write_some(asio::buffer(d, n), ec); }
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const override { return fd_; }
  bool exclusive() const override { return true; }
  bool buffered() const override { return SSL_pending(const_cast<ssl::stream<tcp::socket&>&>(ssl_).native_handle()) > 0; }

 private:
  int fd_;
  ssl::stream<tcp::socket&> ssl_;
};

class ByteStreamIO final : public RawIO {
 public:
  explicit ByteStreamIO(ByteStream& s) : s_(s) {}
  size_t readSome(char* buf, size_t cap, error_code& ec) override {
    auto n = s_.read(buf, cap);
    if (!n) {
      ec = asio::error::connection_reset;
      return 0;
    }
    if (*n == 0) ec = asio::error::eof;
    return *n;
  }
  size_t writeSome(const char* d, size_t n, error_code& ec) override {
    if (auto st = s_.write(std::string_view(d, n)); !st) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    return n;
  }
  void interrupt() override { s_.close(); }

 private:
  ByteStream& s_;
};

// Beast's SyncReadStream and SyncWriteStream over a RawIO.
class SyncStream {
 public:
  explicit SyncStream(RawIO& io) : io_(io) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return io_.readSome(static_cast<char*>(b.data()), b.size(), ec);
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

  // Small pieces (status line and fields, chunk size, data, line end) are gathered into one
  // write: one system call each would be slow and could meet Nagle's delay.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    size_t pieces = 0;
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
    }
    if (pieces == 0) return 0;
    if (pieces == 1 || first.size() >= kWriteBufferBytes)
      return io_.writeSome(static_cast<const char*>(first.data()), first.size(), ec);
    scratch_.clear();
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b = *it;
      size_t take = std::min(b.size(), 2 * kWriteBufferBytes - scratch_.size());
      scratch_.append(static_cast<const char*>(b.data()), take);
      if (scratch_.size() >= 2 * kWriteBufferBytes) break;
    }
    return io_.writeSome(scratch_.data(), scratch_.size(), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  RawIO& io() { return io_; }

 private:
  RawIO& io_;
  std::string scratch_;
};

Status writeAll(RawIO& io, std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    size_t n = io.writeSome(data.data(), data.size(), ec);
    if (ec) return fail("write: " + ec.message());
    data.remove_prefix(n);
  }
  return ok();
}

// A connection a handler took over. On TLS, where a read and a write must not run at once,
// both run under one lock: a write from another thread waits while a read waits for the
// peer. (Polling the socket first is not enough: Asio keeps raw TLS bytes of its own.)
class TakenStream final : public InterruptibleStream {
 public:
  TakenStream(RawIO& io, std::string early, std::string remoteAddr)
      : io_(io), early_(std::move(early)), remoteAddr_(std::move(remoteAddr)) {}

  Result<size_t> read(char* buf, size_t cap) override {
    if (cap == 0) return 0;
    if (earlyPos_ < early_.size()) {
      size_t n = early_.copy(buf, cap, earlyPos_);
      earlyPos_ += n;
      return n;
    }
    std::unique_lock lock(mu_, std::defer_lock);
    if (io_.exclusive()) lock.lock();
    if (stopped_) return fail(stopError());
    error_code ec;
    size_t n = io_.readSome(buf, cap, ec);
    if (n > 0) return n;
    if (stopped_) return fail(stopError());
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
    if (ec) return fail("read: " + ec.message());
    return 0;
  }

  Status write(std::string_view data) override {
    std::unique_lock lock(mu_, std::defer_lock);
    if (io_.exclusive()) lock.lock();
    if (stopped_) return fail(stopError());
    if (auto st = writeAll(io_, data); !st) return stopped_ ? fail(stopError()) : st;
    return ok();
  }

  void close() override { interrupt(Error("use of closed network connection")); }
  std::string remoteAddress() const override { return remoteAddr_; }

  void interrupt(const Error& why) override {
    {
      std::lock_guard lock(errMu_);
      if (stopped_) return;
      why_ = why;
      stopped_ = true;
    }
    io_.interrupt();
  }

 private:
  Error stopError() {
    std::lock_guard lock(errMu_);
    return stopped_ ? why_ : Error("connection closed");
  }

  RawIO& io_;
  std::string early_;
  size_t earlyPos_ = 0;
  std::string remoteAddr_;
  std::mutex mu_;     // one TLS operation at a time on an exclusive transport
  std::mutex errMu_;  // guards why_; stopped_ is set under it
  std::atomic<bool> stopped_{false};
  Error why_;
};

// A time limit on blocking I/O: when it passes (or the parent ends) the transport is
// interrupted. Ending the scope in time removes the limit.
class Deadline {
 public:
  Deadline(const Context& parent, Duration limit, RawIO& io) {
    if (limit <= Duration::zero()) return;
    ctx_ = parent.withTimeout(limit);
    hook_ = ctx_->onCancel([&io] { io.interrupt(); });
  }
  ~Deadline() {
    hook_.reset();
    if (ctx_) ctx_->cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::optional<Context> ctx_;
  CancelHook hook_;
};

// Interrupts the transport once no progress was reported for `limit`. Reads only stamp
// their progress; the one timer re-arms itself for the rest of the period, so a body of a
// million small reads costs a few timers, not a million.
class IdleWatchdog {
 public:
  IdleWatchdog(Duration limit, RawIO& io) : state_(std::make_shared<State>(limit, &io)) {
    std::lock_guard lock(state_->mu);
    state_->last = systemClock().now();
    arm(state_, limit);
  }
  ~IdleWatchdog() {
    std::lock_guard lock(state_->mu);
    state_->io = nullptr;  // a callback running now sees this and does nothing
    if (state_->timer) state_->timer->stop();
  }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  void progress() {
    std::lock_guard lock(state_->mu);
    state_->last = systemClock().now();
  }
  bool expired() const {
    std::lock_guard lock(state_->mu);
    return state_->expired;
  }

 private:
  struct State {
    State(Duration l, RawIO* i) : limit(l), io(i) {}
    std::mutex mu;  // guards everything below
    Duration limit;
    RawIO* io;
    TimePoint last;
    bool expired = false;
    std::shared_ptr<Timer> timer;
  };

  static void arm(const std::shared_ptr<State>& st, Duration after) {
    std::weak_ptr<State> weak = st;
    st->timer = systemClock().afterFunc(after, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (!s->io) return;
      Duration quiet = std::chrono::duration_cast<Duration>(systemClock().now() - s->last);
      if (quiet < s->limit) {
        arm(s, s->limit - quiet);
        return;
      }
      s->expired = true;
      s->io->interrupt();
    });
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// Peer hang-up detection

// Watches the sockets of running requests for the peer's end (FIN or reset) and cancels
// the request's context, so a handler streaming a long reply learns the client has gone
// before its next write fails. One epoll thread per server, started on first use.
class HangupWatch {
 public:
  HangupWatch() = default;
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  // 0 when the socket cannot be watched.
  uint64_t watch(int fd, const Context& ctx) {
    if (fd < 0) return 0;
    std::lock_guard lock(mu_);
    if (!start()) return 0;
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, ctx);
    return id;
  }

  void unwatch(int fd, uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(id);
  }

 private:
  bool start() {
    if (thread_.joinable()) return true;
    if (failed_) return false;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      if (epoll_ >= 0) ::close(epoll_);
      if (wake_ >= 0) ::close(wake_);
      failed_ = true;
      return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        std::optional<Context> gone;
        {
          std::lock_guard lock(mu_);
          if (auto it = watched_.find(id); it != watched_.end()) {
            gone = it->second;
            watched_.erase(it);
          }
        }
        if (gone) gone->cancel();
      }
    }
  }

  std::mutex mu_;  // guards watched_, next_ and failed_
  int epoll_ = -1;
  int wake_ = -1;
  bool failed_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Context> watched_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Request and reply

using Parser = http::request_parser<http::buffer_body>;

// The request body, read from the connection only as the handler asks for it.
class BodyReader final : public Reader {
 public:
  // `conn` is the connection's context: when it ends, its hook cuts the socket before the
  // request's context is marked done, and the read error should still say why.
  // A read that brings no byte for `idleLimit` cuts the connection (zero: no limit).
  BodyReader(SyncStream& stream, RawIO& io, beast::flat_buffer& buf, Parser& parser, const Context& ctx,
             const Context& conn, Duration idleLimit)
      : stream_(stream), io_(io), buf_(buf), parser_(parser), ctx_(ctx), conn_(conn), idleLimit_(idleLimit) {}

  // Later reads wait no longer than `limit` for a byte (draining a rest after the reply).
  void capIdleLimit(Duration limit) {
    idleLimit_ = idleLimit_ > Duration::zero() ? std::min(idleLimit_, limit) : limit;
    watchdog_.reset();
  }

  // Runs before the first read that needs the peer (sends "100 Continue").
  void setBeforeFirstRead(std::function<void()> fn) { beforeFirstRead_ = std::move(fn); }
  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }

  Result<size_t> read(char* out, size_t cap) override {
    if (parser_.is_done() || cap == 0) return 0;
    if (failed_) return fail(err_);
    if (ctx_.done()) return fail(ctx_.err());
    if (conn_.done()) return fail(conn_.err());
    if (beforeFirstRead_) {
      auto fn = std::move(beforeFirstRead_);
      beforeFirstRead_ = nullptr;
      fn();
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = cap;
      if (!watchdog_ && idleLimit_ > Duration::zero()) watchdog_.emplace(idleLimit_, io_);
      error_code ec;
      beast_read::some(stream_, buf_, parser_, ec);
      size_t n = cap - body.size;
      if (watchdog_ && n > 0) watchdog_->progress();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (ctx_.done()) err_ = ctx_.err();
        else if (conn_.done()) err_ = conn_.err();
        else if (watchdog_ && watchdog_->expired()) err_ = Error("read body: no data for " + goDuration(idleLimit_));
        else if (ec == http::error::partial_message || ec == asio::error::eof) err_ = Error("unexpected EOF");
        else err_ = Error("read body: " + ec.message());
        if (n > 0) return n;
        return fail(err_);
      }
      if (n > 0) return n;
      if (parser_.is_done()) return 0;
    }
  }

 private:
  SyncStream& stream_;
  RawIO& io_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  Context ctx_;
  Context conn_;
  Duration idleLimit_;
  std::optional<IdleWatchdog> watchdog_;
  std::function<void()> beforeFirstRead_;
  bool failed_ = false;
  Error err_;
};

bool bodyAllowedForStatus(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Field names and values must not break the header block.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (const auto& part : split(list, ','))
    if (equalFold(trimSpace(part), token)) return true;
  return false;
}

std::string sniffContentType(std::string_view body) {
  auto s = trimSpace(body.substr(0, 512));
  if (startsWith(toLower(s.substr(0, 14)), "<!doctype html") || startsWith(toLower(s.substr(0, 5)), "<html"))
    return "text/html; charset=utf-8";
  for (unsigned char c : body.substr(0, 512))
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

struct ReplyContext {
  bool head = false;     // HEAD request: no body is sent
  bool http11 = true;    // chunked replies need HTTP/1.1
  bool keepAlive = true;  // what the client asked for
  std::function<bool()> serverClosing;
  std::function<void()> clientGone;  // a write failed
  // Hands the connection over once the header went out; null where that is not allowed.
  std::function<Result<std::unique_ptr<InterruptibleStream>>()> takeOver;
};

class Writer final : public ResponseWriter {
 public:
  Writer(SyncStream& stream, ReplyContext rc) : stream_(stream), rc_(std::move(rc)), keepAlive_(rc_.keepAlive) {}

  Headers& headers() override { return headers_; }

  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  Status write(std::string_view data) override {
    if (auto st = usable(); !st) return st;
    if (!wroteHeader_) writeHeader(200);
    if (!bodyAllowedForStatus(status_))
      return fail("http: request method or response status code does not allow body");
    if (data.empty()) return ok();
    if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_)
      return fail("http: wrote more than the declared Content-Length");
    written_ += int64_t(data.size());
    if (rc_.head) return ok();
    pending_.append(data);
    if (pending_.size() >= kWriteBufferBytes) return sendPending();
    return ok();
  }

  Status flush() override {
    if (auto st = usable(); !st) return st;
    if (!wroteHeader_) writeHeader(200);
    if (auto st = commit(false); !st) return st;
    return sendPending();
  }

  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return status_; }
  void abort(bool reset) override {
    aborted_ = true;
    reset_ = reset_ || reset;
  }

  Result<std::unique_ptr<InterruptibleStream>> takeOver() override {
    if (!rc_.takeOver) return fail("http: this connection cannot be taken over");
    if (committed_ || aborted_ || taken_) return fail("http: reply already sent");
    if (!wroteHeader_) writeHeader(101);
    pending_.clear();
    if (auto st = commit(false); !st) return fail(st.error());
    auto stream = rc_.takeOver();
    if (!stream) return fail(stream.error());
    taken_ = true;
    return stream;
  }

  bool taken() const { return taken_; }
  bool aborted() const { return aborted_; }
  bool resetRequested() const { return reset_; }
  bool committed() const { return committed_; }
  bool keepAlive() const { return keepAlive_ && !aborted_ && !failed_; }
  // The connection ends after this reply; a reply not yet sent says so to the client.
  void closeAfterReply() { keepAlive_ = false; }

  // A handler that threw before anything was sent gets a plain 500 instead.
  void replaceWithServerError() {
    headers_ = Headers();
    pending_.clear();
    written_ = 0;
    declaredLength_ = -1;
    wroteHeader_ = true;
    status_ = 500;
    keepAlive_ = false;
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    pending_ = "Internal Server Error\n";
    written_ = int64_t(pending_.size());
  }

  // Completes the reply once the handler has returned.
  Status finish() {
    if (aborted_ || taken_) return ok();
    if (auto st = usable(); !st) return st;
    if (!wroteHeader_) writeHeader(200);
    if (auto st = commit(true); !st) return st;
    if (auto st = sendPending(); !st) return st;
    if (chunked_) {
      auto& body = res_.body();
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      error_code ec;
      http::write(stream_, *serializer_, ec);
      if (ec) return writeFailed(ec);
    } else if (declaredLength_ >= 0 && written_ < declaredLength_ && !rc_.head && bodyAllowedForStatus(status_)) {
      // The body is shorter than announced: only closing tells the client it was cut.
      keepAlive_ = false;
    }
    return ok();
  }

 private:
  Status usable() {
    if (aborted_) return fail("http: reply aborted");
    if (failed_) return fail(err_);
    return ok();
  }

  Status writeFailed(const error_code& ec) {
    failed_ = true;
    err_ = Error("write: " + ec.message());
    if (rc_.clientGone) rc_.clientGone();
    return fail(err_);
  }

  // Decides the framing and sends the status line and fields.
  Status commit(bool final) {
    if (committed_) return ok();
    committed_ = true;
    const bool bodyAllowed = bodyAllowedForStatus(status_);

    headers_.remove("Transfer-Encoding");
    if (headers_.has("Content-Length")) {
      std::string cl(trimSpace(headers_.get("Content-Length")));
      int64_t v = -1;
      auto [end, errc] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (errc != std::errc() || end != cl.data() + cl.size() || v < 0) {
        headers_.remove("Content-Length");
      } else {
        declaredLength_ = v;
        if (written_ > v) {
          // Nothing has been sent and nothing sound can be: the reply fails as a whole.
          failed_ = true;
          err_ = Error("http: wrote more than the declared Content-Length");
          return fail(err_);
        }
      }
    }
    if (declaredLength_ < 0 && bodyAllowed) {
      if (final && (!rc_.head || written_ > 0)) {
        // The whole body is known: a plain length beats chunking.
        declaredLength_ = written_;
        headers_.set("Content-Length", std::to_string(written_));
      } else if (!rc_.head) {
        if (rc_.http11) chunked_ = true;
        else keepAlive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    if (bodyAllowed && !headers_.has("Content-Type") && !pending_.empty())
      headers_.set("Content-Type", sniffContentType(pending_));
    if (hasToken(headers_.get("Connection"), "close")) keepAlive_ = false;
    if (rc_.serverClosing && rc_.serverClosing()) keepAlive_ = false;
    if (status_ != 101) {  // a switch of protocols says so in its own Connection field
      headers_.remove("Connection");
      if (!keepAlive_) headers_.set("Connection", "close");
      else if (!rc_.http11) headers_.set("Connection", "keep-alive");
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate());

    res_.version(11);
    res_.result(static_cast<unsigned>(status_));
    std::string reason = statusText(status_);
    res_.reason(reason.empty() ? "status code " + std::to_string(status_) : reason);
    for (const auto& [name, value] : headers_.entries()) {
      if (name.empty()) continue;
      res_.insert(headerSafe(name), headerSafe(value));
    }
    if (chunked_) res_.chunked(true);
    serializer_.emplace(res_);
    error_code ec;
    http::write_header(stream_, *serializer_, ec);
    if (ec) return writeFailed(ec);
    return ok();
  }

  Status sendPending() {
    if (auto st = commit(false); !st) return st;
    if (pending_.empty() || rc_.head || !bodyAllowedForStatus(status_)) {
      pending_.clear();
      return ok();
    }
    auto& body = res_.body();
    body.data = pending_.data();
    body.size = pending_.size();
    body.more = true;
    error_code ec;
    http::write(stream_, *serializer_, ec);
    pending_.clear();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return writeFailed(ec);
    return ok();
  }

  SyncStream& stream_;
  ReplyContext rc_;
  Headers headers_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool keepAlive_;
  bool aborted_ = false;
  bool taken_ = false;
  bool reset_ = false;
  bool failed_ = false;
  Error err_;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding for paths: unlike queries, '+' stays '+'. False on a bad escape.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) return false;
    out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
    i += 2;
  }
  return true;
}

// Why a request's framing headers cannot be trusted, or "" when they can. A body is framed
// by chunked coding or by its length, never both, and chunked must be the last coding; one
// Host only.
std::string framingError(const Headers& h) {
  if (h.values("Host").size() > 1) return "more than one Host header";
  auto codings = h.values("Transfer-Encoding");
  if (codings.empty()) return {};
  if (h.has("Content-Length")) return "Transfer-Encoding together with Content-Length";
  std::string last;
  for (const auto& field : codings) {
    std::string_view rest = field;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = toLower(item);
    }
  }
  if (last != "chunked") return "the last transfer coding must be chunked";
  return {};
}

// Fills the request line parts; false when the target is not usable.
bool parseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = req.rawPath = "*";
    return true;
  }
  if (!startsWith(target, "/")) {
    // Absolute form ("http://host/path"), as proxies send it.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    req.host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (req.rawPath.empty()) req.rawPath = "/";
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return decodePath(req.rawPath, req.path);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// ---------------------------------------------------------------------------------------
// Connections

// What a connection of a listening server reports to it.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // False when the server is shutting down: the connection closes instead.
  virtual bool beginRequest(uint64_t conn) = 0;
  virtual void endRequest(uint64_t conn) = 0;
  virtual bool closing() = 0;
  virtual HangupWatch& hangups() = 0;
};

struct Connection {
  RawIO& io;
  const Handler& handler;
  const ServerOptions& opts;
  Context ctx;  // its end cuts the connection
  std::string remoteAddr;
  bool tls = false;
  ConnOwner* owner = nullptr;  // null for a lone stream
  uint64_t id = 0;
};

void sendPlainError(RawIO& io, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)writeAll(io, msg);
}

// Closes the sending side, then reads and drops what the client still sends for a short
// while: closing with unread bytes would send a reset that can destroy the last reply
// before the client reads it.
void lingerClose(Connection& c) {
  int fd = c.io.fd();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  Deadline limit(c.ctx, kLingerOnClose, c.io);
  char buf[16 * 1024];
  size_t total = 0;
  while (total < (4u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += size_t(n);
  }
}

// Serves requests on one connection until it ends, fails, is cut or stops keeping alive.
void runConnection(Connection& c) {
  auto cut = c.ctx.onCancel([&io = c.io] { io.interrupt(); });
  SyncStream stream(c.io);
  beast::flat_buffer buf;
  bool firstRequest = true;
  bool linger = false;

  while (!c.ctx.done()) {
    // The read-header limit runs from the start of a connection; between requests the
    // idle limit covers the wait for the next request's first byte.
    std::optional<Deadline> headerLimit;
    if (firstRequest || buf.size() > 0) {
      headerLimit.emplace(c.ctx, c.opts.readHeaderTimeout, c.io);
    }
    if (buf.size() == 0) {
      std::optional<Deadline> idleLimit;
      if (!firstRequest) idleLimit.emplace(c.ctx, c.opts.idleTimeout, c.io);
      error_code ec;
      size_t n = stream.read_some(buf.prepare(4096), ec);
      buf.commit(n);
      if (ec || n == 0) break;
      if (!headerLimit) headerLimit.emplace(c.ctx, c.opts.readHeaderTimeout, c.io);
    }
    if (c.owner && !c.owner->beginRequest(c.id)) break;
    struct EndRequest {
      Connection& c;
      ~EndRequest() {
        if (c.owner) c.owner->endRequest(c.id);
      }
    } endRequest{c};

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(c.opts.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    error_code ec;
    beast_read::header(stream, buf, parser, ec);
    headerLimit.reset();
    if (ec) {
      if (c.ctx.done() || ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        break;  // gone, cut or timed out: nobody to answer
      }
      if (ec == http::error::header_limit) sendPlainError(c.io, 431, "431 Request Header Fields Too Large");
      else sendPlainError(c.io, 400, "400 Bad Request");
      linger = true;
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.remoteAddr = c.remoteAddr;
    req.tls = c.tls;
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    if (!parseTarget(msg.target(), req)) {
      sendPlainError(c.io, 400, "400 Bad Request");
      linger = true;
      break;
    }
    if (req.host.empty()) req.host = req.headers.get("Host");
    if (msg.version() >= 11 && !req.headers.has("Host")) {
      sendPlainError(c.io, 400, "400 Bad Request: missing required Host header");
      linger = true;
      break;
    }
    if (auto why = framingError(req.headers); !why.empty()) {
      // Framed another way than a peer in front of us may have framed it: the next bytes
      // cannot be trusted to start a request.
      sendPlainError(c.io, 400, "400 Bad Request: " + why);
      linger = true;
      break;
    }
    if (auto len = parser.content_length()) req.contentLength = static_cast<int64_t>(*len);
    else if (!parser.chunked()) req.contentLength = 0;

    Context reqCtx = c.ctx.child();
    // A cancelled request cannot leave the connection in a known state: cut it, which
    // also frees a handler blocked on the body or on a slow client.
    auto reqCut = reqCtx.onCancel([&io = c.io] { io.interrupt(); });
    // The handler's context also ends when the client hangs up. That alone does not cut
    // the connection: a client that only shut down its sending side still gets its reply.
    Context handlerCtx = reqCtx.child();
    req.ctx = handlerCtx;
    uint64_t watchId = c.owner ? c.owner->hangups().watch(c.io.fd(), handlerCtx) : 0;

    BodyReader body(stream, c.io, buf, parser, reqCtx, c.ctx, c.opts.bodyReadTimeout);
    req.body = &body;
    ReplyContext rc;
    rc.head = req.method == "HEAD";
    rc.http11 = msg.version() >= 11;
    rc.keepAlive = msg.keep_alive();
    if (c.owner) rc.serverClosing = [owner = c.owner] { return owner->closing(); };
    rc.clientGone = [reqCtx] { reqCtx.cancel(); };
    rc.takeOver = [&]() -> Result<std::unique_ptr<InterruptibleStream>> {
      if (!body.done()) return fail("http: request body not read to its end");
      std::string early = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      return std::unique_ptr<InterruptibleStream>(
          std::make_unique<TakenStream>(c.io, std::move(early), c.remoteAddr));
    };
    Writer w(stream, rc);

    bool continueSent = false;
    bool expectsContinue = msg.version() >= 11 && hasToken(req.headers.get("Expect"), "100-continue");
    if (expectsContinue) {
      body.setBeforeFirstRead([&] {
        if (w.committed()) return;
        continueSent = writeAll(c.io, "HTTP/1.1 100 Continue\r\n\r\n").has_value();
      });
    }

    std::optional<std::string> thrown;
    try {
      c.handler(req, w);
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
      c.io.interrupt();  // the handler is done with it: nothing more is read or written
    } else if (w.aborted()) {
      if (w.resetRequested()) c.io.resetOnClose();
      else c.io.interrupt();
    } else {
      // The reply goes out first: a client that declared a body and sends nothing still
      // gets its answer (a 401, say). Then a small rest of known size is read, for a short
      // while, so the connection can be reused; any other rest ends the connection, and a
      // client told so will not send its next request into it.
      auto rest = parser.content_length_remaining();
      bool drain = !body.done() && !body.failed() && (!expectsContinue || continueSent) && !parser.chunked() &&
                   rest && *rest <= kMaxDrainBytes;
      if (!body.done() && !drain) w.closeAfterReply();
      bool st = w.finish().has_value();
      if (st && drain) {
        body.capIdleLimit(kDrainTimeout);
        Deadline limit(reqCtx, kDrainTimeout, c.io);
        char scratch[16 * 1024];
        while (!body.done()) {
          auto n = body.read(scratch, sizeof scratch);
          if (!n || *n == 0) break;
        }
      }
      keepAlive = st && w.keepAlive() && body.done() && !handlerCtx.done();
      if (st && !body.done()) linger = true;
    }

    if (c.owner) c.owner->hangups().unwatch(c.io.fd(), watchId);
    reqCut.reset();
    reqCtx.cancel();
    if (!keepAlive || (c.owner && c.owner->closing())) break;
    firstRequest = false;
  }

  if (linger && !c.ctx.done()) lingerClose(c);
  cut.reset();
}

// ---------------------------------------------------------------------------------------
// The listening server

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A log line that may repeat many times a second goes out at most once an interval, with
// the count of the ones held back.
class ThrottledLog {
 public:
  void log(const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < kAcceptErrorLogInterval) {
      ++held_;
      return;
    }
    if (held_ > 0) CV_LOG("{} (and {} more like it)", line, held_);
    else CV_LOG("{}", line);
    logged_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t held_ = 0;
};

class ServerCore final : public ConnOwner {
 public:
  ServerCore(ServerOptions opts, Handler handler) : opts(std::move(opts)), handler(std::move(handler)) {}

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  ServerOptions opts;
  Handler handler;
  Context root;  // its end cuts every connection

  bool beginRequest(uint64_t conn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (auto it = conns_.find(conn); it != conns_.end()) it->second.idle = false;
    ++active_;
    return true;
  }
  void endRequest(uint64_t conn) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(conn); it != conns_.end()) it->second.idle = true;
      --active_;
    }
    cv_.notify_all();
  }
  bool closing() override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  HangupWatch& hangups() override { return hangups_; }

  Status serve() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(errServerClosed());
      if (serving_) return fail("http: server already serving");
      serving_ = true;
    }
    Duration backoff = Duration::zero();
    ThrottledLog acceptErrors;
    for (;;) {
      tcp::socket sock(ioc);
      error_code ec;
      acceptor.accept(sock, ec);
      if (!ec) {
        backoff = Duration::zero();
        startConnection(std::move(sock));
        continue;
      }
      if (closing()) break;
      // Out of descriptors or a transient network error: wait a little and go on.
      backoff = backoff == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                            : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
      acceptErrors.log("[http] accept error: " + ec.message());
      root.waitFor(backoff);
    }
    {
      // Notified under the lock: once shutdown sees serving_ false it may free this core.
      std::lock_guard lock(mu_);
      serving_ = false;
      error_code ignored;
      acceptor.close(ignored);
      cv_.notify_all();
    }
    return fail(errServerClosed());
  }

  Status shutdown(Duration grace) {
    std::vector<Context> idle;
    std::unique_lock lock(mu_);
    closed_ = true;
    if (acceptor.is_open()) {
      if (serving_) {
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
      } else {
        error_code ignored;
        acceptor.close(ignored);
      }
    }
    for (auto& [id, rec] : conns_)
      if (rec.idle) idle.push_back(rec.ctx);
    lock.unlock();
    for (auto& ctx : idle) ctx.cancel();
    lock.lock();
    bool finished = cv_.wait_for(lock, grace, [&] { return active_ == 0; });
    int cutCount = active_;
    lock.unlock();

    root.cancel();
    lock.lock();
    while (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return liveConns_ == 0 && !serving_; }))
      CV_LOG("[http] shutdown: waiting for {} connection(s) whose handlers ignore cancellation", liveConns_);
    if (finished) return ok();
    return fail(Error::withCause("http: shutdown cut " + std::to_string(cutCount) + " open request(s) after " +
                                     goDuration(grace),
                                 errDeadlineExceeded()));
  }

 private:
  struct ConnRecord {
    Context ctx;
    bool idle = true;
    bool evicted = false;  // cut to make room; no longer counted against the cap
  };

  void startConnection(tcp::socket sock) {
    setCloseOnExec(sock.native_handle());
    uint64_t id;
    Context ctx;
    std::optional<Context> evict;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (opts.maxConnections > 0 && size_t(liveConns_ - evicting_) >= opts.maxConnections) {
        // At the cap the oldest connection waiting for a request makes room; when every
        // connection is busy the newcomer is turned away.
        for (auto& [cid, rec] : conns_) {
          if (rec.idle && !rec.evicted) {
            rec.evicted = true;
            ++evicting_;
            evict = rec.ctx;
            break;
          }
        }
        if (!evict) {
          refusedConns_.log("[http] " + std::to_string(opts.maxConnections) +
                            " connections open, all busy: refusing new ones");
          return;  // the socket closes here
        }
      }
      id = nextConn_++;
      ctx = root.child();
      conns_.emplace(id, ConnRecord{ctx, true});
      ++liveConns_;
    }
    if (evict) evict->cancel();
    // The thread borrows the core: shutdown waits until every connection has called forget,
    // which is the thread's last touch of it. Owning it instead would let a detached thread
    // run the core's destructor (and free its TLS context) after the owner has returned. For
    // the same reason the thread gets the bare descriptor and closes its socket before forget.
    error_code ec;
    auto local = sock.local_endpoint(ec);
    if (ec) {  // the peer is already gone
      forget(id);
      return;
    }
    int fd = sock.release(ec);
    if (ec) {
      forget(id);
      return;
    }
    auto protocol = local.protocol();
    try {
      std::thread([this, id, ctx, protocol, fd] {
        {
          tcp::socket own(ioc);
          error_code assigned;
          own.assign(protocol, fd, assigned);
          if (assigned) ::close(fd);
          else runConnectionThread(id, ctx, own);
        }
        forget(id);
      }).detach();
    } catch (const std::system_error& e) {
      CV_LOG("[http] cannot start a connection thread: {}", e.what());
      ::close(fd);
      forget(id);
    }
  }

  void runConnectionThread(uint64_t id, const Context& ctx, tcp::socket& sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    auto remote = sock.remote_endpoint(ec);
    std::string remoteAddr = ec ? std::string() : endpointText(remote);
    if (tls) {
      TlsIO io(sock, *tls);
      error_code hs;
      {
        auto cut = ctx.onCancel([&io] { io.interrupt(); });
        Deadline limit(ctx, opts.readHeaderTimeout, io);
        hs = io.handshake();
      }
      if (!hs) {
        Connection c{io, handler, opts, ctx, remoteAddr, true, this, id};
        runConnection(c);
      } else if (!ctx.done() && hs != asio::error::eof) {
        CV_LOG("[http] TLS handshake error from {}: {}", remoteAddr, hs.message());
      }
    } else {
      TcpIO io(sock);
      Connection c{io, handler, opts, ctx, remoteAddr, false, this, id};
      runConnection(c);
    }
    sock.close(ec);
  }

  // The connection's last touch of the core; notified under the lock for the same reason as serve.
  void forget(uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      if (it->second.evicted) --evicting_;
      conns_.erase(it);
    }
    --liveConns_;
    cv_.notify_all();
  }

  std::mutex mu_;  // guards the connection table and the counters below
  std::condition_variable cv_;
  bool closed_ = false;
  bool serving_ = false;
  int active_ = 0;
  int liveConns_ = 0;
  int evicting_ = 0;  // connections cut to make room that have not ended yet
  ThrottledLog refusedConns_;
  uint64_t nextConn_ = 1;
  std::map<uint64_t, ConnRecord> conns_;
  HangupWatch hangups_;
};

class TcpServer final : public Server {
 public:
  TcpServer(std::shared_ptr<ServerCore> core, int port) : core_(std::move(core)), port_(port) {}
  ~TcpServer() override { close(); }
  int port() const override { return port_; }
  Status serve() override { return core_->serve(); }
  Status shutdown(Duration grace) override { return core_->shutdown(grace); }
  void close() override { (void)core_->shutdown(Duration::zero()); }

 private:
  std::shared_ptr<ServerCore> core_;
  int port_;
};

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<std::unique_ptr<ssl::context>> makeTlsContext(const TlsIdentity& id) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ERR_clear_error();
  ctx->use_certificate_chain(asio::buffer(id.certPem), ec);
  if (ec) return fail("tls: certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(id.keyPem), ssl::context::pem, ec);
  if (ec) return fail("tls: private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return fail("tls: private key does not match the certificate: " + opensslErrors());
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, int port, ServerOptions opts,
                                               Handler handler) {
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return fail("listen tcp " + where + ": invalid port");
  auto core = std::make_shared<ServerCore>(opts, std::move(handler));
  if (opts.tls) {
    auto ctx = makeTlsContext(*opts.tls);
    if (!ctx) return fail(ctx.error());
    core->tls = std::move(*ctx);
  }
  error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    tcp::resolver resolver(core->ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return fail("listen tcp " + where + ": lookup " + host + ": " + ec.message());
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& acc = core->acceptor;
  if (acc.open(ep.protocol(), ec); ec) return fail("listen tcp " + where + ": socket: " + ec.message());
  setCloseOnExec(acc.native_handle());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return fail("listen tcp " + where + ": bind: " + ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("listen tcp " + where + ": listen: " + ec.message());
  int actual = acc.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new TcpServer(std::move(core), actual));
}

void serveStream(ByteStream& stream, const Handler& handler, const Context& ctx, const ServerOptions& opts) {
  ByteStreamIO io(stream);
  Connection c{io, handler, opts, ctx.child(), stream.remoteAddress(), false, nullptr, 0};
  runConnection(c);
  c.ctx.cancel();
}

}  // namespace cv::net
