/*
 * Builds and reads the JSON of the storage API, for the node that answers and for the peer that
 * calls it. The writers each send status 200 through hosted::writeJSON. The parsers first take the
 * body through parseObject, then pick members with stringList or intMember and hand the first
 * error up to the caller. An absent or null member reads as an empty list or zero, so a peer can
 * read back the null that stands for an empty list.
 */
#include "storage/server_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "hosted/reply.hpp"

namespace cv::storage {

namespace {

// An empty list goes out as null, not []: when nothing is missing, the check reply is
// {"missing":null}. stringList turns that back into an empty vector.
OrderedJson stringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return OrderedJson(list);
}

// One entry that is not a string fails the whole list, so a caller does not act on part of it.
Result<std::vector<std::string>> stringList(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = findKey(object, key);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return fail("json: " + std::string(key) + " is not a list");
  for (const auto& v : *list) {
    if (!v.is_string()) return fail("json: " + std::string(key) + " holds a value that is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Valid JSON such as [] or 5 is refused here, so the member lookups that follow start from an
// object.
Result<Json> parseObject(const std::string& body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: body is not an object");
  return j;
}

// A since request of {} reads as cursor 0. Both "7" and 7.0 fail, as neither is stored as an
// integer.
Result<int64_t> intMember(const Json& object, std::string_view key) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return int64_t(0);
  if (!v->is_number_integer()) return fail("json: " + std::string(key) + " is not an integer");
  return v->get<int64_t>();
}

}  // namespace

void writeHealth(net::ResponseWriter& w, const HealthInfo& h) {
  hosted::writeJSON(w, 200,
                 OrderedJson{{"version", "1.0.0"},
                             {"used_bytes", h.usedBytes},
                             {"max_bytes", h.maxBytes},
                             {"free_bytes", h.freeBytes},
                             {"blob_count", h.blobCount},
                             {"uptime_sec", h.uptimeSec}});
}

void writeUploadReply(net::ResponseWriter& w, const std::string& hash, int64_t size) {
  hosted::writeJSON(w, 200, OrderedJson{{"sha256", hash}, {"size", size}});
}

void writeCheckReply(net::ResponseWriter& w, const std::vector<std::string>& missing) {
  hosted::writeJSON(w, 200, OrderedJson{{"missing", stringListOrNull(missing)}});
}

void writeCursorReply(net::ResponseWriter& w, int64_t cursor) {
  hosted::writeJSON(w, 200, OrderedJson{{"cursor", cursor}});
}

void writeShaPage(net::ResponseWriter& w, const ShaPage& page) {
  hosted::writeJSON(w, 200, OrderedJson{{"shas", stringListOrNull(page.shas)}, {"cursor", page.cursor}});
}

void writeLibrary(net::ResponseWriter& w, const std::vector<LibraryItem>& items) {
  // Starting from an array keeps an empty library as [], unlike the null of the hash lists.
  OrderedJson list = OrderedJson::array();
  for (const auto& it : items) {
    OrderedJson o{{"sha256", it.sha256}, {"size", it.size}, {"created_at", it.createdAt}};
    // The optional members are left out when empty, so readers must test for their presence.
    if (!it.deviceId.empty()) o["device_id"] = it.deviceId;
    if (!it.kind.empty()) o["kind"] = it.kind;
    if (!it.filename.empty()) o["filename"] = it.filename;
    if (!it.assetId.empty()) o["asset_id"] = it.assetId;
    list.push_back(std::move(o));
  }
  hosted::writeJSON(w, 200, OrderedJson{{"items", std::move(list)}});
}

void writeBreakdown(net::ResponseWriter& w, const std::map<std::string, int64_t>& counts) {
  hosted::writeJSON(w, 200, Json(counts));
}

Result<std::vector<std::string>> parseCheckRequest(const std::string& body) {
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  return stringList(*j, "hashes");
}

Result<int64_t> parseSinceRequest(const std::string& body) {
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  return intMember(*j, "since");
}

std::string checkRequestBody(const std::vector<std::string>& hashes) {
  return jsonCompact(OrderedJson{{"hashes", hashes}});
}

Result<std::vector<std::string>> parseCheckReply(const std::string& body) {
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  return stringList(*j, "missing");
}

std::string sinceRequestBody(int64_t cursor) { return jsonCompact(OrderedJson{{"since", cursor}}); }

// Both members must parse before a page is built, so hashes are not returned beside an unreadable
// cursor.
Result<ShaPage> parseShaPage(const std::string& body) {
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  auto shas = stringList(*j, "shas");
  if (!shas) return fail(shas.error());
  auto cursor = intMember(*j, "cursor");
  if (!cursor) return fail(cursor.error());
  return ShaPage{std::move(*shas), *cursor};
}

}  // namespace cv::storage
