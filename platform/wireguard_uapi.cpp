/*
 * Reads WireGuard's key=value text in a single pass. A public_key line opens a peer, and the peer
 * lines after it belong to that peer until the next one, so the order of lines carries meaning.
 * The status of a reply is read separately.
 */
#include "platform/wireguard_uapi.hpp"

#include <charconv>

#include "base/text.hpp"

namespace cv::platform {
namespace {
template <class T>
T number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits T; "25x" or an overflow gives 0, the same as a
  // missing line.
  return ec == std::errc() && end == s.data() + s.size() ? v : T{};
}
}  // namespace

UapiState parseUapiGet(std::string_view text) {
  UapiState st;
  UapiPeer* peer = nullptr;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = raw;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "public_key") {
      st.peers.emplace_back();
      st.peers.back().publicKeyHex = toLower(value);
      // Adding a peer may move the vector's elements, so the pointer is taken anew after each
      // addition.
      peer = &st.peers.back();
    } else if (key == "listen_port" && !peer) {
      st.listenPort = number<int>(value);
    } else if (!peer) {
      // Device-level lines before the first peer, the private key among them, are dropped and
      // never reach the result.
      continue;
    } else if (key == "endpoint") {
      peer->endpoint = std::string(value);
    } else if (key == "last_handshake_time_sec") {
      peer->lastHandshakeSec = number<int64_t>(value);
    } else if (key == "persistent_keepalive_interval") {
      peer->keepalive = number<int>(value);
    } else if (key == "allowed_ip") {
      peer->allowedIps.emplace_back(value);
    }
  }
  return st;
}

Status parseUapiErrno(std::string_view reply) {
  for (const auto& raw : split(reply, '\n')) {
    std::string_view line = raw;
    if (!startsWith(line, "errno=")) continue;
    // The first errno line decides, and only this exact text is success.
    if (line == "errno=0") return ok();
    return fail(std::string(line));
  }
  return fail("no errno in reply");
}

}  // namespace cv::platform
