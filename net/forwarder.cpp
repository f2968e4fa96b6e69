// Forwarding on the event loop. Each side of an exchange keeps what its last edge-triggered
// event and its last call said (ready to read, ready to write), so a socket is only called
// when it can move bytes: a request costs about as many system calls as nginx spends on it.
#include "net/forwarder.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/reply_relay.hpp"
#include "net/reply_writer.hpp"
#include "net/request_head.hpp"
#include "net/upstream_io.hpp"
#include "platform/socket_io.hpp"

namespace cv::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

// Bytes read from a socket in one call.
constexpr size_t kReadBytes = 64 * 1024;
// Bytes waiting for a slow side at most; past them the other side is not read.
constexpr size_t kMaxWaitingBytes = 256 * 1024;
// A request is kept whole, to send again on a fresh connection, up to this size.
constexpr size_t kMaxRepeatBytes = 64 * 1024;

bool methodSendsLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Fields the forwarder writes itself: Host from the plan's hostField, and the body's framing.
// A plan's own would contradict them (two lengths, or a length and chunks).
bool writtenByForwarder(std::string_view name) {
  return equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

struct Forwarder::Upstream {
  uint64_t key = 0;
  int fd = -1;
  std::unique_ptr<Conn> tls;        // over TLS: the connection, which owns the socket
  std::shared_ptr<TlsTrust> trust;  // kept while `tls` may use it
  std::string tlsName;
  std::string poolKey;
  uint64_t exchange = 0;  // the client it serves; 0 while idle
  bool connecting = false;
  bool handshaking = false;
  ~Upstream() {
    if (!tls && fd >= 0) platform::socketClose(fd);
  }
};

namespace {

// Connections to one upstream are shared only between plans that reach it the same way.
std::string poolKeyOf(const ForwardPlan& plan, const std::string& hostPort) {
  if (!plan.tls) return hostPort;
  return fmt::format("{} tls {} {}", hostPort, static_cast<const void*>(plan.tls.get()), plan.tlsName);
}

}  // namespace

struct Forwarder::Exchange {
  uint64_t id = 0;
  std::shared_ptr<ServedConn> client;
  ForwardPlan plan;
  std::string hostPort;
  std::string poolKey;
  bool headRequest = false;
  // The client's request as it came, while it may still be given back to the handler.
  std::optional<std::string> asSent;
  bool givenBack = false;
  std::optional<Error> failure;  // why the reply was cut off or answered 502
  std::optional<Steady::time_point> replyDeadline;
  bool keepAlive = true;  // the client's wish, until something rules it out

  // Request bytes for the upstream from toUpPos on; and, while it stays small, the whole
  // request as sent, to send again when a reused connection turns out to be closed.
  std::string toUp;
  size_t toUpPos = 0;
  std::string whole;
  bool repeatable = true;
  uint64_t bodyLeft = 0;  // request body bytes still to come from the client
  std::optional<Steady::time_point> bodyDeadline;

  uint64_t upKey = 0;
  bool upReused = false;
  bool repeated = false;
  bool upReadReady = false;
  bool upWriteReady = false;
  bool upEnding = false;  // the upstream's end was reported
  bool clientReadReady = true;
  bool clientWriteReady = true;
  bool inputWaiting = false;  // the client sent more after its request

  std::unique_ptr<ReplyRelay> reply;
  std::string upIn;  // reply bytes the relay has not taken yet
  bool replyStarted = false;
  bool badGatewaySent = false;
  bool replyDone = false;
  std::string toClient;
  size_t toClientPos = 0;
  bool failed = false;  // the client connection broke or must be cut

  size_t upWaiting() const { return toUp.size() - toUpPos; }
  size_t clientWaiting() const { return toClient.size() - toClientPos; }
  bool headSent() const { return badGatewaySent || reply->headSent(); }
};

Forwarder::Forwarder(platform::ReadinessPoller& poller, const ServerOptions& opts,
                     std::function<bool()> serverClosing)
    : poller_(poller), opts_(opts), serverClosing_(std::move(serverClosing)) {}

Forwarder::~Forwarder() = default;

bool Forwarder::forwarding(uint64_t clientId) const { return exchanges_.contains(clientId); }

// ---- the request head ----

Forwarder::HeadOutcome Forwarder::readHead(const std::shared_ptr<ServedConn>& c, std::vector<Finished>& done) {
  Conn& conn = *c->conn;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.maxHeaderBytes, UINT32_MAX)));
  parser.eager(false);
  parser.body_limit(boost::none);  // the body is streamed, never held
  bool readReady = true;
  size_t headBytes = 0;
  // Appends what the client sent without waiting; false when nothing more can be read now.
  std::optional<HeadOutcome> ended;
  auto readMore = [&]() {
    char buf[16 * 1024];
    auto n = conn.readNow(buf, sizeof buf);
    if (!n || (*n && **n == 0)) {
      ended = HeadOutcome::kClosed;
      return false;
    }
    if (!*n) {
      readReady = false;
      return true;
    }
    c->pending.append(buf, **n);
    if (!c->tls && **n < sizeof buf) readReady = false;  // a plain socket was drained
    return true;
  };
  for (;;) {
    if (!c->pending.empty()) {
      error_code ec;
      try {
        headBytes = parser.put(asio::buffer(c->pending), ec);
      } catch (const std::exception&) {
        return HeadOutcome::kToHandler;  // a field too long for Beast: the handler refuses it
      }
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != http::error::need_more) return HeadOutcome::kToHandler;  // refused there, properly
      if (c->pending.size() > opts_.maxHeaderBytes) return HeadOutcome::kToHandler;
    }
    if (!readReady) return HeadOutcome::kNeedMore;
    if (!readMore()) return *ended;
  }

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.remoteAddr = conn.remoteAddress();
  req.tls = c->tls;
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  if (!parseTarget(msg.target(), req)) return HeadOutcome::kToHandler;
  if (req.host.empty()) req.host = req.headers.get("Host");
  if (msg.version() < 11 || !req.headers.has("Host") || !framingError(req.headers).empty() || parser.chunked() ||
      req.headers.has("Expect") || req.headers.has("Upgrade") || req.method == "CONNECT")
    return HeadOutcome::kToHandler;
  uint64_t length = parser.content_length().value_or(0);
  req.contentLength = static_cast<int64_t>(length);

  // A body the selector may read is read whole first, within the head's time limit.
  const bool bodyWhole = opts_.forwardBodyLimit > 0 && length <= opts_.forwardBodyLimit;
  const size_t requestBytes = headBytes + (bodyWhole ? static_cast<size_t>(length) : 0);
  while (c->pending.size() < requestBytes) {
    if (!readReady) return HeadOutcome::kNeedMore;
    if (!readMore()) return *ended;
  }
  std::optional<StringReader> wholeBody;
  if (bodyWhole) {
    wholeBody.emplace(c->pending.substr(headBytes, static_cast<size_t>(length)));
    req.body = &*wholeBody;
  }

  std::optional<ForwardPlan> plan;
  try {
    plan = opts_.forward(req);
  } catch (const std::exception& e) {
    CV_LOG("[http] forward selector for {} {} threw: {}", req.method, req.path, e.what());
    return HeadOutcome::kToHandler;
  }
  if (!plan) return HeadOutcome::kToHandler;
  if (plan->body && !bodyWhole) {
    CV_LOG("{} forward of {} {}: a new body needs the client's read whole first", plan->logTag, req.method, req.path);
    return HeadOutcome::kToHandler;
  }

  auto ex = std::make_unique<Exchange>();
  ex->id = c->id;
  ex->client = c;
  ex->hostPort = plan->host + ":" + std::to_string(plan->port);
  ex->poolKey = poolKeyOf(*plan, ex->hostPort);
  if (bodyWhole && plan->watcher) ex->asSent = c->pending.substr(0, requestBytes);
  ex->headRequest = req.method == "HEAD";
  ex->keepAlive = msg.keep_alive();
  ex->clientReadReady = readReady;

  std::string& head = ex->toUp;
  head.reserve(512 + headBytes);
  head.append(req.method);
  head.push_back(' ');
  head.append(plan->target);
  head.append(" HTTP/1.1\r\n");
  appendField(head, "Host", plan->hostField);
  Headers fields = plan->dropClientFields ? Headers() : proxiedRequestFields(req);
  for (const auto& name : plan->dropFields) fields.remove(name);
  for (const auto& [name, value] : plan->setFields.entries())
    if (!writtenByForwarder(name)) fields.set(name, value);
  for (const auto& [name, value] : fields.entries()) appendField(head, name, value);
  const uint64_t sentLength = plan->body ? plan->body->size() : length;
  if (sentLength > 0 || methodSendsLength(req.method))
    appendField(head, "Content-Length", std::to_string(sentLength));
  head.append("\r\n");
  ex->plan = std::move(*plan);

  c->pending.erase(0, headBytes);
  size_t bodyHere = static_cast<size_t>(std::min<uint64_t>(length, c->pending.size()));
  if (ex->plan.body) head.append(*ex->plan.body);
  else head.append(c->pending, 0, bodyHere);
  c->pending.erase(0, bodyHere);
  ex->bodyLeft = length - bodyHere;
  ex->inputWaiting = !c->pending.empty();
  start(std::move(ex), done);
  return HeadOutcome::kForwarded;
}

// ---- an exchange ----

void Forwarder::start(std::unique_ptr<Exchange> owned, std::vector<Finished>& done) {
  Exchange& ex = *owned;
  exchanges_[ex.id] = std::move(owned);
  if (ex.toUp.size() <= kMaxRepeatBytes) ex.whole = ex.toUp;
  else ex.repeatable = false;
  newReply(ex);
  if (ex.bodyLeft > 0 && opts_.bodyReadTimeout > Duration::zero())
    ex.bodyDeadline = Steady::now() + opts_.bodyReadTimeout;
  if (ex.plan.timeout > Duration::zero()) ex.replyDeadline = Steady::now() + ex.plan.timeout;
  std::string why;
  if (!connectUpstream(ex, false, why)) failBeforeReply(ex, why);
  advance(ex, done);
}

void Forwarder::newReply(Exchange& ex) {
  ex.reply = std::make_unique<ReplyRelay>(ex.headRequest, opts_.maxHeaderBytes);
  if (ex.plan.watcher) ex.reply->watch(ex.plan.watcher.get());
}

void Forwarder::failBeforeReply(Exchange& ex, const std::string& why) {
  CV_LOG("{} forward to {}: {}", ex.plan.logTag, ex.hostPort, why);
  Error failure(why);
  bool handBack = false;
  if (ex.asSent && ex.plan.watcher) {
    try {
      handBack = ex.plan.watcher->onFailedEarly(failure);
    } catch (const std::exception& e) {
      CV_LOG("{} forward watcher threw: {}", ex.plan.logTag, e.what());
    }
  }
  if (handBack) return giveBack(ex);
  ex.failure = std::move(failure);
  replyBadGateway(ex);
}

std::string Forwarder::badGatewayBody(Exchange& ex) {
  if (!ex.plan.watcher || !ex.failure) return {};
  try {
    return ex.plan.watcher->badGatewayBody(*ex.failure);
  } catch (const std::exception& e) {
    CV_LOG("{} forward watcher threw: {}", ex.plan.logTag, e.what());
    return {};
  }
}

void Forwarder::giveBack(Exchange& ex) {
  if (ex.upKey) {
    closeUpstream(ex.upKey);
    ex.upKey = 0;
  }
  ex.client->pending.insert(0, *ex.asSent);
  ex.client->givenBack = ex.plan.watcher;
  ex.toClient.clear();
  ex.toClientPos = 0;
  ex.givenBack = true;
  ex.replyDone = true;
}

bool Forwarder::handshake(Exchange& ex) {
  if (!ex.upKey || (!ex.upReadReady && !ex.upWriteReady)) return false;
  Upstream& u = *upstreams_.at(ex.upKey);
  if (u.connecting || !u.handshaking) return false;
  auto done = u.tls->clientTlsNow(*u.trust, u.tlsName);
  if (!done) {
    upstreamBroke(ex, done.error().message());
    return true;
  }
  if (!*done) {
    // Waits for the socket's next edge: the handshake read and wrote all it could.
    ex.upReadReady = ex.upWriteReady = false;
    return false;
  }
  u.handshaking = false;
  ex.upWriteReady = true;
  ex.upReadReady = false;
  return true;
}

void Forwarder::advance(Exchange& ex, std::vector<Finished>& done) {
  for (;;) {
    bool moved = handshake(ex);
    moved = pullClientBody(ex) || moved;
    moved = pushUpstream(ex) || moved;
    moved = pullUpstream(ex) || moved;
    moved = pushClient(ex) || moved;
    if (ex.failed || (ex.replyDone && ex.clientWaiting() == 0)) return finish(ex, done);
    if (!moved) return;
  }
}

bool Forwarder::pullClientBody(Exchange& ex) {
  if (ex.bodyLeft == 0 || !ex.clientReadReady || ex.failed) return false;
  bool moved = false;
  if (ex.toUpPos > 0) {
    ex.toUp.erase(0, ex.toUpPos);
    ex.toUpPos = 0;
  }
  while (ex.bodyLeft > 0 && ex.upWaiting() < kMaxWaitingBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, ex.bodyLeft));
    size_t old = ex.toUp.size();
    ex.toUp.resize(old + want);
    auto n = ex.client->conn->readNow(ex.toUp.data() + old, want);
    size_t got = n && *n ? **n : 0;
    ex.toUp.resize(old + got);
    if (!n || (*n && got == 0)) {  // failed, or ended before its body did
      ex.failed = true;
      return true;
    }
    if (!*n) {
      ex.clientReadReady = false;
      break;
    }
    ex.bodyLeft -= got;
    moved = true;
    if (ex.repeatable) {
      if (ex.whole.size() + got <= kMaxRepeatBytes) {
        ex.whole.append(ex.toUp, old, got);
      } else {
        ex.repeatable = false;
        ex.whole.clear();
      }
    }
    if (!ex.client->tls && got < want) {
      ex.clientReadReady = false;
      break;
    }
  }
  if (moved && opts_.bodyReadTimeout > Duration::zero())
    ex.bodyDeadline = ex.bodyLeft > 0 ? std::optional(Steady::now() + opts_.bodyReadTimeout) : std::nullopt;
  return moved;
}

bool Forwarder::pushUpstream(Exchange& ex) {
  if (!ex.upKey || !ex.upWriteReady || ex.upWaiting() == 0) return false;
  Upstream& u = *upstreams_.at(ex.upKey);
  if (u.connecting || u.handshaking) return false;
  bool moved = false;
  while (ex.upWaiting() > 0) {
    auto r = sendUp(u.fd, u.tls.get(), std::string_view(ex.toUp).substr(ex.toUpPos));
    if (r.bytes > 0) {
      ex.toUpPos += r.bytes;
      moved = true;
      continue;
    }
    if (r.wouldBlock) {
      ex.upWriteReady = false;
      break;
    }
    upstreamBroke(ex, r.error);
    return true;
  }
  if (ex.upWaiting() == 0) {
    ex.toUp.clear();
    ex.toUpPos = 0;
  }
  return moved;
}

bool Forwarder::pullUpstream(Exchange& ex) {
  if (!ex.upKey || !ex.upReadReady || ex.replyDone || ex.failed) return false;
  if (ex.clientWaiting() >= kMaxWaitingBytes) return false;  // a slow client: wait for it
  Upstream& u = *upstreams_.at(ex.upKey);
  if (u.connecting || u.handshaking) return false;
  if (ex.toClientPos > 0) {
    ex.toClient.erase(0, ex.toClientPos);
    ex.toClientPos = 0;
  }
  bool moved = false;
  while (!ex.replyDone && ex.clientWaiting() < kMaxWaitingBytes) {
    size_t old = ex.upIn.size();
    ex.upIn.resize(old + kReadBytes);
    auto r = receiveUp(u.fd, u.tls.get(), ex.upIn.data() + old, kReadBytes);
    ex.upIn.resize(old + r.bytes);
    if (r.bytes > 0) {
      ex.replyStarted = true;
      moved = true;
      if (!feedReply(ex)) return true;
      if (ex.replyDone) break;
      // A short read drained a plain socket, unless the peer's end is known to be coming:
      // that arrived with the edge already reported and must be read now. TLS may hold
      // decrypted bytes back, so it is read until it would wait.
      if (!u.tls && r.bytes < kReadBytes && !ex.upEnding) {
        ex.upReadReady = false;
        break;
      }
      continue;
    }
    if (r.wouldBlock) {
      ex.upReadReady = false;
      break;
    }
    if (!r.error.empty()) {
      upstreamBroke(ex, r.error);
      return true;
    }
    // The upstream's end: it completes a reply framed by it, and breaks any other.
    if (auto st = ex.reply->end(ex.toClient); !st) {
      upstreamBroke(ex, st.error().message());
      return true;
    }
    ex.replyDone = true;
    closeUpstream(ex.upKey);
    ex.upKey = 0;
    return true;
  }
  return moved;
}

// Passes the reply bytes read so far on to the client's buffer. False when the exchange
// changed course (the upstream broke).
bool Forwarder::feedReply(Exchange& ex) {
  auto keepAlive = [&] {
    if (serverClosing_ && serverClosing_()) ex.keepAlive = false;
    return ex.keepAlive;
  };
  if (auto st = ex.reply->feed(ex.upIn, ex.toClient, keepAlive); !st) {
    upstreamBroke(ex, st.error().message());
    return false;
  }
  if (ex.reply->declined()) {
    if (ex.asSent) {
      giveBack(ex);
    } else {
      ex.failure = Error("reply declined");
      replyBadGateway(ex);
    }
    return false;
  }
  if (ex.reply->done()) {
    ex.replyDone = true;
    // Bytes after the reply, or a request not sent whole: the connection is not reused.
    bool reusable = ex.reply->upstreamKeepAlive() && ex.upIn.empty() && ex.upWaiting() == 0 && ex.bodyLeft == 0;
    releaseUpstream(ex, reusable);
  }
  return true;
}

bool Forwarder::pushClient(Exchange& ex) {
  if (!ex.clientWriteReady || ex.clientWaiting() == 0 || ex.failed) return false;
  auto n = ex.client->conn->writeNow(std::string_view(ex.toClient).substr(ex.toClientPos));
  if (!n) {
    ex.failed = true;
    return true;
  }
  ex.toClientPos += *n;
  if (ex.clientWaiting() > 0) {
    ex.clientWriteReady = false;
  } else {
    ex.toClient.clear();
    ex.toClientPos = 0;
  }
  return *n > 0;
}

void Forwarder::upstreamBroke(Exchange& ex, const std::string& why) {
  bool repeat = ex.upReused && !ex.replyStarted && ex.repeatable && !ex.repeated;
  closeUpstream(ex.upKey);
  ex.upKey = 0;
  std::string failure = why;
  if (repeat) {
    // A kept connection the upstream had closed: the request goes again on a new one.
    ex.repeated = true;
    ex.toUp = ex.whole;
    ex.toUpPos = 0;
    ex.upIn.clear();
    newReply(ex);
    if (connectUpstream(ex, true, failure)) return;
  }
  if (!ex.headSent()) return failBeforeReply(ex, failure);
  CV_LOG("{} forward to {}: {}", ex.plan.logTag, ex.hostPort, failure);
  ex.failure = Error(failure);
  ex.failed = true;  // the client must see a cut-off reply, not a clean but short one
}

void Forwarder::replyBadGateway(Exchange& ex) {
  if (ex.upKey) {
    closeUpstream(ex.upKey);
    ex.upKey = 0;
  }
  // A request body still on its way is not read: the connection ends after the reply.
  if (ex.bodyLeft > 0) ex.keepAlive = false;
  Headers fields;
  std::string body = badGatewayBody(ex);
  if (!body.empty()) fields.set("Content-Type", "application/json");
  fields.set("Content-Length", std::to_string(body.size()));
  if (!ex.keepAlive) fields.set("Connection", "close");
  appendReplyHead(ex.toClient, 502, fields);
  if (!ex.headRequest) ex.toClient.append(body);
  ex.badGatewaySent = true;
  ex.replyDone = true;
}

bool Forwarder::connectUpstream(Exchange& ex, bool fresh, std::string& why) {
  if (!fresh) {
    if (Upstream* u = takeIdle(ex.poolKey)) {
      u->exchange = ex.id;
      ex.upKey = u->key;
      ex.upReused = true;
      ex.upWriteReady = true;
      ex.upReadReady = false;
      ex.upEnding = false;
      return true;
    }
  }
  if (!platform::isIpLiteral(ex.plan.host)) {
    why = "upstream host " + ex.plan.host + " is not an IP address";
    return false;
  }
  auto sock = openUpstreamSocket(ex.plan.host, ex.plan.port);
  if (!sock) {
    why = sock.error().message();
    return false;
  }
  auto u = std::make_unique<Upstream>();
  u->fd = sock->fd;
  u->key = kUpstreamKeyBit | nextUpstreamId_++;
  u->poolKey = ex.poolKey;
  u->exchange = ex.id;
  if (ex.plan.tls) {
    u->tls = Conn::fromSocket(u->fd, ex.hostPort);
    u->trust = ex.plan.tls;
    u->tlsName = ex.plan.tlsName.empty() ? ex.plan.host : ex.plan.tlsName;
    u->handshaking = true;
  }
  auto connected = platform::socketConnect(u->fd, sock->address);
  if (!connected) {
    why = "connect: " + connected.error().message();
    return false;
  }
  u->connecting = !*connected;
  using P = platform::ReadinessPoller;
  if (auto st = poller_.add(u->fd, u->key, P::kReadable | P::kHangup | P::kWritable); !st) {
    why = st.error().message();
    return false;
  }
  ex.upKey = u->key;
  ex.upReused = false;
  ex.upWriteReady = !u->connecting;
  ex.upReadReady = false;
  ex.upEnding = false;
  upstreams_[u->key] = std::move(u);
  return true;
}

Forwarder::Upstream* Forwarder::takeIdle(const std::string& poolKey) {
  auto it = idle_.find(poolKey);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  uint64_t key = it->second.back();
  it->second.pop_back();
  return upstreams_.at(key).get();
}

void Forwarder::releaseUpstream(Exchange& ex, bool reusable) {
  if (!ex.upKey) return;
  uint64_t key = std::exchange(ex.upKey, 0);
  auto& idle = idle_[ex.poolKey];
  if (!reusable || idle.size() >= kMaxIdleUpstreams) return closeUpstream(key);
  upstreams_.at(key)->exchange = 0;
  idle.push_back(key);
}

void Forwarder::closeUpstream(uint64_t key) {
  auto it = upstreams_.find(key);
  if (it == upstreams_.end()) return;
  if (it->second->exchange == 0) {
    auto& idle = idle_[it->second->poolKey];
    idle.erase(std::remove(idle.begin(), idle.end(), key), idle.end());
  }
  upstreams_.erase(it);  // closing the socket ends its registration
}

void Forwarder::finish(Exchange& ex, std::vector<Finished>& done) {
  if (ex.upKey) closeUpstream(ex.upKey);  // cut off halfway: not reusable
  Finished f;
  f.client = ex.client;
  f.keepAlive = !ex.failed && ex.replyDone && ex.keepAlive && ex.bodyLeft == 0;
  f.inputWaiting = ex.inputWaiting || (ex.clientReadReady && ex.bodyLeft == 0);
  f.givenBack = ex.givenBack;
  if (ex.plan.watcher && !ex.givenBack) {
    if (ex.failed && !ex.failure) ex.failure = Error("client connection closed");
    int status = ex.badGatewaySent ? 502 : ex.reply->status();
    try {
      ex.plan.watcher->onEnd(status, ex.failure);
    } catch (const std::exception& e) {
      CV_LOG("{} forward watcher threw: {}", ex.plan.logTag, e.what());
    }
  }
  done.push_back(std::move(f));
  exchanges_.erase(ex.id);
}

// ---- events ----

void Forwarder::onClientEvent(uint64_t clientId, const platform::ReadinessPoller::Event& ev,
                              std::vector<Finished>& done) {
  auto it = exchanges_.find(clientId);
  if (it == exchanges_.end()) return;
  Exchange& ex = *it->second;
  if (ev.hangup) {
    // The client is gone (or stopped sending): nobody waits for the rest of the reply.
    ex.failed = true;
    return finish(ex, done);
  }
  if (ev.readable) {
    ex.clientReadReady = true;
    if (ex.bodyLeft == 0) ex.inputWaiting = true;
  }
  if (ev.writable) ex.clientWriteReady = true;
  advance(ex, done);
}

void Forwarder::onUpstreamEvent(const platform::ReadinessPoller::Event& ev, std::vector<Finished>& done) {
  auto it = upstreams_.find(ev.key);
  if (it == upstreams_.end()) return;
  Upstream& u = *it->second;
  if (u.exchange == 0) {
    // An idle connection that speaks or ends is closing: it is not used again.
    if (ev.readable || ev.hangup) closeUpstream(ev.key);
    return;
  }
  auto ex = exchanges_.find(u.exchange);
  if (ex == exchanges_.end()) return closeUpstream(ev.key);
  Exchange& x = *ex->second;
  if (u.connecting) {
    if (!ev.writable && !ev.hangup) return;
    u.connecting = false;
    if (auto st = platform::socketConnectResult(u.fd); !st) {
      upstreamBroke(x, "connect: " + st.error().message());
      return advance(x, done);
    }
    x.upWriteReady = true;
  }
  if (ev.writable) x.upWriteReady = true;
  if (ev.readable || ev.hangup) x.upReadReady = true;  // a hang-up reads as the end
  if (ev.hangup) x.upEnding = true;
  advance(x, done);
}

std::optional<Steady::time_point> Forwarder::nextDeadline() const {
  std::optional<Steady::time_point> first;
  auto consider = [&](const std::optional<Steady::time_point>& at) {
    if (at && (!first || *at < *first)) first = at;
  };
  for (const auto& [id, ex] : exchanges_) {
    consider(ex->bodyDeadline);
    consider(ex->replyDeadline);
  }
  return first;
}

void Forwarder::expire(Steady::time_point now, std::vector<Finished>& done) {
  std::vector<uint64_t> late;
  for (const auto& [id, ex] : exchanges_)
    if ((ex->bodyDeadline && *ex->bodyDeadline <= now) || (ex->replyDeadline && *ex->replyDeadline <= now))
      late.push_back(id);
  for (uint64_t id : late) {
    Exchange& ex = *exchanges_.at(id);
    if (ex.bodyDeadline && *ex.bodyDeadline <= now) {
      CV_LOG("{} forward to {}: read body: no data for {}", ex.plan.logTag, ex.hostPort,
             goDuration(opts_.bodyReadTimeout));
      ex.failure = Error("client sent no body for " + goDuration(opts_.bodyReadTimeout));
      ex.failed = true;
      finish(ex, done);
      continue;
    }
    std::string why = "no complete reply within " + goDuration(ex.plan.timeout);
    ex.replyDeadline.reset();
    if (ex.headSent()) {
      CV_LOG("{} forward to {}: {}", ex.plan.logTag, ex.hostPort, why);
      ex.failure = Error(why);
      ex.failed = true;
      finish(ex, done);
      continue;
    }
    failBeforeReply(ex, why);
    advance(ex, done);
  }
}

}  // namespace cv::net
