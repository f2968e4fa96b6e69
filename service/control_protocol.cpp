/*
 * Turns a connection's bytes into request lines, a line into a ClientMsg, and a ServerMsg into
 * reply text. RequestLines buffers what has arrived: after each append, next() is called until it
 * stops giving lines, and last() picks up the rest when the stream ends.
 */
#include "service/control_protocol.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::service {

namespace {
std::string withoutCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
}  // namespace

RequestLines::Next RequestLines::next(std::string& line) {
  size_t nl = buf_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    // Exactly 65535 bytes without a line feed may still become a valid line, so only one byte more
    // is too long. The buffer is kept, so further calls report TooLong again.
    return buf_.size() > kMaxRequestLine ? Next::TooLong : Next::NeedMore;
  }
  if (nl > kMaxRequestLine) return Next::TooLong;
  line = withoutCarriageReturn(buf_.substr(0, nl));
  buf_.erase(0, nl + 1);
  // The bytes after the removed line have not been searched and may already hold another line.
  scanned_ = 0;
  return Next::Line;
}

// Call this once next() has answered NeedMore; otherwise the text returned could hold several
// lines.
std::optional<std::string> RequestLines::last() {
  if (buf_.empty() || buf_.size() > kMaxRequestLine) return std::nullopt;
  std::string line = withoutCarriageReturn(std::move(buf_));
  // A moved-from string has unspecified contents, so it is cleared explicitly.
  buf_.clear();
  scanned_ = 0;
  return line;
}

Result<ClientMsg> parseClientMsg(std::string_view line) {
  auto parsed = parseJson(line);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  ClientMsg msg;
  if (j.is_null()) return msg;
  if (!j.is_object()) return fail("request is not a JSON object");
  struct Field {
    const char* key;
    std::string* into;
  };
  for (const Field& f : {Field{"cmd", &msg.cmd}, Field{"token", &msg.token}, Field{"device_id", &msg.deviceId},
                         Field{"public_ip", &msg.publicIp}, Field{"control_url", &msg.controlUrl},
                         Field{"gateway_pub_key", &msg.gatewayPubKey}, Field{"gateway_mesh_ip", &msg.gatewayMeshIp}}) {
    const Json* v = findKey(j, f.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return fail(std::string("member ") + f.key + " is not a string");
    *f.into = v->get<std::string>();
  }
  return msg;
}

std::string encodeServerMsg(const ServerMsg& msg) {
  // The ordered type keeps members as inserted, so the order of these statements is the order on
  // the wire. Only "ok" is written unconditionally.
  OrderedJson j = OrderedJson::object();
  j["ok"] = msg.ok;
  if (!msg.meshIp.empty()) j["mesh_ip"] = msg.meshIp;
  if (msg.listenPort != 0) j["listen_port"] = msg.listenPort;
  if (!msg.error.empty()) j["error"] = msg.error;
  if (msg.meshRunning) j["mesh_running"] = true;
  if (!msg.meshStatus.empty()) j["mesh_status"] = msg.meshStatus;
  if (!msg.meshStatusReason.empty()) j["mesh_status_reason"] = msg.meshStatusReason;
  return jsonCompact(j);
}

}  // namespace cv::service
