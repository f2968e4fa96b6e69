/*
 * Keeps a table of devices in memory behind one mutex, serves it over HTTP and lets the lab read
 * and change it by direct calls. handle() tries the two fixed routes first, then splits a device
 * path and looks the device up. New tunnels raise the device's version and wake the open event
 * streams, which compare versions to decide whether to send. The event carries no tunnels; the
 * client gets them from /config. stop() sets a flag under the same mutex, and the streams end when
 * they next check it.
 */
#include "lab/tray_devices.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/ip.hpp"
#include "lab/lab_http.hpp"
#include "net/sse.hpp"
#include "net/url.hpp"

namespace cv::lab {

namespace {

constexpr auto kEventWake = std::chrono::seconds(1);  // how soon a stream sees its client gone

// "/api/devices/<id>[/<rest>]" split into id and rest; false for other paths.
bool devicePath(const std::string& path, std::string& id, std::string& rest) {
  constexpr std::string_view prefix = "/api/devices/";
  if (!path.starts_with(prefix)) return false;
  std::string tail = path.substr(prefix.size());
  // "/api/devices/tray-1/config" gives id "tray-1" and rest "/config". Without a slash, substr(0,
  // npos) takes the whole tail as the id.
  auto slash = tail.find('/');
  id = tail.substr(0, slash);
  rest = slash == std::string::npos ? "" : tail.substr(slash);
  return !id.empty();
}

// An empty array passes, so "[]" clears a device's tunnels.
bool isTunnelList(const Json& j) {
  if (!j.is_array()) return false;
  for (const auto& t : j)
    if (!t.is_object()) return false;
  return true;
}

}  // namespace

bool LabTrayDevices::handle(net::Request& req, net::ResponseWriter& w) {
  if (req.path == "/api/devices" && req.method == "POST") {
    auto text = readBody(req);
    auto body = text ? parseJson(*text) : Result<Json>(fail("no body"));
    if (!body || !body->is_object()) return replyError(w, 400, "body is not a JSON object"), true;
    std::string id = jsonString(*body, "device_id");
    std::lock_guard lock(mu_);
    // A known id is kept when a tray registers again. An unknown one is not adopted: the caller
    // gets the next "tray-N" and must use the id in the reply.
    if (id.empty() || !devices_.contains(id)) id = "tray-" + std::to_string(nextId_++);
    // Creates the entry for a new id but only renames an existing one, so its tunnels, heartbeats
    // and version survive.
    devices_[id].name = jsonString(*body, "name");
    reply(w, 200, jsonCompact(Json{{"id", id}}));
    return true;
  }
  if (req.path == "/api/tunnels/health" && req.method == "POST") {
    auto text = readBody(req);
    if (!text) return replyError(w, 400, text.error().message()), true;
    std::lock_guard lock(mu_);
    health_.push_back(*text);
    reply(w, 200, "{}");
    return true;
  }
  std::string id, rest;
  if (!devicePath(req.path, id, rest)) return false;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return replyError(w, 404, "unknown device"), true;
    if (rest.empty() && req.method == "PATCH") {
      // The body is read without the lock, so a slow client does not hold up other requests. The
      // entry is then looked up again by id.
      lock.unlock();
      auto text = readBody(req);
      auto body = text ? parseJson(*text) : Result<Json>(fail("no body"));
      if (!body || !body->is_object()) return replyError(w, 400, "body is not a JSON object"), true;
      lock.lock();
      devices_[id].name = jsonString(*body, "name");
      reply(w, 200, "{}");
      return true;
    }
    if (rest == "/config" && req.method == "GET") {
      // tunnelsJson is already JSON text, so it is spliced in as it is; a new device yields
      // {"tunnels":[]}.
      reply(w, 200, "{\"tunnels\":" + it->second.tunnelsJson + "}");
      return true;
    }
    if (rest == "/heartbeat" && req.method == "PATCH") {
      ++it->second.heartbeats;
      reply(w, 200, "{}");
      return true;
    }
  }
  if (rest == "/events" && req.method == "GET") {
    // Called after the block above has released mu_, because events() locks it itself and
    // std::mutex is not recursive.
    events(req, w, id);
    return true;
  }
  return false;
}

void LabTrayDevices::events(net::Request& req, net::ResponseWriter& w, const std::string& id) {
  net::SseWriter sse(w);
  if (!sse.start()) return;
  std::unique_lock lock(mu_);
  // Starts from the current version, so the stream reports only changes made after this point.
  uint64_t seen = devices_[id].version;
  while (!stopped_ && !req.ctx.done()) {
    // A wake may come from another device's change or from the timeout, so the version decides
    // whether there is something to send.
    changed_.wait_for(lock, kEventWake);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.version == seen) continue;
    seen = it->second.version;
    // Sending happens outside the lock so that a stalled client cannot block the table. A change
    // made meanwhile may miss its wake-up, but the version still differs after the next timed
    // wake. Several changes can merge into one event.
    lock.unlock();
    if (!sse.send(net::SseEvent{.event = "config-changed", .data = "{}"})) return;
    lock.lock();
  }
}

void LabTrayDevices::signIn(net::Request& req, net::ResponseWriter& w, const std::string& token) {
  auto callback = net::Url::parse(req.query("agent_callback"));
  auto host = callback ? Ipv4::parse(callback->host) : Result<Ipv4>(fail("no callback"));
  const bool loopback = callback && callback->scheme == "http" && host && (host->value >> 24) == 127;
  if (!loopback) return replyError(w, 400, "agent_callback must be a plain-http loopback address");
  std::string target = callback->toString();
  // A callback with the query "a=1" gets "&token=..." appended; one without a query gets
  // "?token=...".
  target += (callback->rawQuery.empty() ? "?" : "&") + net::encodeQuery({{"token", token}});
  w.headers().set("Location", target);
  w.writeHeader(302);
}

bool LabTrayDevices::setTunnels(const std::string& deviceId, const std::string& tunnelsJson) {
  auto parsed = parseJson(tunnelsJson);
  if (!parsed || !isTunnelList(*parsed)) return false;
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return false;
  it->second.tunnelsJson = jsonCompact(*parsed);
  ++it->second.version;
  changed_.notify_all();
  return true;
}

std::vector<std::string> LabTrayDevices::deviceIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, d] : devices_) ids.push_back(id);
  return ids;
}

std::string LabTrayDevices::nameOf(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  // find() and not operator[], which would add an entry for an unknown id and does not compile on
  // a const map.
  auto it = devices_.find(deviceId);
  return it == devices_.end() ? "" : it->second.name;
}

int LabTrayDevices::heartbeats(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(deviceId);
  return it == devices_.end() ? 0 : it->second.heartbeats;
}

std::vector<std::string> LabTrayDevices::healthReports() const {
  std::lock_guard lock(mu_);
  return health_;
}

void LabTrayDevices::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace cv::lab
