#include "net/dial.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/integer_text.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "net/client.hpp"
#include "net/conn_state.hpp"
#include "net/crypto.hpp"

namespace cv::net {

const Error& errFingerprintMismatch() {
  static const Error e = Error::sentinel("certificate fingerprint mismatch");
  return e;
}

using platform::isIpLiteral;

// ---- trust ----

struct TlsTrust::Impl {
  SSL_CTX* ctx = nullptr;
  std::string pin;  // lower case; empty: chain and name checks unless skipped
  bool skipVerify = false;
  ~Impl() { SSL_CTX_free(ctx); }
  bool checksChainAndName() const { return pin.empty() && !skipVerify; }
};

TlsTrust::TlsTrust(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsTrust::~TlsTrust() = default;

Result<std::shared_ptr<TlsTrust>> TlsTrust::make(const std::string& pinnedSha256,
                                                  const std::string& extraRootsPem, TlsMode mode) {
  auto impl = std::make_unique<Impl>();
  impl->skipVerify = mode == TlsMode::InsecureSkipVerify;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return fail("tls: " + sslErrorText("cannot create context"));
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial and retried writes with moving buffers: writes loop over non-blocking sockets.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer closing without close_notify reads as an end of stream; HTTP framing still
  // tells a cut-off body from a complete one.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);

  if (!pinnedSha256.empty() || impl->skipVerify) {
    impl->pin = toLower(trimSpace(pinnedSha256));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();  // no store: extra roots only
    if (!extraRootsPem.empty()) {
      BIO* bio = BIO_new_mem_buf(extraRootsPem.data(), static_cast<int>(extraRootsPem.size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      int added = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
      BIO_free(bio);
      ERR_clear_error();  // the loop ends on "no start line"
      if (added == 0) return fail("tls: no certificate in the extra roots");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return std::shared_ptr<TlsTrust>(new TlsTrust(std::move(impl)));
}

// ---- dialling ----

namespace {

using platform::SocketAddress;

// Name lookups run on a few threads of their own, so that the context and the dial deadline
// bound the wait (getaddrinfo itself cannot be interrupted). Fixed in number and joined at
// exit: a resolver that hangs holds a thread, not an unbounded number of them.
constexpr size_t kLookupThreads = 4;
constexpr size_t kMaxQueuedLookups = 256;

WorkerPool& lookupPool() {
  static WorkerPool pool(kLookupThreads, kMaxQueuedLookups);
  return pool;
}

// Name lookup: literals at once; names on the lookup pool.
Result<std::vector<SocketAddress>> resolve(const Context& ctx, const std::string& host, int port,
                                           Steady::time_point deadline) {
  if (isIpLiteral(host)) {
    auto found = platform::lookupHost(host, port);
    if (!found) return failWrap("lookup " + host, found.error());
    return found;
  }
  struct Lookup {
    std::mutex mu;  // guards abandoned, done and found
    std::condition_variable cv;
    bool abandoned = false;  // the caller stopped waiting before the lookup began
    bool done = false;
    Result<std::vector<SocketAddress>> found = std::vector<SocketAddress>();
  };
  auto lookup = std::make_shared<Lookup>();
  bool queued = lookupPool().submit([lookup, host, port] {
    {
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) return;
    }
    auto found = platform::lookupHost(host, port);
    std::lock_guard lock(lookup->mu);
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  });
  if (!queued) return fail("lookup " + host + ": too many lookups in progress");
  CancelHook wake = ctx.onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait_until(lock, deadline, [&] { return lookup->done || ctx.done(); });
  lookup->abandoned = !lookup->done;
  if (ctx.done()) return fail(ctx.err());
  if (!lookup->done) return fail("lookup " + host + ": i/o timeout");
  if (!lookup->found) return failWrap("lookup " + host, lookup->found.error());
  if (lookup->found->empty()) return fail("lookup " + host + ": no such host");
  return std::move(*lookup->found);
}

// One TCP connect attempt on the state's socket.
Status connectTo(Conn::State& s, const SocketAddress& a, Steady::time_point deadline) {
  auto fd = platform::socketOpenFor(a);
  if (!fd) return fail(fd.error());
  {
    std::lock_guard lock(s.fdMu);
    if (s.fd >= 0) platform::socketClose(s.fd);
    s.fd = *fd;
    if (s.reason) return fail(*s.reason);
  }
  auto connected = platform::socketConnect(*fd, a);
  if (!connected) return fail(connected.error());
  if (*connected) return ok();
  if (auto st = s.wait(platform::SocketWait::kWrite, deadline, errIoTimeout()); !st) return st;
  return platform::socketConnectResult(*fd);
}

// Sets up the client side of TLS on the state's socket or stream: SNI for a host name, and
// the name or address the chain is checked against when the trust checks one.
Status beginClientTls(Conn::State& s, const std::string& host, const TlsTrust& trust) {
  auto& t = trust.impl();
  std::lock_guard lock(s.sslMu);
  s.ssl = SSL_new(t.ctx);
  if (!s.ssl) return fail("tls: " + sslErrorText("cannot create session"));
  if (s.stream) {
    if (auto st = s.attachStreamBios(); !st) return st;
  } else {
    SSL_set_fd(s.ssl, s.fd);
  }
  SSL_set_connect_state(s.ssl);
  bool ip = isIpLiteral(host);
  if (!ip) SSL_set_tlsext_host_name(s.ssl, host.c_str());  // no SNI for address literals
  if (t.checksChainAndName()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1) return fail("tls: cannot check host name " + goQuote(host));
  }
  return ok();
}

// Pinned: the leaf's fingerprint decides, before the caller writes a single byte.
Status checkPin(Conn::State& s, const TlsTrust& trust) {
  auto& t = trust.impl();
  if (t.pin.empty()) return ok();
  X509* leaf = nullptr;
  {
    std::lock_guard lock(s.sslMu);
    leaf = SSL_get1_peer_certificate(s.ssl);
  }
  if (!leaf) return fail("tls: no peer certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  X509_free(leaf);
  if (len <= 0) return fail("tls: no peer certificate");
  std::string fingerprint = sha256Hex(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  if (fingerprint != t.pin) return fail(errFingerprintMismatch().wrap("tls"));
  return ok();
}

// One SSL_connect: done (the pin not yet checked), or the SSL error to wait on.
struct HandshakeStep {
  bool done = false;
  int wait = 0;  // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE while not done
};

Result<HandshakeStep> stepClientTls(Conn::State& s, const TlsTrust& trust) {
  auto& t = trust.impl();
  int rc, err;
  long verify;
  std::string text;
  {
    std::lock_guard lock(s.sslMu);
    ERR_clear_error();
    rc = SSL_connect(s.ssl);
    err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, rc);
    verify = SSL_get_verify_result(s.ssl);
    if (rc != 1) text = sslErrorText("handshake failed");
  }
  if (rc == 1) return HandshakeStep{true, 0};
  if (auto w = s.why()) return fail(*w);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return HandshakeStep{false, err};
  if (t.checksChainAndName() && verify != X509_V_OK)
    return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  if (err == SSL_ERROR_SYSCALL) return fail("tls: handshake: connection closed by peer");
  return fail("tls: " + text);
}

Status handshake(Conn::State& s, const std::string& host, const TlsTrust& trust,
                 Steady::time_point deadline) {
  if (auto st = beginClientTls(s, host, trust); !st) return st;
  for (;;) {
    auto step = stepClientTls(s, trust);
    if (!step) return fail(step.error());
    if (step->done) break;
    if (auto st = s.awaitTls(step->wait, deadline, Error("TLS handshake timeout")); !st) return st;
  }
  // The client's last handshake flight (its Finished) may still be queued for the stream.
  if (s.stream)
    if (auto st = s.flushTls(); !st) return st;
  return checkPin(s, trust);
}

}  // namespace

namespace {

// Longest CONNECT answer header accepted from a proxy.
constexpr size_t kMaxTunnelReplyBytes = 8 * 1024;

std::string joinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The first hop: the caller's stream, or a TCP connection to host:port.
Status openFirstHop(const Context& ctx, Conn::State& state, const std::string& host, int port,
                    const DialOptions& opts, Steady::time_point deadline) {
  std::string target = joinHostPort(host, port);
  if (opts.dialer) {
    auto stream = opts.dialer(ctx, host, port);
    if (!stream) return failWrap("dial " + target, stream.error());
    if (!*stream) return fail("dial " + target + ": the dialer gave no stream");
    std::lock_guard lock(state.fdMu);
    state.stream = std::move(*stream);
    state.remote = state.stream->remoteAddress();
    if (state.reason) {
      state.stream->close();
      return fail(*state.reason);
    }
    return ok();
  }
  auto addresses = resolve(ctx, host, port, deadline);
  if (!addresses) return failWrap("dial tcp " + target, addresses.error());
  Status connected = fail("no address");
  for (const SocketAddress& a : *addresses) {
    connected = connectTo(state, a, deadline);
    if (connected || state.why()) break;
  }
  if (!connected) return failWrap("dial tcp " + target, connected.error());
  state.remote = platform::socketPeerAddress(state.fd);
  return ok();
}

// Asks the proxy for a tunnel to `target` and reads its answer. The answer is read a byte
// at a time so that nothing the far end sends after it is taken from the tunnel.
Status openTunnel(Conn& conn, const TunnelProxy& proxy, const std::string& target, Steady::time_point deadline) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  if (auto st = conn.write(request + "\r\n"); !st) return st;
  conn.setReadTimeout(std::max<Duration>(std::chrono::duration_cast<Duration>(deadline - Steady::now()),
                                         std::chrono::milliseconds(1)));
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxTunnelReplyBytes) return fail("proxy answer header too long");
    char c;
    auto n = conn.read(&c, 1);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("proxy closed the connection before answering");
    head += c;
  }
  conn.setReadTimeout(Duration::zero());
  // "HTTP/1.1 200 Connection established"
  std::optional<int64_t> status;
  if (head.size() >= 12 && head.compare(0, 7, "HTTP/1.") == 0 && head[8] == ' ')
    status = parseInt64(std::string_view(head).substr(9, 3));
  if (!status) return fail("malformed proxy answer");
  if (*status < 200 || *status > 299)
    return fail("proxy refused the tunnel: " + std::to_string(*status) + " " + statusText(static_cast<int>(*status)));
  return ok();
}

}  // namespace

Result<std::vector<std::string>> lookupAddresses(const Context& ctx, const std::string& host, Duration timeout) {
  auto found = resolve(ctx, host, 0, Steady::now() + timeout);
  if (!found) return fail(found.error());
  std::vector<std::string> out;
  for (const auto& a : *found) out.push_back(platform::socketAddressHost(a));
  return out;
}

Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host, int port,
                                   const DialOptions& opts) {
  platform::ignoreBrokenPipeSignal();
  auto state = std::make_shared<Conn::State>();
  auto conn = std::make_unique<Conn>(state);
  CancelHook hook = conn->interruptOn(ctx);
  // A stream has no poll to bound: a timed context ends its waits instead.
  std::optional<Context> streamBound;
  CancelHook streamHook;
  if (opts.dialer) {
    streamBound = ctx.withTimeout(opts.dialTimeout + (opts.tls ? opts.tlsHandshakeTimeout : Duration::zero()));
    streamHook = conn->interruptOn(*streamBound);
  }
  std::string target = joinHostPort(host, port);
  auto dialDeadline = Steady::now() + opts.dialTimeout;

  const std::string& firstHost = opts.tunnel ? opts.tunnel->host : host;
  int firstPort = opts.tunnel ? opts.tunnel->port : port;
  if (auto st = openFirstHop(ctx, *state, firstHost, firstPort, opts, dialDeadline); !st) {
    state->interrupt(st.error());
    return fail(st.error());
  }
  if (opts.tunnel) {
    if (auto st = openTunnel(*conn, *opts.tunnel, target, dialDeadline); !st) {
      state->interrupt(st.error());
      return failWrap("proxy " + joinHostPort(opts.tunnel->host, opts.tunnel->port) + ": CONNECT " + target,
                      st.error());
    }
  }
  if (opts.tls) {
    auto st = handshake(*state, host, *opts.tls, Steady::now() + opts.tlsHandshakeTimeout);
    if (!st) {
      state->interrupt(st.error());
      return fail(st.error());
    }
  }
  return conn;
}

Result<bool> Conn::clientTlsNow(const TlsTrust& trust, const std::string& host) {
  State& s = *s_;
  if (s.stream) return fail("tls: not over a socket");
  if (!s.ssl)
    if (auto st = beginClientTls(s, host, trust); !st) return fail(s.failWith(st.error()));
  auto step = stepClientTls(s, trust);
  if (!step) return fail(s.failWith(step.error()));
  if (!step->done) return false;
  if (auto st = checkPin(s, trust); !st) return fail(s.failWith(st.error()));
  return true;
}

}  // namespace cv::net
