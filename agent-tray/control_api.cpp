/*
 * Turns each control server operation into one HTTP exchange and its outcome into a Result or
 * Status. The calls share a path: callUrl checks the control URL, request attaches the token, and
 * call sends it with a time limit through a client made for that one exchange. The event stream
 * uses its own client without a limit and stays in its read loop until the stream fails or ends.
 * No state is kept between calls, and the configuration is only read, so storing a returned device
 * id is up to the caller.
 */
#include "agent-tray/control_api.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/sse.hpp"
#include "net/url.hpp"

namespace cv::tray {

namespace {

// Caps the reply text in the heartbeat log line and in the event stream error; the other status
// errors carry the body as fetched.
constexpr size_t kErrorBodyLimit = 512;
constexpr size_t kMaxEventLine = 1 << 20;

// The token only ever travels over https, or plain http to this machine.
Result<std::string> callUrl(const AppConfig& cfg, std::string_view path) {
  if (normalizeServerUrl(cfg.controlUrl).empty())
    return fail("control URL " + goQuote(net::redactUrlText(cfg.controlUrl)) +
                " refused: https is required for a remote server");
  return net::joinUrl(cfg.controlUrl, path);
}

// Puts the token on whatever URL it is given, so the URL has to come from callUrl.
net::ClientRequest request(std::string method, std::string url, const AppConfig& cfg) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.set("Authorization", "Bearer " + cfg.token);
  return req;
}

void setJsonBody(net::ClientRequest& req, const Json& body) {
  req.headers.set("Content-Type", "application/json");
  req.body = jsonCompact(body);
}

Result<net::Client::Full> call(const Context& ctx, net::ClientRequest req, const ControlApiOptions& opts) {
  net::ClientOptions options;
  options.timeout = opts.callTimeout;
  // The client lives for one call, so an idle connection kept by it could not be reused.
  options.maxIdlePerHost = 0;
  net::Client client(options);
  return client.fetch(ctx, std::move(req), 4u << 20);
}

// The id is encoded as a single path segment, so a "/" in it cannot change the route. `rest` is
// appended as it is and must bring its own slash: "d1" with "/config" gives
// "/api/devices/d1/config".
std::string devicePath(const std::string& id, std::string_view rest = {}) {
  return "/api/devices/" + net::encodePathSegment(id) + std::string(rest);
}

std::string head(const std::string& body) { return body.substr(0, kErrorBodyLimit); }

// At most `limit` bytes of a reply body; a longer body is cut, not an error.
std::string readHead(net::Reader& body, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  // One read may return less than asked for, so it repeats until the limit, the end or an error. A
  // read error just ends the text, since the result only serves an error message and a partial
  // body is still useful there.
  while (got < limit) {
    auto n = body.read(out.data() + got, limit - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

const Error& errAuthExpired() {
  // One shared object, built on first use, is returned for 401 so that callers can recognise it
  // with Error::is instead of comparing text.
  static const Error e = Error::sentinel("auth expired");
  return e;
}

Result<std::string> registerDevice(const Context& ctx, const AppConfig& cfg, const ControlApiOptions& opts) {
  auto url = callUrl(cfg, "/api/devices");
  if (!url) return fail(url.error());
  auto req = request("POST", *url, cfg);
  // The names cross over here: the server's "device_id" is cfg.deviceDbId, empty before the first
  // registration, while cfg.deviceId is the readable name.
  setJsonBody(req, {{"device_id", cfg.deviceDbId}, {"name", cfg.deviceId}, {"platform", opts.platform},
                    {"reported_name", opts.hostName}});
  auto res = call(ctx, std::move(req), opts);
  if (!res) return fail(res.error());
  // Has to come before the general status check, which would turn an expired token into an
  // ordinary text error.
  if (res->status == 401) return fail(errAuthExpired());
  if (res->status != 200) return fail(fmt::format("control plane returned {}: {}", res->status, res->body));
  auto j = parseJson(res->body);
  if (!j) return failWrap("parse response", j.error());
  if (!j->is_object()) return fail("parse response: not a JSON object");
  return jsonString(*j, "id");
}

Status renameDevice(const Context& ctx, const AppConfig& cfg, const std::string& name, const ControlApiOptions& opts) {
  // Without a server id there is no device to address, so this succeeds without any traffic.
  if (cfg.deviceDbId.empty()) return ok();
  auto url = callUrl(cfg, devicePath(cfg.deviceDbId));
  if (!url) return fail(url.error());
  auto req = request("PATCH", *url, cfg);
  setJsonBody(req, {{"name", name}});
  auto res = call(ctx, std::move(req), opts);
  if (!res) return fail(res.error());
  if (res->status == 401) return fail(errAuthExpired());
  if (res->status != 200) return fail(fmt::format("rename returned {}: {}", res->status, res->body));
  return ok();
}

Result<DeviceConfig> fetchDeviceConfig(const Context& ctx, const AppConfig& cfg, const std::string& id,
                                       const ControlApiOptions& opts) {
  auto url = callUrl(cfg, devicePath(id, "/config"));
  if (!url) return fail(url.error());
  auto res = call(ctx, request("GET", *url, cfg), opts);
  if (!res) return fail(res.error());
  if (res->status == 401) return fail(errAuthExpired());
  if (res->status != 200) return fail(fmt::format("config fetch returned {}: {}", res->status, res->body));
  auto config = deviceConfigFromJson(res->body);
  if (!config) return failWrap("parse config", config.error());
  return config;
}

// Fails only for a refused URL or a 401. A transport error is logged and, like any other status
// such as 500, returns ok, so a missed beat does not look like a lost sign-in.
Status sendHeartbeat(const Context& ctx, const AppConfig& cfg, const std::string& id, const ControlApiOptions& opts) {
  auto url = callUrl(cfg, devicePath(id, "/heartbeat"));
  if (!url) return fail(url.error());
  auto res = call(ctx, request("PATCH", *url, cfg), opts);
  if (!res) {
    CV_LOG("[register] heartbeat error: {}", res.error());
    return ok();
  }
  if (res->status == 401) {
    CV_LOG("[register] heartbeat 401 from {} (device {}): {}", cfg.controlUrl, id, head(res->body));
    return fail(errAuthExpired());
  }
  return ok();
}

Status streamConfigEvents(const Context& ctx, const AppConfig& cfg, const std::string& id,
                          const std::function<void()>& onEvent) {
  auto url = callUrl(cfg, devicePath(id, "/events"));
  if (!url) return fail(url.error());
  auto req = request("GET", *url, cfg);
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Cache-Control", "no-cache");
  net::ClientOptions options;  // no time limit: the stream stays open
  options.maxIdlePerHost = 0;
  net::Client client(options);
  auto res = client.send(ctx, std::move(req));
  if (!res) return fail(res.error());
  // A reference into what `res` holds, so `res` must outlive the event reader below, which reads
  // from its body.
  auto& reply = **res;
  if (reply.status == 401) return fail(errAuthExpired());
  if (reply.status != 200) {
    return fail(fmt::format("events endpoint returned {}: {}", reply.status, readHead(reply.body(), kErrorBodyLimit)));
  }
  CV_LOG("[register] SSE stream open — will push new tunnels instantly");
  net::SseReader events(reply.body(), kMaxEventLine);
  // Three outcomes per turn: a reader error, an empty value at the end of the stream, or an event.
  // onEvent runs on this thread, so the next event is not read until it returns.
  for (;;) {
    auto ev = events.next();
    if (!ev) return fail(ev.error());
    if (!*ev) return fail("stream ended");
    if ((*ev)->event == "config-changed") onEvent();
  }
}

Status reportTunnelHealth(const Context& ctx, const AppConfig& cfg, const std::vector<TunnelHealth>& tunnels,
                          const ControlApiOptions& opts) {
  auto url = callUrl(cfg, "/api/tunnels/health");
  if (!url) return fail(url.error());
  // Starts as an explicit array so that no tunnels is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& t : tunnels) list.push_back({{"id", t.id}, {"local_up", t.localUp}});
  auto req = request("POST", *url, cfg);
  setJsonBody(req, {{"tunnels", list}});
  auto res = call(ctx, std::move(req), opts);
  if (!res) return fail(res.error());
  return ok();
}

}  // namespace cv::tray
