/*
 * Moves bytes over a socket or a byte stream, either plain or through OpenSSL in the server role.
 * Conn is the caller's handle; its shared State holds the transport, the TLS session and the first
 * failure. Socket calls try the operation first and wait only when it would block, while TLS over
 * a stream passes through two memory buffers that flushTls() drains and fillTls() feeds. An
 * interrupt from another thread records its reason and shuts the transport down, so a blocked call
 * wakes and reports that reason. A connection that wants TLS must complete acceptTls() before it
 * carries data.
 */
#include "net/conn.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "net/conn_state.hpp"

namespace cv::net {

const Error& errIdleTimeout() {
  // Built on first use and then shared, so each call hands out the same object.
  static const Error e = Error::sentinel("idle timeout");
  return e;
}

const Error& errIoTimeout() {
  static const Error e = Error::sentinel("i/o timeout");
  return e;
}

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so a second
// call for the same failure yields only the fallback. The fallback also covers codes that have no
// reason string; it must not be null.
std::string sslErrorText(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

// ---- server TLS ----

struct ServerTls::Impl {
  // Owned from the moment it is assigned, so the early returns in make() free it through the
  // destructor.
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

ServerTls::ServerTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTls::~ServerTls() = default;

// Expects the leaf certificate first in certPem, followed by its chain. Nothing is handed out
// until the certificate, chain and key have loaded and the key matches the leaf.
Result<std::shared_ptr<ServerTls>> ServerTls::make(const std::string& certPem, const std::string& keyPem) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return fail("tls: " + sslErrorText("cannot create context"));
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let sslWrite() report progress after one record instead of the whole buffer.
  // The moving-buffer mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);  // an idle connection keeps no record buffers
  // With the first option a peer that ends the connection without close_notify reads as a normal
  // end, not as a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);

  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* leaf = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context took its own reference, so the local one is released whether or not the call
  // succeeded.
  X509_free(leaf);
  while (ok) {  // the rest of the chain
    X509* extra = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    if (!extra) break;
    // On success the context takes over this certificate without adding a reference, so it is
    // freed here only on failure.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(certBio);
  if (!ok) return fail("tls: certificate: " + sslErrorText("no certificate"));
  ERR_clear_error();  // the chain loop ends on "no start line"
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyBio);
  bool keyOk = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!keyOk) return fail("tls: private key: " + sslErrorText("no key"));
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("tls: private key does not match the certificate");
  return std::shared_ptr<ServerTls>(new ServerTls(std::move(impl)));
}

// ---- connection state ----

Conn::State::~State() {
  if (fd >= 0) platform::socketClose(fd);
  SSL_free(ssl);
}

// The first reason wins: a timeout followed by close() still reports the timeout. The socket is
// shut down but not closed, which wakes a waiting thread while keeping the descriptor number from
// being reused. Holding fdMu keeps the destructor from closing the descriptor between the check
// and the shutdown.
void Conn::State::interrupt(const Error& why) {
  std::lock_guard lock(fdMu);
  if (!reason) reason = why;
  interrupted = true;
  if (fd >= 0) platform::socketShutdown(fd);
  if (stream) stream->close();
}

std::optional<Error> Conn::State::why() const {
  // The flag spares the usual, uninterrupted path the lock. It is set after the reason, so seeing
  // it means a reason exists.
  if (!interrupted) return std::nullopt;
  std::lock_guard lock(fdMu);
  return reason;
}

// Ends the connection for good and returns the recorded reason, which may be an earlier one than
// e. If close() ran first, its error comes back instead of the socket error it provoked.
Error Conn::State::failWith(const Error& e) {
  interrupt(e);
  return *why();
}

// Blocks until the socket is ready, the deadline passes or the connection is interrupted. A
// timeout is not a soft result: it goes through failWith(), so later calls fail with it as well.
Status Conn::State::wait(platform::SocketWait what, std::optional<Steady::time_point> deadline,
                         const Error& timeoutError) {
  for (;;) {
    if (auto w = why()) return fail(*w);
    std::optional<Duration> left;
    if (deadline) {
      // Recomputed on each pass, so waking early does not extend the total wait.
      left = std::chrono::duration_cast<Duration>(*deadline - Steady::now());
      if (*left <= Duration::zero()) return fail(failWith(timeoutError));
    }
    auto ready = platform::socketWait(fd, what, left);
    if (!ready) return fail(failWith(ready.error()));
    if (!*ready) continue;  // the deadline check above ends the wait
    // A shutdown also makes the socket ready, so the reason is checked again before readiness is
    // reported.
    if (auto w = why()) return fail(*w);
    return ok();
  }
}

// One attempt under sslMu, which reads and writes share because an SSL object cannot be used by
// two threads at once. Callers do their waiting after the lock is released, so an idle reader does
// not hold up a writer.
Conn::State::SslCall Conn::State::sslRead(char* buf, size_t cap) {
  SslCall c;
  std::lock_guard lock(sslMu);
  // SSL_get_error() also looks at this thread's error queue, so a leftover entry could turn a
  // plain retry into a failure.
  ERR_clear_error();
  c.rc = SSL_read_ex(ssl, buf, cap, &c.bytes);
  c.err = c.rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, c.rc);
  c.sysErr = errno;
  if (c.err == SSL_ERROR_SSL) c.text = sslErrorText("tls read failed");
  return c;
}

Conn::State::SslCall Conn::State::sslWrite(std::string_view data) {
  SslCall c;
  std::lock_guard lock(sslMu);
  ERR_clear_error();
  c.rc = SSL_write_ex(ssl, data.data(), data.size(), &c.bytes);
  c.err = c.rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, c.rc);
  c.sysErr = errno;
  if (c.err == SSL_ERROR_SSL) c.text = sslErrorText("tls write failed");
  return c;
}

// Closing the stream in interrupt() can itself make a pending operation fail, so a recorded reason
// takes precedence over the stream's error.
Error Conn::State::streamFailure(const Error& e, const char* op) {
  if (auto w = why()) return *w;
  return failWith(e.wrap(op));
}

Status Conn::State::flushTls() {
  // Held from taking the bytes until they are written, so two threads cannot send TLS records out
  // of order. sslMu covers only the taking, which leaves the session usable while the stream write
  // blocks.
  std::lock_guard writeLock(streamWriteMu);
  std::string out;
  {
    std::lock_guard lock(sslMu);
    BIO* wbio = SSL_get_wbio(ssl);
    out.resize(BIO_ctrl_pending(wbio));
    if (!out.empty() && BIO_read(wbio, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
      return fail(failWith(Error("write: tls: cannot take queued output")));
  }
  if (out.empty()) return ok();
  if (auto st = stream->write(out); !st) return fail(streamFailure(st.error(), "write"));
  return ok();
}

bool Conn::State::tlsOutputQueued() {
  std::lock_guard lock(sslMu);
  return BIO_ctrl_pending(SSL_get_wbio(ssl)) > 0;
}

Status Conn::State::fillTls() {
  char buf[16 * 1024];
  // Read before sslMu is taken, since this may block and a writer needs the session meanwhile.
  auto n = stream->read(buf, sizeof buf);
  if (!n) return fail(streamFailure(n.error(), "read"));
  std::lock_guard lock(sslMu);
  BIO* rbio = SSL_get_rbio(ssl);
  if (*n == 0) {
    // An empty memory BIO normally asks for a retry. From here on it reports end of input, so
    // OpenSSL stops asking for more.
    BIO_set_mem_eof_return(rbio, 0);
    return ok();
  }
  if (BIO_write(rbio, buf, static_cast<int>(*n)) != static_cast<int>(*n))
    return fail(failWith(Error("read: tls: cannot queue input")));
  return ok();
}

// Does what the TLS engine needs before the call is repeated. A socket is waited on under the
// deadline. A stream first gets the queued output, since the peer may be waiting for it before it
// answers, and then one read if input is wanted; the deadline is not used there.
Status Conn::State::awaitTls(int sslError, std::optional<Steady::time_point> deadline, const Error& timeoutError) {
  if (!stream)
    return wait(sslError == SSL_ERROR_WANT_READ ? platform::SocketWait::kRead : platform::SocketWait::kWrite, deadline,
                timeoutError);
  if (auto st = flushTls(); !st) return st;
  return sslError == SSL_ERROR_WANT_READ ? fillTls() : ok();
}

// Picks the earlier of the per-read timeout and the fixed deadline, and sets the error that
// matches. With a timeout of 30 s and a deadline 10 s away, the deadline wins with "i/o timeout";
// with one 60 s away, the result is "idle timeout". Zero means unset; if both are, there is no
// limit and timeoutError stays untouched.
std::optional<Steady::time_point> Conn::State::readDeadline(Error& timeoutError) const {
  std::optional<Steady::time_point> at;
  if (auto ns = readTimeoutNs.load(); ns > 0) {
    at = Steady::now() + std::chrono::nanoseconds(ns);
    timeoutError = errIdleTimeout();
  }
  if (auto ns = readDeadlineNs.load(); ns > 0) {
    Steady::time_point fixed{std::chrono::nanoseconds(ns)};
    if (!at || fixed < *at) {
      at = fixed;
      timeoutError = errIoTimeout();
    }
  }
  return at;
}

Status Conn::State::attachStreamBios() {
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail("tls: " + sslErrorText("cannot create buffers"));
  }
  // The session owns both buffers from here, and SSL_free() releases them.
  SSL_set_bio(ssl, rbio, wbio);
  return ok();
}

// Repeats the handshake step until it completes, locking sslMu for each step but not while
// waiting. A protocol failure is only returned here; acceptTls() is what marks the connection as
// interrupted.
Status Conn::State::handshake(Steady::time_point deadline) {
  static const Error timeout("TLS handshake timeout");
  for (;;) {
    int rc, err;
    std::string text;
    {
      std::lock_guard lock(sslMu);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      if (rc != 1) text = sslErrorText("handshake failed");
    }
    if (rc == 1) break;
    if (auto w = why()) return fail(*w);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = awaitTls(err, deadline, timeout); !st) return st;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) return fail("tls: handshake: connection closed by peer");
    return fail("tls: " + text);
  }
  // The last handshake flight may still be queued for the stream.
  if (stream) return flushTls();
  return ok();
}

// ---- the connection ----

std::unique_ptr<Conn> Conn::fromSocket(int fd, std::string remoteAddr) {
  // OpenSSL writes to the socket with a plain write, which would otherwise raise SIGPIPE once the
  // peer has gone.
  platform::ignoreBrokenPipeSignal();
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->remote = std::move(remoteAddr);
  return std::make_unique<Conn>(std::move(state));
}

std::unique_ptr<Conn> Conn::fromStream(std::unique_ptr<ByteStream> stream) {
  auto state = std::make_shared<State>();
  // Must come before the move on the next line, which leaves the pointer null.
  state->remote = stream->remoteAddress();
  state->stream = std::move(stream);
  return std::make_unique<Conn>(std::move(state));
}

Status Conn::acceptTls(const ServerTls& tls, Duration timeout) {
  State& s = *s_;
  {
    std::lock_guard lock(s.sslMu);
    // The session holds its own reference to the context, so the connection may outlive the
    // ServerTls.
    s.ssl = SSL_new(tls.impl().ctx);
    if (!s.ssl) return fail("tls: " + sslErrorText("cannot create session"));
    if (s.stream) {
      if (auto st = s.attachStreamBios(); !st) return st;
    } else {
      SSL_set_fd(s.ssl, s.fd);
    }
    SSL_set_accept_state(s.ssl);
  }
  auto st = s.handshake(Steady::now() + timeout);
  if (!st) s.interrupt(st.error());
  return st;
}

// False means only that the limit passed. True means a read is worth trying: a failed poll also
// gives true, so that the read reports the error, and a stream gives true because it cannot be
// polled.
bool Conn::waitReadable(Duration limit) {
  State& s = *s_;
  if (s.stream || hasBufferedInput()) return true;
  if (s.why()) return true;  // the next read reports it
  return platform::socketWait(s.fd, platform::SocketWait::kRead, limit).value_or(true);
}

bool Conn::hasBufferedInput() const {
  if (!s_->ssl) return false;
  std::lock_guard lock(s_->sslMu);
  return SSL_has_pending(s_->ssl) == 1;
}

int Conn::fd() const {
  std::lock_guard lock(s_->fdMu);
  return s_->fd;
}

void Conn::resetOnClose() {
  std::lock_guard lock(s_->fdMu);
  if (s_->fd < 0) return;
  platform::socketResetOnClose(s_->fd);
}

void Conn::shutdownWrite() {
  std::lock_guard lock(s_->fdMu);
  if (s_->fd >= 0) platform::socketShutdown(s_->fd, true);
}

void Conn::setReadDeadline(std::optional<Steady::time_point> at) {
  // Zero is the mark for "no deadline", so a time at or before the clock's epoch is stored as 1
  // and still counts as expired.
  s_->readDeadlineNs = at ? std::max<int64_t>(1, at->time_since_epoch().count()) : 0;
}

Conn::Conn(std::shared_ptr<State> state) : s_(std::move(state)) {}

Conn::~Conn() {
  // A cancel hook may hold the State a little longer than the Conn lives. Closing under fdMu and
  // setting fd to -1 keeps a late interrupt(), or the State's own destructor, from touching a
  // descriptor number that may already be reused.
  std::lock_guard lock(s_->fdMu);
  if (s_->stream) {
    s_->stream->close();
    return;
  }
  if (s_->fd < 0) return;
  // After an interrupt the socket is already shut down, so close_notify is tried only without a
  // recorded reason. The lock order is fdMu, then sslMu, as in quietWhileIdle().
  if (s_->ssl && !s_->reason) {
    std::lock_guard sslLock(s_->sslMu);
    SSL_shutdown(s_->ssl);  // one non-blocking attempt at close_notify
    ERR_clear_error();
  }
  platform::socketClose(s_->fd);
  s_->fd = -1;
}

void Conn::interrupt(const Error& why) { s_->interrupt(why); }

CancelHook Conn::interruptOn(const Context& ctx) {
  std::weak_ptr<State> weak = s_;
  // The hook holds only a weak reference: the context outliving the connection is fine.
  return ctx.onCancel([weak, ctx] {
    if (auto s = weak.lock()) s->interrupt(ctx.err());
  });
}

// Wakes blocked calls and makes later ones fail; the descriptor itself stays open until the
// destructor runs.
void Conn::close() { s_->interrupt(Error("use of closed network connection")); }

// Zero or a negative value turns the timeout off. The value is picked up at the start of a read(),
// so a read already waiting keeps its old limit.
void Conn::setReadTimeout(Duration d) { s_->readTimeoutNs = d.count(); }

bool Conn::broken() const { return s_->interrupted; }

// Tells whether an idle connection still looks reusable. Readable input counts against it whether
// it is data or the peer's close, since neither is expected between requests.
bool Conn::quietWhileIdle() const {
  std::lock_guard lock(s_->fdMu);
  if (s_->reason) return false;
  // A stream cannot be polled: a peer that closed it shows on the next request, which the
  // client repeats on a fresh connection when that does no harm.
  if (s_->stream) return !s_->ssl || !SSL_has_pending(s_->ssl);
  if (s_->fd < 0) return false;
  if (s_->ssl) {
    // Decrypted bytes left in OpenSSL's current record are invisible to poll.
    std::lock_guard sslLock(s_->sslMu);
    if (SSL_has_pending(s_->ssl)) return false;
  }
  return !platform::socketReadableNow(s_->fd);
}

std::string Conn::remoteAddress() const { return s_->remote; }

// Returns at least one byte, or 0 at the end of input. The deadline is fixed once on entry, so the
// timeout restarts with each call but not with each wake-up inside it.
Result<size_t> Conn::read(char* buf, size_t cap) {
  State& s = *s_;
  Error timeoutError;
  auto deadline = s.readDeadline(timeoutError);
  for (;;) {
    if (auto w = s.why()) return fail(*w);
    if (s.stream && !s.ssl) {
      auto n = s.stream->read(buf, cap);
      if (!n) return fail(s.streamFailure(n.error(), "read"));
      if (*n == 0) {
        if (auto w = s.why()) return fail(*w);
        return size_t{0};
      }
      return *n;
    }
    if (!s.ssl) {
      auto r = platform::socketReceive(s.fd, buf, cap);
      if (r.bytes > 0) return r.bytes;
      if (r.error == 0) {
        if (auto w = s.why()) return fail(*w);  // a shut-down socket reads as an end
        return size_t{0};
      }
      if (r.interrupted()) continue;
      if (!r.wouldBlock()) return fail(s.failWith(Error("read: " + platform::socketErrorText(r.error))));
      if (auto st = s.wait(platform::SocketWait::kRead, deadline, timeoutError); !st) return fail(st.error());
      continue;
    }
    auto [rc, err, sysErr, got, text] = s.sslRead(buf, cap);
    // Reading can queue output (a key update's answer); it goes out before the bytes return.
    if (rc == 1 && s.stream && s.tlsOutputQueued())
      if (auto st = s.flushTls(); !st) return fail(st.error());
    if (rc == 1) return got;
    if (auto w = s.why()) return fail(*w);
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return size_t{0};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (auto st = s.awaitTls(err, deadline, timeoutError); !st) return fail(st.error());
        break;
      case SSL_ERROR_SYSCALL:
        if (sysErr == EINTR) break;
        return fail(s.failWith(Error("read: " + (sysErr ? platform::socketErrorText(sysErr) : std::string("unexpected EOF")))));
      default:
        return fail(s.failWith(Error("read: tls: " + text)));
    }
  }
}

// Returns success only once all the data has been handed over; on failure, part of it may already
// be sent. Waiting for the socket has no deadline, so only readiness, an error or an interrupt
// ends it.
Status Conn::write(std::string_view data) {
  State& s = *s_;
  while (!data.empty()) {
    if (auto w = s.why()) return fail(*w);
    if (s.stream && !s.ssl) {
      if (auto st = s.stream->write(data); !st) return fail(s.streamFailure(st.error(), "write"));
      return ok();
    }
    if (!s.ssl) {
      auto r = platform::socketSend(s.fd, data);
      if (r.bytes > 0) {
        data.remove_prefix(r.bytes);
        continue;
      }
      if (r.interrupted()) continue;
      if (r.wouldBlock()) {
        if (auto st = s.wait(platform::SocketWait::kWrite, std::nullopt, errIoTimeout()); !st) return st;
        continue;
      }
      return fail(s.failWith(Error("write: " + platform::socketErrorText(r.error))));
    }
    auto [rc, err, sysErr, put, text] = s.sslWrite(data);
    if (rc == 1) {
      // One pass can take a single TLS record, at most 16,384 bytes of data, so 40,000 bytes may
      // go as 16,384, 16,384 and 7,232.
      data.remove_prefix(put);
      if (s.stream)
        if (auto st = s.flushTls(); !st) return st;
      continue;
    }
    if (auto w = s.why()) return fail(*w);
    // Over a stream only the reading side may take input: a write that needs some fails.
    if (s.stream && err == SSL_ERROR_WANT_READ)
      return fail(s.failWith(Error("write: tls: renegotiation over a stream is not supported")));
    if (s.stream && err == SSL_ERROR_WANT_WRITE) {
      if (auto st = s.flushTls(); !st) return st;
      continue;
    }
    switch (err) {
      case SSL_ERROR_WANT_WRITE:
        if (auto st = s.wait(platform::SocketWait::kWrite, std::nullopt, errIoTimeout()); !st) return st;
        break;
      case SSL_ERROR_WANT_READ:
        if (auto st = s.wait(platform::SocketWait::kRead, std::nullopt, errIoTimeout()); !st) return st;
        break;
      case SSL_ERROR_SYSCALL:
        if (sysErr == EINTR) break;
        // OpenSSL can report a system error with errno at 0; that is treated as a broken pipe.
        return fail(s.failWith(Error("write: " + platform::socketErrorText(sysErr ? sysErr : EPIPE))));
      default:
        return fail(s.failWith(Error("write: tls: " + text)));
    }
  }
  return ok();
}

}  // namespace cv::net

namespace cv::net {

// Tries to read without waiting, on sockets only. An empty optional means nothing is available
// yet, 0 means end of input, and a larger value is the byte count.
Result<std::optional<size_t>> Conn::readNow(char* buf, size_t cap) {
  State& s = *s_;
  if (s.stream) return fail("read: not over a socket");
  for (;;) {
    if (auto w = s.why()) return fail(*w);
    if (!s.ssl) {
      auto r = platform::socketReceive(s.fd, buf, cap);
      if (r.bytes > 0) return std::optional<size_t>(r.bytes);
      if (r.error == 0) return std::optional<size_t>(0);
      if (r.interrupted()) continue;
      if (r.wouldBlock()) return std::optional<size_t>();
      return fail(s.failWith(Error("read: " + platform::socketErrorText(r.error))));
    }
    auto [rc, err, sysErr, got, text] = s.sslRead(buf, cap);
    if (rc == 1) return std::optional<size_t>(got);
    if (auto w = s.why()) return fail(*w);
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return std::optional<size_t>(0);
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return std::optional<size_t>();
      case SSL_ERROR_SYSCALL:
        if (sysErr == EINTR) continue;
        return fail(s.failWith(Error("read: " + (sysErr ? platform::socketErrorText(sysErr) : std::string("unexpected EOF")))));
      default:
        return fail(s.failWith(Error("read: tls: " + text)));
    }
  }
}

// Sends what the socket takes now and returns the count, which is below data.size() if it would
// block. Over TLS the next call must start with the same unsent bytes, because OpenSSL may already
// hold them encrypted in a pending record. A failure gives no count, even if earlier passes sent
// something.
Result<size_t> Conn::writeNow(std::string_view data) {
  State& s = *s_;
  if (s.stream) return fail("write: not over a socket");
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto w = s.why()) return fail(*w);
    std::string_view rest = data.substr(sent);
    if (!s.ssl) {
      auto r = platform::socketSend(s.fd, rest);
      if (r.bytes > 0) {
        sent += r.bytes;
        continue;
      }
      if (r.interrupted()) continue;
      if (r.wouldBlock()) return sent;
      return fail(s.failWith(Error("write: " + platform::socketErrorText(r.error))));
    }
    auto [rc, err, sysErr, put, text] = s.sslWrite(rest);
    if (rc == 1) {
      sent += put;
      continue;
    }
    if (auto w = s.why()) return fail(*w);
    switch (err) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        return sent;
      case SSL_ERROR_SYSCALL:
        if (sysErr == EINTR) continue;
        return fail(s.failWith(Error("write: " + platform::socketErrorText(sysErr ? sysErr : EPIPE))));
      default:
        return fail(s.failWith(Error("write: tls: " + text)));
    }
  }
  return sent;
}

}  // namespace cv::net
