#pragma once
// The HTTP/1.1 server: handlers are plain blocking functions. A connection holds a pooled
// thread while a request is in progress; between requests it waits without one. Serves
// TCP (optionally TLS) listeners and any ByteStream.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "net/attachments.hpp"
#include "net/http.hpp"

namespace cv::net {

struct Request {
  std::string method;
  std::string target;    // as on the request line
  std::string path;      // decoded path
  std::string rawPath;   // path as sent
  std::string rawQuery;  // without '?'
  std::string host;
  Headers headers;
  int64_t contentLength = -1;  // -1 when unknown (chunked); 0 when the request has no body
  std::string remoteAddr;      // "ip:port"
  bool tls = false;
  // Ends when the client goes away, the request is done, or the server shuts down.
  Context ctx;
  Reader* body = nullptr;  // never null while a handler runs
  std::string query(std::string_view name) const;  // first decoded value or ""

  // What wrappers attach for the handlers behind them, one value per type.
  template <class T>
  void attach(T value) {
    attachments_.attach(std::move(value));
  }
  template <class T>
  const T* attachment() const {  // null when nothing of type T was attached
    return attachments_.get<T>();
  }

 private:
  Attachments attachments_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // Sends the status line and headers once; later calls are ignored. Without a
  // Content-Length header the body is sent chunked.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (sending status 200 first if no status was sent).
  virtual Status write(std::string_view data) = 0;
  // Pushes buffered bytes to the client now (streamed replies).
  virtual Status flush() = 0;
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;
  // Gives up on the reply: the connection is cut once the handler returns, without the end
  // of the body (a client sees a cut-off reply), by a TCP reset when `reset`.
  virtual void abort(bool reset = false) {}
  // Hands the connection over to the handler (a WebSocket, a tunnel): sends the status
  // (101 unless writeHeader chose another) and the headers at once, without a body, and
  // returns the connection with every byte the client sent after the request. The server
  // neither reads nor writes it again and closes it once the handler returns, so the
  // stream must not be used after that. Fails once a reply was sent, while the request
  // body is unread, and where the server does not allow it.
  virtual Result<std::unique_ptr<InterruptibleStream>> takeOver() {
    return fail("http: this connection cannot be taken over");
  }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// TLS identity of a server: PEM certificate (chain) and PEM private key.
struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

class TlsTrust;

// Follows one forward on the event loop. Every call runs on the loop: none may block.
class ForwardWatcher {
 public:
  virtual ~ForwardWatcher() = default;
  // The upstream's reply head. False drops the reply (and its connection) and gives the
  // request back (see giveBack). An accepted head is held back until the body's first
  // bytes (or the reply's end), so a failure before them still counts as early.
  virtual bool onReplyHead(int status, const Headers& fields) { return true; }
  // Body bytes of the reply as they go out, without any chunk framing.
  virtual void onReplyBody(std::string_view bytes) {}
  // The upstream failed before any of its reply reached the client. True gives the
  // request back; false answers 502.
  virtual bool onFailedEarly(const Error& why) { return false; }
  // The JSON body of a 502 answered for this forward because of `why`; "" for none.
  virtual std::string badGatewayBody(const Error& why) { return ""; }
  // The forward ended: the reply went out whole (`failure` empty), or it was cut off or
  // answered 502 because of `failure`. Not called for a request given back.
  virtual void onEnd(int status, const std::optional<Error>& failure) {}
  // A request given back goes to the handler as if never forwarded (its body included);
  // this marks the Request the handler gets, e.g. with what the forward learned.
  virtual void giveBack(Request& req) {}
};

// A request the server passes to an upstream itself, on its event loop, with no handler
// thread: the fast path of a reverse proxy. The upstream speaks HTTP/1.1 (plain, or TLS
// when `tls` is set) at an IP address; its connections are kept for reuse.
struct ForwardPlan {
  std::string host;  // an IP address, so no lookup ever blocks the loop
  int port = 0;
  std::string target;     // what the request line names upstream: path and query
  std::string hostField;  // the Host field sent upstream
  // Request fields not passed on, on top of those of the hop (proxiedRequestFields).
  std::vector<std::string> dropFields;
  // Fields set on the upstream request, in place of the client's of the same name. Host,
  // Content-Length and Transfer-Encoding are not taken: the forwarder writes Host (hostField)
  // and frames the body itself.
  Headers setFields;
  // None of the client's fields go upstream: only setFields, Host and Content-Length.
  bool dropClientFields = false;
  // The request body sent in place of the client's, which must have been read whole
  // (ServerOptions::forwardBodyLimit); nullopt: the client's, as it comes.
  std::optional<std::string> body;
  // TLS towards the upstream, checked against `tlsName` (its SNI when a host name); the
  // trust's pin, when it has one, decides alone. Null: plain HTTP.
  std::shared_ptr<TlsTrust> tls;
  std::string tlsName;
  // From the request's start upstream to the reply's end; zero: no limit. Passing it
  // before the reply starts is a failure before the reply (ForwardWatcher::onFailedEarly).
  Duration timeout = Duration::zero();
  std::shared_ptr<ForwardWatcher> watcher;  // null: none
  std::string logTag = "[http]";
};
// Decides from a request's head whether the server forwards it by a plan (its body too when
// read whole first: ServerOptions::forwardBodyLimit, then Request::body reads it). It runs
// on the server's event loop and must not block; nullopt leaves the request to the handler.
// Requests with a chunked body, an Expect or an Upgrade field are never offered, and one
// pipelined behind a request the handler serves goes to the handler too: the handler must
// be able to serve every request, forwardable ones included.
using ForwardSelector = std::function<std::optional<ForwardPlan>(const Request& head)>;

// The fields a proxy sends upstream for `req`: its own without those of the hop, Host and
// Content-Length (the proxy sets them), and with the client's address added to
// X-Forwarded-For.
Headers proxiedRequestFields(const Request& req);

// Limits every server has unless it sets its own, so that no client holds a connection (and
// its thread) for ever by sending nothing.
inline constexpr Duration kDefaultReadHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(120);
inline constexpr Duration kDefaultBodyReadTimeout = std::chrono::seconds(60);
inline constexpr size_t kDefaultMaxConnections = 512;
inline constexpr Duration kDefaultKeepAliveLinger = std::chrono::milliseconds(2);

struct ServerOptions {
  // A zero duration means no limit.
  Duration readHeaderTimeout = kDefaultReadHeaderTimeout;  // from a request's first byte to its last header
  Duration idleTimeout = kDefaultIdleTimeout;              // waiting for the next request on a connection
  Duration bodyReadTimeout = kDefaultBodyReadTimeout;      // a request body that sends nothing for this long is cut
  // Open connections at most. At the cap a new connection ends the longest-idle one (one
  // waiting for a request); when every connection is busy, the new one is closed at once.
  size_t maxConnections = kDefaultMaxConnections;
  // How long a thread waits for a connection's next request before handing the connection
  // to the server's watcher, which holds idle connections without a thread each. A client
  // that came back quickly before is waited for up to twice its last pause (at most 25 ms).
  // Zero: every connection parks as soon as no request is waiting.
  Duration keepAliveLinger = kDefaultKeepAliveLinger;
  std::optional<TlsIdentity> tls;  // TLS 1.2 or later when set
  size_t maxHeaderBytes = 1 << 20;
  // Requests the server forwards itself (see ForwardPlan). With one set, a connection parks
  // as soon as no request is buffered, so the event loop reads every request head.
  ForwardSelector forward;
  // A request whose declared body is at most this long is read whole on the event loop
  // before `forward` is asked, so the selector can decide by the body; 0: heads only.
  size_t forwardBodyLimit = 0;
};

// serve() returns this after shutdown() or close().
const Error& errServerClosed();  // "http: Server closed"

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens at once (so the port is known before serving).
  static Result<std::unique_ptr<Server>> listen(const std::string& host, int port, ServerOptions opts,
                                                Handler handler);
  virtual int port() const = 0;
  // Accepts connections until shutdown; blocks.
  virtual Status serve() = 0;
  // Stops accepting, lets open requests finish for up to `grace`, then cuts the rest.
  virtual Status shutdown(Duration grace) = 0;
  virtual void close() = 0;
};

// Serves HTTP/1.1 requests arriving on one stream until it ends or `ctx` ends.
void serveStream(ByteStream& stream, const Handler& handler, const Context& ctx,
                 const ServerOptions& opts = {});

}  // namespace cv::net
