/*
 * Runs the browser sign-in: it sends the browser to the control server and turns the token that
 * comes back into a new configuration. "/go" and "/set-server" both lead to signInUrl(), whose
 * callback address returns to "/auth/callback" with state_. The first accepted token goes to
 * onSignedIn and cancels `done`. That wakes the closer task, which shuts the server down and so
 * ends serve().
 */
#include "agent-tray/setup_server.hpp"

#include <atomic>

#include "agent-tray/page_guard.hpp"
#include "agent-tray/pages.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "net/router.hpp"
#include "net/url.hpp"

namespace cv::tray {

namespace {

// A value of an application/x-www-form-urlencoded body.
std::string formValue(const std::string& body, std::string_view name) {
  // The first matching name wins: "server=a&server=b" gives "a". Names are compared after
  // decoding, and a missing name and a name without "=" both give an empty text.
  for (const auto& pair : split(body, '&')) {
    auto eq = pair.find('=');
    if (net::urlDecode(pair.substr(0, eq)) == name) return eq == std::string::npos ? "" : net::urlDecode(pair.substr(eq + 1));
  }
  return {};
}

class SetupServer {
 public:
  SetupServer(ControlUrlSource& controlUrl, const SetupCallbacks& callbacks, const SetupServerOptions& opts, int port)
      : controlUrl_(controlUrl), callbacks_(callbacks), opts_(opts), guard_(port), state_(newPageSecret()),
        port_(port) {}

  std::string pageUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::string signInUrl() const {
    std::string callback = "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback?state=" + state_;
    // The callback address has a query of its own, so it is encoded as one single value of
    // agent_callback.
    return controlUrl_.get() + "/auth/device?" + net::encodeQuery({{"agent_callback", callback}});
  }

  net::Handler handler(const Context& done) {
    net::Router r;
    r.handle("/", [this](net::Request& req, net::ResponseWriter& w) {
      if (!guard_.admit(req, w)) return;
      // Answers 404 for any other path that the router hands to "/".
      if (req.path != "/") return replyText(w, 404, "404 page not found");
      replyHtml(w, 200, buildSignInHtml(controlUrl_.get(), guard_.secret()));
    });
    r.handle("/go", [this](net::Request& req, net::ResponseWriter& w) {
      if (guard_.admit(req, w)) redirect(w, signInUrl());
    });
    r.handle("/set-server", [this](net::Request& req, net::ResponseWriter& w) { setServer(req, w); });
    r.handle("/auth/callback", [this, done](net::Request& req, net::ResponseWriter& w) { callback(req, w, done); });
    return r.handler();
  }

  bool signedIn() const { return signedIn_.load(); }

 private:
  void setServer(net::Request& req, net::ResponseWriter& w) {
    // The body is read before the guard's check because the secret is one of its form fields. The
    // limit is 65536 bytes.
    auto body = net::readAll(*req.body, 64 * 1024);
    if (!body) return replyText(w, 400, "bad request");
    if (!guard_.admitChange(req, w, formValue(*body, "secret"))) return;
    std::string typed = formValue(*body, "server");
    // An empty field keeps the current control server and goes straight to its sign-in.
    if (typed.empty()) return redirect(w, signInUrl());
    std::string url = normalizeServerUrl(typed);
    if (url.empty()) {
      return replyHtml(w, 200,
                       buildErrorHtml(std::string("That server address doesn't look valid — use e.g. ") + kExampleServer));
    }
    // Must come before signInUrl(), which reads the address from controlUrl_.
    controlUrl_.set(url);
    CV_LOG("[setup] control server set to {}", url);
    redirect(w, signInUrl());
  }

  void callback(net::Request& req, net::ResponseWriter& w, const Context& done) {
    if (!guard_.admit(req, w)) return;
    // Checked before the error and token values are read, so a callback with a foreign state
    // cannot even choose the text of the error page.
    if (req.query("state") != state_) {
      CV_LOG("[setup] refused a sign-in callback without this page's state");
      return replyHtml(w, 403, buildErrorHtml("This sign-in did not start on this device. Start it again from the tray."));
    }
    if (auto error = req.query("error"); !error.empty()) return replyHtml(w, 200, buildErrorHtml(error));
    std::string token = req.query("token");
    if (token.empty()) return replyHtml(w, 200, buildErrorHtml("No token received"));
    replyHtml(w, 200, buildConnectedHtml());
    // exchange() returns the old value: the first callback with a token gets false and goes on,
    // while a repeated one, such as a reloaded page, gets true and ends with the "connected" page
    // only. This also holds when two arrive at once.
    if (signedIn_.exchange(true)) return;
    AppConfig cfg;
    cfg.token = token;
    cfg.controlUrl = controlUrl_.get();
    // Derived from the address set just above, so the order of these two lines matters.
    cfg.relayAddr = defaultRelayAddr(cfg.controlUrl);
    cfg.deviceId = opts_.hostName;
    cfg.autoStart = true;
    cfg.meshEnabled = true;
    applyDefaults(cfg, opts_.hostName);
    if (callbacks_.onSignedIn) callbacks_.onSignedIn(cfg);
    // Comes after onSignedIn, so the shutdown does not begin before the configuration is handed
    // over.
    done.cancel();
  }

  ControlUrlSource& controlUrl_;
  const SetupCallbacks& callbacks_;
  const SetupServerOptions& opts_;
  PageGuard guard_;
  // Kept apart from the guard's secret because this value leaves the machine inside the sign-in
  // address.
  std::string state_;
  int port_;
  // Set by a request handler and read by the closer task, hence atomic.
  std::atomic<bool> signedIn_{false};
};

}  // namespace

void runSetupServer(const Context& ctx, ControlUrlSource& controlUrl, const SetupCallbacks& callbacks,
                    const SetupServerOptions& opts, Clock& clock) {
  // The handler needs the port, which is known once the server listens; it serves nothing
  // before serve() below.
  auto route = std::make_shared<net::Handler>();
  auto server = net::Server::listen("127.0.0.1", 0, {}, [route](net::Request& req, net::ResponseWriter& w) { (*route)(req, w); });
  if (!server) {
    CV_LOG("[setup] listen failed: {}", server.error());
    return;
  }
  // A child of `ctx`, so the closer wakes both on a completed sign-in and when the caller ends
  // `ctx`.
  Context done = ctx.child();
  SetupServer setup(controlUrl, callbacks, opts, (*server)->port());
  *route = setup.handler(done);
  CV_LOG("[setup] opening browser to {} (server: {})", setup.pageUrl(), controlUrl.get());
  if (callbacks.onAddress) callbacks.onAddress(setup.pageUrl());
  if (callbacks.openBrowser) (void)callbacks.openBrowser(setup.pageUrl());
  Task closer = Task::start(ctx, [&](const Context& t) {
    done.wait();
    // Only a completed sign-in gets the delay, which leaves the server up a little longer for the
    // browser; when `ctx` ended without one, shutdown starts at once.
    if (setup.signedIn()) (void)sleepFor(t, opts.shutdownDelay, clock);
    (void)(*server)->shutdown(opts.shutdownGrace);
  }, "[setup]");
  if (auto st = (*server)->serve(); !st && !st.error().is(net::errServerClosed()))
    CV_LOG("[setup] serve: {}", st.error());
  // Wakes the closer if serve() returned for a reason other than its shutdown.
  done.cancel();
}

}  // namespace cv::tray
