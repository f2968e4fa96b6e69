#include "net/client.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/beast_read.hpp"
#include "net/client_pool.hpp"
#include "net/dial.hpp"
#include "net/url.hpp"

namespace cv::net {
namespace {

namespace http = boost::beast::http;
using Steady = std::chrono::steady_clock;

// Largest response header block accepted.
constexpr uint32_t kMaxResponseHeaderBytes = 1u << 20;
// Request bodies are streamed in pieces of this size.
constexpr size_t kRequestChunkBytes = 32 * 1024;
// Reads of a chunked reply body.
constexpr size_t kChunkedReadBytes = 64 * 1024;
// A redirect's own body is read up to this size so that its connection can be reused.
constexpr size_t kRedirectDrainBytes = 4 * 1024;

// Beast reads from a Conn through this; the Conn's own error is kept for the message.
struct ConnReader {
  Conn* conn;
  std::optional<Error> error;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto b = *boost::asio::buffer_sequence_begin(buffers);
    auto n = conn->read(static_cast<char*>(b.data()), b.size());
    if (!n) {
      error = n.error();
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    ec = *n == 0 ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
    return *n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

Error readError(const ConnReader& reader, const boost::system::error_code& ec) {
  if (reader.error) return *reader.error;
  if (ec == http::error::partial_message || ec == boost::asio::error::eof ||
      ec == http::error::end_of_stream)
    return Error("unexpected EOF");
  return Error(ec.message());
}

// "Get", "Post": the operation word of error texts.
std::string opWord(const std::string& method) {
  std::string s = toLower(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}


bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  return true;
}

Status checkRequest(const ClientRequest& req) {
  if (!isToken(req.method)) return fail("invalid method " + goQuote(req.method));
  for (const auto& [name, value] : req.headers.entries()) {
    if (!isToken(name)) return fail("invalid header field name " + goQuote(name));
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == 0) return fail("invalid header field value for " + goQuote(name));
  }
  return ok();
}

bool bodyAllowedEmpty(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE" || method == "CONNECT";
}

// How a request reaches its server: straight, or through a proxy's connection in absolute
// form (plain http) with the proxy's credentials.
struct Route {
  bool absoluteForm = false;
  std::string proxyAuthorization;  // with absoluteForm; "" for none
};

std::string requestHead(const ClientRequest& req, const Url& url, const Route& route) {
  std::string host = req.headers.has("Host") ? req.headers.get("Host") : url.hostHeader();
  std::string target = route.absoluteForm ? url.scheme + "://" + url.hostHeader() + url.requestTarget()
                                          : url.requestTarget();
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!route.proxyAuthorization.empty()) head += "Proxy-Authorization: " + route.proxyAuthorization + "\r\n";
  for (const auto& [name, value] : req.headers.entries()) {
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Proxy-Authorization"))
      continue;
    head += name + ": " + value + "\r\n";
  }
  if (req.bodyReader) {
    head += req.bodyLength >= 0 ? "Content-Length: " + std::to_string(req.bodyLength) + "\r\n"
                                : std::string("Transfer-Encoding: chunked\r\n");
  } else if (!req.body.empty() || !bodyAllowedEmpty(req.method)) {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  return head + "\r\n";
}

std::string chunkSizeLine(size_t n) {
  char hex[32];
  int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return std::string(hex, static_cast<size_t>(len));
}

// Sends the head with the first piece of the body, then the rest piece by piece.
Status writeStreamedBody(Conn& conn, const ClientRequest& req, std::string head) {
  std::string buf(kRequestChunkBytes, '\0');
  int64_t sent = 0;
  for (;;) {
    auto n = req.bodyReader->read(buf.data(), buf.size());
    if (!n) return failWrap("read request body", n.error());
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    if (req.bodyLength >= 0 && sent > req.bodyLength)
      return fail("request body longer than its length " + std::to_string(req.bodyLength));
    std::string_view piece(buf.data(), *n);
    Status st;
    if (req.bodyLength < 0) {
      st = conn.write(head + chunkSizeLine(*n) + std::string(piece) + "\r\n");
    } else if (!head.empty()) {
      st = conn.write(head + std::string(piece));
    } else {
      st = conn.write(piece);
    }
    head.clear();
    if (!st) return st;
  }
  if (req.bodyLength >= 0 && sent != req.bodyLength)
    return fail("request body shorter than its length " + std::to_string(req.bodyLength));
  if (req.bodyLength < 0) return conn.write(head + "0\r\n\r\n");
  return head.empty() ? ok() : conn.write(head);
}

class ClientResponse;

class BodyReader final : public Reader {
 public:
  explicit BodyReader(ClientResponse& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  ClientResponse& r_;
};

// One exchange from the end of the header on: owns the connection until the body ends.
class ClientResponse final : public Response {
 public:
  struct Parts {
    Lease lease;  // holds the connection
    CancelHook hook;
    Context ctx;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    boost::beast::flat_buffer buffer;
    bool reusable = true;  // false when the request asked to close
    std::string errorPrefix;
  };

  explicit ClientResponse(Parts p) : p_(std::move(p)), reader_(*this) {
    auto& msg = p_.parser->get();
    status = static_cast<int>(msg.result_int());
    reason = std::string(msg.reason());
    for (const auto& f : msg) headers.add(f.name_string(), f.value());
    if (auto len = p_.parser->content_length()) contentLength = static_cast<int64_t>(*len);
    if (p_.parser->is_done()) {
      finish(true);
    } else if (auto len = p_.parser->content_length_remaining(); len && !p_.parser->chunked()) {
      remaining_ = *len;  // read straight into the caller's buffer
    } else {
      p_.buffer.reserve(kChunkedReadBytes);  // Beast reads as much as the buffer holds
    }
  }
  ~ClientResponse() override { close(); }

  Reader& body() override { return reader_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    finish(ended_);
  }

  Result<size_t> readBody(char* buf, size_t cap) {
    if (closed_) return fail(Error("read on closed response body").wrap(p_.errorPrefix));
    if (failed_) return fail(*failed_);
    if (ended_ || cap == 0) return size_t{0};
    if (remaining_) return readByLength(buf, cap);
    ConnReader reader{p_.lease.conn.get(), std::nullopt};
    for (;;) {
      auto& body = p_.parser->get().body();
      body.data = buf;
      body.size = cap;
      boost::system::error_code ec;
      beast_read::some(reader, p_.buffer, *p_.parser, ec);
      size_t n = cap - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = readError(reader, ec).wrap(p_.errorPrefix + ": read body");
        finish(false);
        if (n > 0) return n;  // the error comes with the next read
        return fail(*failed_);
      }
      if (p_.parser->is_done()) finish(true);
      if (n > 0 || ended_) return n;
    }
  }

 private:
  // A body framed by its length: first what came with the header, then the socket.
  Result<size_t> readByLength(char* buf, size_t cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap, *remaining_));
    size_t n = 0;
    if (p_.buffer.size() > 0) {
      n = std::min(want, p_.buffer.size());
      std::memcpy(buf, p_.buffer.data().data(), n);
      p_.buffer.consume(n);
    } else {
      auto got = p_.lease.conn->read(buf, want);
      if (!got || *got == 0) {
        failed_ = (got ? Error("unexpected EOF") : got.error()).wrap(p_.errorPrefix + ": read body");
        finish(false);
        return fail(*failed_);
      }
      n = *got;
    }
    *remaining_ -= n;
    if (*remaining_ == 0) finish(true);
    return n;
  }

  // Ends the exchange; the connection goes back to the pool only after a complete body.
  void finish(bool complete) {
    if (complete) ended_ = true;
    Conn* conn = p_.lease.conn.get();
    if (!conn) return;
    p_.hook.reset();  // from here on a cancel can no longer touch the connection
    // After a 101 the connection speaks another protocol.
    // A peer that sends more than the reply is caught when the connection is next taken.
    bool reuse = complete && p_.reusable && p_.parser->keep_alive() && p_.buffer.size() == 0 &&
                 p_.parser->get().result_int() != 101 && !conn->broken();
    if (reuse) conn->setReadTimeout(Duration::zero());
    p_.lease.end(reuse);
  }

  Parts p_;
  BodyReader reader_;
  std::optional<uint64_t> remaining_;  // of a body framed by its length
  bool ended_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
};

Result<size_t> BodyReader::read(char* buf, size_t cap) { return r_.readBody(buf, cap); }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location value against the URL it came from.
Result<Url> redirectTarget(const Url& from, const std::string& location) {
  std::string fromText = from.toString();  // the views below point into it
  auto base = boost::urls::parse_uri(fromText);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return fail("invalid redirect location " + goQuote(location));
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*base, *ref, resolved); !r)
    return fail("invalid redirect location " + goQuote(location));
  resolved.remove_fragment();
  return Url::parse(std::string(resolved.buffer()));
}

// The proxy of ClientOptions::proxyUrl, ready to use.
struct Proxy {
  Url url;
  std::string authorization;  // "Basic ..." from the URL's user:password, or ""
};

// Percent-decodes one part of a URL's user information ('+' stays '+').
std::string decodeUserInfoPart(std::string_view part) {
  std::string escaped;
  for (char c : part) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
  return urlDecode(escaped);
}

Result<std::optional<Proxy>> parseProxy(const std::string& text) {
  if (text.empty()) return std::optional<Proxy>();
  auto url = Url::parse(text);
  if (!url || url->scheme != "http")
    return fail("proxy URL " + goQuote(redactUrlText(text)) + " is not an http:// URL");
  Proxy p{*url, {}};
  if (!url->userInfo.empty()) {
    std::string_view info = url->userInfo;
    size_t colon = info.find(':');
    std::string user = decodeUserInfoPart(info.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : decodeUserInfoPart(info.substr(colon + 1));
    p.authorization = "Basic " + base64Encode(user + ":" + password);
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace

struct Client::Pool {
  std::shared_ptr<PoolShared> shared = std::make_shared<PoolShared>();
  Result<std::optional<Proxy>> proxy = std::optional<Proxy>();
  std::mutex trustMu;  // guards trust
  std::shared_ptr<TlsTrust> trust;  // made on the first TLS request

  Result<std::shared_ptr<TlsTrust>> tls(const ClientOptions& o) {
    std::lock_guard lock(trustMu);
    if (!trust) {
      auto made = TlsTrust::make(o.pinnedSha256, o.extraRootsPem, o.tlsMode);
      if (!made) return fail(made.error());
      trust = *made;
    }
    return trust;
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  pool_->shared->maxConns = std::max<size_t>(opts_.maxConnsPerHost, 1);
  pool_->shared->maxIdle = opts_.maxIdlePerHost;
  pool_->proxy = parseProxy(opts_.proxyUrl);
}

Client::~Client() { pool_->shared->closeIdle(); }

Result<std::shared_ptr<TlsTrust>> Client::tlsTrust() { return pool_->tls(opts_); }

ClientStats Client::stats() const { return pool_->shared->stats(); }

namespace {

struct Attempt {
  std::unique_ptr<ClientResponse> response;
  bool retryable = false;  // failed on a reused connection before any reply byte
  Error error;
};

// One request on one connection, up to the end of the response header.
Attempt roundTrip(const Context& ctx, const ClientOptions& opts, const std::optional<Proxy>& proxy,
                  const std::shared_ptr<PoolShared>& pool, const std::shared_ptr<TlsTrust>& tls,
                  const ClientRequest& req, const Url& url, const std::string& errorPrefix) {
  Attempt out;
  // Plain http through a proxy shares the proxy's connections whatever the destination;
  // https through one gets a tunnel per destination.
  bool viaProxyConnection = proxy && !url.secure();
  Route route;
  std::string key;
  DialOptions d;
  d.dialTimeout = opts.dialTimeout;
  d.tlsHandshakeTimeout = opts.tlsHandshakeTimeout;
  d.dialer = opts.dialer;
  std::string dialHost = url.host;
  int dialPort = url.port;
  if (viaProxyConnection) {
    route = {true, proxy->authorization};
    key = "proxy " + proxy->url.hostPort();
    dialHost = proxy->url.host;
    dialPort = proxy->url.port;
  } else {
    key = url.scheme + "://" + url.hostPort() + "#" + toLower(opts.pinnedSha256);
    if (url.secure()) d.tls = tls;
    if (proxy) {
      d.tunnel = TunnelProxy{proxy->url.host, proxy->url.port, proxy->authorization};
      key += " via " + proxy->url.hostPort();
    }
  }
  auto taken = pool->acquire(ctx, key);
  if (!taken) return {nullptr, false, taken.error()};
  Lease lease(pool, key);
  lease.conn = std::move(*taken);
  bool reused = lease.conn != nullptr;
  if (!lease.conn) {
    auto dialed = dial(ctx, dialHost, dialPort, d);
    if (!dialed) return {nullptr, false, dialed.error()};
    lease.conn = std::move(*dialed);
  }
  Conn* conn = lease.conn.get();
  CancelHook hook = conn->interruptOn(ctx);
  conn->setReadTimeout(opts.idleTimeout);
  // A request that may have reached the server goes out again only when repeating it can do
  // no harm: its method is idempotent, or the caller marked it so.
  bool replayable = req.bodyReader == nullptr &&
                    (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
                     req.method == "TRACE" || req.headers.has("Idempotency-Key") ||
                     req.headers.has("X-Idempotency-Key"));

  std::string head = requestHead(req, url, route);
  Status written = req.bodyReader ? writeStreamedBody(*conn, req, std::move(head)) : conn->write(head + req.body);
  if (!written) return {nullptr, reused && replayable && !ctx.done(), written.error()};

  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  boost::beast::flat_buffer buffer;
  ConnReader reader{conn, std::nullopt};
  for (;;) {
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    boost::system::error_code ec;
    beast_read::header(reader, buffer, *parser, ec);
    if (ec) {
      bool nothingReceived = !parser->got_some() && buffer.size() == 0;
      return {nullptr, reused && replayable && nothingReceived && !ctx.done(), readError(reader, ec)};
    }
    int status = static_cast<int>(parser->get().result_int());
    if (status < 100 || status >= 200 || status == 101) break;
    parser = std::make_unique<http::response_parser<http::buffer_body>>();  // skip 1xx
  }

  bool reusable = !equalFold(req.headers.get("Connection"), "close");
  out.response = std::make_unique<ClientResponse>(ClientResponse::Parts{
      std::move(lease), std::move(hook), ctx, std::move(parser), std::move(buffer),
      reusable, errorPrefix});
  return out;
}

}  // namespace

Result<std::unique_ptr<Response>> Client::send(const Context& parent, ClientRequest req) {
  auto url = Url::parse(req.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return fail("unsupported protocol scheme " + goQuote(url->scheme));
  if (auto st = checkRequest(req); !st) return failWrap(opWord(req.method) + " " + goQuote(url->redacted()), st.error());

  // One context for the whole exchange: redirects, the header and the body.
  Context ctx = opts_.timeout > Duration::zero() ? parent.withTimeout(opts_.timeout) : parent;
  int redirects = 0;
  for (;;) {
    std::string prefix = opWord(req.method) + " " + goQuote(url->redacted());
    if (ctx.done()) return failWrap(prefix, ctx.err());
    if (!pool_->proxy) return failWrap(prefix, pool_->proxy.error());
    std::shared_ptr<TlsTrust> tls;
    if (url->secure()) {
      auto trust = pool_->tls(opts_);
      if (!trust) return failWrap(prefix, trust.error());
      tls = *trust;
    }
    Attempt a = roundTrip(ctx, opts_, *pool_->proxy, pool_->shared, tls, req, *url, prefix);
    if (!a.response && a.retryable)  // the pooled connection had gone stale: once more on a new one
      a = roundTrip(ctx, opts_, *pool_->proxy, pool_->shared, tls, req, *url, prefix);
    if (!a.response) return failWrap(prefix, a.error);

    std::unique_ptr<ClientResponse> resp = std::move(a.response);
    bool follow = opts_.maxRedirects > 0 && isRedirect(resp->status) && resp->headers.has("Location") &&
                  (req.method == "GET" || req.method == "HEAD");
    if (!follow) return std::unique_ptr<Response>(std::move(resp));

    if (++redirects > opts_.maxRedirects)
      return fail(Error("stopped after " + std::to_string(opts_.maxRedirects) + " redirects").wrap(prefix));
    auto next = redirectTarget(*url, resp->headers.get("Location"));
    if (!next) return failWrap(prefix, next.error());
    if (next->scheme != "http" && next->scheme != "https")
      return fail(Error("redirect to unsupported scheme " + goQuote(next->scheme)).wrap(prefix));
    // Credentials stay with the origin they were meant for.
    if (next->scheme != url->scheme || next->host != url->host || next->port != url->port) {
      req.headers.remove("Authorization");
      req.headers.remove("Cookie");
    }
    if (req.headers.has("Host") && next->host != url->host) req.headers.remove("Host");
    std::string drain(kRedirectDrainBytes, '\0');
    for (int i = 0; i < 4; ++i) {
      auto n = resp->read(drain.data(), drain.size());
      if (!n || *n == 0) break;
    }
    resp->close();
    url = std::move(next);
    req.url = url->toString();
  }
}

Result<Client::Full> Client::fetch(const Context& ctx, ClientRequest req, size_t limit) {
  auto url = Url::parse(req.url);
  std::string prefix = opWord(req.method) + " " + goQuote(url ? url->redacted() : std::string("(invalid URL)"));
  auto resp = send(ctx, std::move(req));
  if (!resp) return fail(resp.error());
  Full full{(*resp)->status, (*resp)->headers, {}};
  char buf[16 * 1024];
  for (;;) {
    auto n = (*resp)->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (full.body.size() + *n > limit) return fail(Error("body too large").wrap(prefix));
    full.body.append(buf, *n);
  }
  (*resp)->close();
  return full;
}

}  // namespace cv::net
