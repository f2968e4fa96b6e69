// JSON of the storage node's control-server calls: storage peers and storage status.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "storage/control_plane.hpp"

namespace cv::storage {

// Checks the shape of the reply, not the content of its entries. An absent or null "servers" means
// an empty list, but a wrong type fails the whole reply, including entries already read.
Result<std::vector<ServerEntry>> parseStorageServers(const std::string& body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("storage-servers: reply is not an object");
  std::vector<ServerEntry> out;
  const Json* servers = findKey(*j, "servers");
  if (!servers || servers->is_null()) return out;
  if (!servers->is_array()) return fail("storage-servers: servers is not a list");
  for (const auto& s : *servers) {
    if (!s.is_object()) return fail("storage-servers: entry is not an object");
    // An absent member comes out as an empty string; peers() later drops entries without a URL or
    // fingerprint.
    out.push_back({jsonString(s, "device_id"), jsonString(s, "mesh_url"), jsonString(s, "internet_url"),
                   jsonString(s, "cert_sha256")});
  }
  return out;
}

std::string statusBody(const StatusUpdate& u, const std::string& internetSubdomain) {
  // Stays null unless there is a volume to list, so an empty vector is sent as null and not as [].
  OrderedJson volumes = nullptr;
  if (!u.volumes.empty()) {
    volumes = OrderedJson::array();
    for (const auto& v : u.volumes) {
      volumes.push_back(OrderedJson{{"path", v.path},
                                    {"free_bytes", v.freeBytes},
                                    {"total_bytes", v.totalBytes},
                                    {"fs_type", v.fsType},
                                    {"read_only", v.readOnly}});
    }
  }
  // The subdomain and last error are sent even when empty, as "", so the body has the same six
  // members each time.
  OrderedJson body{{"listen_port", u.listenPort},       {"cert_sha256", u.certSha256},
                   {"used_bytes", u.usedBytes},         {"internet_subdomain", internetSubdomain},
                   {"volumes", std::move(volumes)},     {"last_error", u.lastError}};
  return jsonCompact(body);
}

}  // namespace cv::storage
