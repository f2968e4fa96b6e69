/*
 * Serves the settings page on a loopback port chosen by the system and turns its requests into
 * callbacks. Listening comes first, because the guard and the page both need the port; the route
 * is filled in before serve() starts. A change is answered, handed to its callback and then
 * cancels `finish`. A closer task waits for that cancel or for the time limit and shuts the server
 * down, which ends serve().
 */
#include "agent-tray/settings_server.hpp"

#include <nlohmann/json.hpp>

#include "agent-tray/page_guard.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "net/router.hpp"

namespace cv::tray {

Result<SettingsEdit> settingsEditFromJson(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a JSON object");
  // A missing or null name passes, while a number or an object fails the whole edit.
  const Json* name = findKey(*j, "DeviceID");
  if (name && !name->is_string() && !name->is_null()) return fail("\"DeviceID\" is not text");
  return SettingsEdit{jsonString(*j, "DeviceID"), jsonBool(*j, "MeshEnabled"), jsonBool(*j, "AutoStart")};
}

namespace {

void replyOk(net::ResponseWriter& w) {
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write("{\"ok\":true}");
  (void)w.flush();
}

// The handlers keep references to `guard` and `callbacks`, so both must outlive the server; `html`
// and `finish` are copied.
net::Handler settingsRoutes(const PageGuard& guard, const std::string& html, const SettingsCallbacks& callbacks,
                            const Context& finish) {
  net::Router r;
  r.handle("/", [&guard, html](net::Request& req, net::ResponseWriter& w) {
    if (guard.admit(req, w)) replyHtml(w, 200, html);
  });
  r.handle("/save", [&guard, &callbacks, finish](net::Request& req, net::ResponseWriter& w) {
    if (!guard.admitChange(req, w)) return;
    auto body = net::readAll(*req.body, 64 * 1024);
    auto edit = body ? settingsEditFromJson(*body) : fail(body.error());
    if (!edit) return replyText(w, 400, "bad request");
    // The reply goes out first, so the browser does not wait for the callback's work.
    replyOk(w);
    if (callbacks.onSave) callbacks.onSave(*edit);
    finish.cancel();
  });
  r.handle("/signout", [&guard, &callbacks, finish](net::Request& req, net::ResponseWriter& w) {
    if (!guard.admitChange(req, w)) return;
    replyOk(w);
    if (callbacks.onSignOut) callbacks.onSignOut();
    finish.cancel();
  });
  return r.handler();
}

}  // namespace

void runSettingsServer(const Context& ctx, const SettingsSnapshot& snapshot, const SettingsCallbacks& callbacks,
                       const SettingsServerOptions& opts, Clock& clock) {
  auto route = std::make_shared<net::Handler>();
  auto server = net::Server::listen("127.0.0.1", 0, {}, [route](net::Request& req, net::ResponseWriter& w) { (*route)(req, w); });
  if (!server) {
    CV_LOG("[settings] listen failed: {}", server.error());
    return;
  }
  const int port = (*server)->port();
  PageGuard guard(port);
  Context finish = ctx.child();
  *route = settingsRoutes(guard, buildSettingsHtml(snapshot, port, guard.secret()), callbacks, finish);
  const std::string pageUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (callbacks.onAddress) callbacks.onAddress(pageUrl);
  CV_LOG("[settings] opening browser to {}", pageUrl);
  if (callbacks.openBrowser) (void)callbacks.openBrowser(pageUrl);
  Task closer = Task::start(ctx, [&](const Context& t) {
    // True means the full limit passed; false means `finish` ended early, through a change or
    // through its parent `ctx`. The short delay then sleeps on `t`, since a sleep on the cancelled
    // `finish` would end at once.
    if (sleepFor(finish, opts.hardTimeout, clock)) {
      CV_LOG("[settings] hard 10-min timeout reached, shutting down server");
    } else {
      (void)sleepFor(t, opts.finishDelay, clock);
    }
    (void)(*server)->shutdown(opts.shutdownGrace);
  }, "[settings]");
  if (auto st = (*server)->serve(); !st && !st.error().is(net::errServerClosed()))
    CV_LOG("[settings] serve: {}", st.error());
  // If serve() ended by itself, the closer is still asleep on `finish`; this wakes it.
  finish.cancel();
}

}  // namespace cv::tray
