/*
 * Turns the relay port choice into a small JSON file and back. Loading runs in two steps, a
 * bounded read and then a strict decode, and a failure in either one ends in the default choice,
 * so callers always get a usable value. Saving goes the other way and hands its errors back
 * instead. Nothing is kept between calls.
 */
#include "service/mesh/relay_port_state.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

namespace cv::mesh {
namespace {

// Up to `limit` + 1 bytes, so that a longer file shows as one.
Result<std::string> readBounded(const std::string& path, size_t limit) {
  auto file = platform::openForReading(path);
  if (!file) return fail(file.error());
  std::string out;
  char buf[1024];
  // A file of exactly 4096 bytes still passes this test and is read once more; that last read
  // tells a file that fits from a longer one.
  while (out.size() <= limit) {
    auto n = file->readAt(static_cast<int64_t>(out.size()), buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<RelayPortChoice> decode(std::string_view text) {
  if (text.size() > kMaxRelayPortFileBytes) return fail("longer than " + std::to_string(kMaxRelayPortFileBytes) + " bytes");
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a JSON object");
  RelayPortChoice choice;
  // An absent or null key keeps its default, so {"tcp_mode":true} alone gives 51820 in TCP mode.
  if (const Json* port = findKey(*j, "preferred_port"); port && !port->is_null()) {
    if (!port->is_number_integer()) return fail("preferred_port is not an integer");
    auto value = port->get<int64_t>();
    // The range is checked while the value is still 64 bits wide: after the cast, 4294967739 could
    // pass for 443.
    if (value < 1 || value > 65535) return fail("preferred_port " + std::to_string(value) + " is not a port");
    choice.preferredPort = static_cast<int>(value);
  }
  if (const Json* tcp = findKey(*j, "tcp_mode"); tcp && !tcp->is_null()) {
    if (!tcp->is_boolean()) return fail("tcp_mode is not a boolean");
    choice.tcpMode = tcp->get<bool>();
  }
  return choice;
}

}  // namespace

RelayPortChoice loadRelayPortState(const std::string& path) {
  auto text = readBounded(path, kMaxRelayPortFileBytes);
  if (!text) {
    if (!text.error().is(errNotExist())) CV_LOG("[relay-port] {}: {} — starting on UDP/{}", path, text.error(), kPreferredRelayPort);
    return {};
  }
  auto choice = decode(*text);
  if (!choice) {
    CV_LOG("[relay-port] {}: {} — starting on UDP/{}", path, choice.error(), kPreferredRelayPort);
    return {};
  }
  return *choice;
}

std::string relayPortStateJson(const RelayPortChoice& choice) {
  OrderedJson j;
  j["preferred_port"] = choice.preferredPort;
  if (choice.tcpMode) j["tcp_mode"] = true;
  return jsonCompact(j);
}

Status saveRelayPortState(const std::string& path, const RelayPortChoice& choice) {
  if (auto st = ensureDir(platform::dirName(path), 0755); !st) return fail(st.error());
  auto file = platform::createOrTruncate(path, 0600);
  if (!file) return fail(file.error());
  if (auto st = file->writeAll(relayPortStateJson(choice)); !st) return fail(st.error());
  // The result of close() is passed on because a delayed write error may first show there.
  return file->close();
}

}  // namespace cv::mesh
