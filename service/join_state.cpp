/*
 * Keeps the last join in a JSON file so that it can be repeated after a restart. A successful join
 * overwrites the whole file, a leave reads it and writes it back with another status, and the
 * auto-join check turns a recent joined state back into a request. Callers see an unusable file as
 * an empty optional, and write problems reach them through the diagnostic callback alone.
 */
#include "service/join_state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "service/rfc3339.hpp"

namespace cv::service {

void JoinStateStore::toStandardError(const std::string& line) { fmt::print(stderr, "{}\n", line); }

// path_ is built from dir_ because dataDir has been moved from by then; this relies on dir_ being
// declared before path_.
JoinStateStore::JoinStateStore(std::string dataDir, Clock& clock, Diagnostic diagnostic)
    : dir_(std::move(dataDir)),
      path_(platform::joinPath(dir_, "joined.json")),
      clock_(clock),
      diagnostic_(std::move(diagnostic)) {}

std::optional<JoinedState> JoinStateStore::read() const {
  auto text = readFile(path_);
  if (!text) {
    // A missing file is the normal state before the first join, so it is not reported.
    if (!text.error().is(errNotExist())) diagnostic_(fmt::format("[join-state] read failed: {}", text.error().message()));
    return std::nullopt;
  }
  auto json = parseJson(*text);
  if (!json || !json->is_object()) {
    diagnostic_(fmt::format("[join-state] parse failed: {}", json ? "not a JSON object" : json.error().message()));
    return std::nullopt;
  }
  JoinedState s{.deviceId = jsonString(*json, "device_id"),
                .token = jsonString(*json, "token"),
                .controlUrl = jsonString(*json, "control_url"),
                .publicIp = jsonString(*json, "public_ip"),
                .status = jsonString(*json, "status"),
                .meshIp = jsonString(*json, "mesh_ip"),
                .lastJoinAt = jsonString(*json, "last_join_at")};
  // A state lacking one of these three could not be used to join again, so it counts as no state,
  // without a diagnostic.
  if (s.deviceId.empty() || s.token.empty() || s.controlUrl.empty()) return std::nullopt;
  return s;
}

void JoinStateStore::write(const JoinedState& s) const {
  if (auto st = ensureDir(dir_, 0755); !st) {
    diagnostic_(fmt::format("[join-state] mkdir failed: {}", st.error().message()));
    return;
  }
  OrderedJson j = OrderedJson::object();
  j["device_id"] = s.deviceId;
  j["token"] = s.token;
  j["control_url"] = s.controlUrl;
  // Empty addresses are left out of the file, and an absent key reads back as an empty string, so
  // the round trip loses nothing.
  if (!s.publicIp.empty()) j["public_ip"] = s.publicIp;
  j["status"] = s.status;
  if (!s.meshIp.empty()) j["mesh_ip"] = s.meshIp;
  j["last_join_at"] = s.lastJoinAt;
  // The token is in here: the file and its temporary twin are for the service's account only.
  // rename() replaces the old file in one step, so there is no delete-and-retry fallback.
  if (auto st = platform::writePrivateFileAtomic(path_, jsonIndent(j)); !st) {
    // The failed step is told from the start of the error text, so this depends on the wording
    // "rename ".
    bool renaming = startsWith(st.error().message(), "rename ");
    diagnostic_(fmt::format("[join-state] {} failed: {}", renaming ? "rename" : "write tmp", st.error().message()));
  }
}

void JoinStateStore::recordJoinSucceeded(const std::string& meshIp, const JoinRequest& r) const {
  write(JoinedState{.deviceId = r.deviceId,
                    .token = r.token,
                    .controlUrl = r.controlUrl,
                    .publicIp = r.publicIp,
                    .status = "joined",
                    .meshIp = meshIp,
                    .lastJoinAt = formatRfc3339Local(clock_.now())});
}

// The time of the join is kept, not replaced by the time of leaving. The changed status is what
// stops shouldAutoJoin.
void JoinStateStore::recordLeaveSucceeded() const {
  auto s = read();
  if (!s) return;
  s->status = "left";
  write(*s);
}

// The window's end is included: with a window of 604800 seconds, a join exactly that old is
// repeated, and one a second older is not. A missing or unreadable time means no join.
std::optional<JoinRequest> JoinStateStore::shouldAutoJoin() const {
  auto s = read();
  if (!s || s->status != "joined" || s->lastJoinAt.empty()) return std::nullopt;
  auto last = parseRfc3339(s->lastJoinAt);
  if (!last) return std::nullopt;
  // Compared this way round so that a time far in the past cannot overflow; a future time
  // counts as recent.
  if (*last < clock_.now() - kAutoJoinWindow) return std::nullopt;
  return JoinRequest{.token = s->token, .deviceId = s->deviceId, .publicIp = s->publicIp, .controlUrl = s->controlUrl};
}

}  // namespace cv::service
