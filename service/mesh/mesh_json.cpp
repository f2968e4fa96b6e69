/*
 * Converts between the control server's JSON and the mesh's structs. Registrations and health
 * beacons go out as compact objects with a fixed member order. A registration reply must pass
 * three gates before it is used: it decodes to an object, its known members have the right types,
 * and mesh_ip is an IPv4 address. Past those, a bad value costs just itself, such as a refused
 * subnet or relay, and the rest of the reply is kept. The functions share no state.
 */
#include "service/mesh/mesh_json.hpp"

#include <nlohmann/json.hpp>

#include "base/ip.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "service/mesh/wg_config.hpp"

namespace cv::mesh {
namespace {

// Gives an empty list for an absent or null member. Elements that are not strings are skipped,
// which after the type check of a registration can just be nulls.
std::vector<std::string> stringList(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = findKey(obj, key);
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Null, absent and non-object members all come back as nullptr, so callers need one test before
// reading a block.
const Json* object(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// Subnets that fail their check are left out with a log line; the peer keeps the rest.
std::vector<Cidr> checkedSubnets(const std::vector<std::string>& in, std::string_view who) {
  std::vector<Cidr> out;
  for (const auto& text : in) {
    auto subnet = checkAdvertisedSubnet(text);
    if (!subnet) {
      CV_LOG("[mesh] {}: advertised subnet {} refused: {}", who, goQuote(text), subnet.error());
      continue;
    }
    if (subnet->hadHostBits)
      CV_LOG("[mesh] {}: advertised subnet {} has host bits set, using {}", who, goQuote(text),
             subnet->cidr.toString());
    out.push_back(subnet->cidr);
  }
  return out;
}

// An empty result stands for a refused address; a valid one is returned in its canonical text.
std::string checkedIp(const std::string& s) {
  auto ip = Ipv4::parse(s);
  return ip ? ip->toString() : std::string();
}

// A bad key, mesh IP or endpoint leaves the peer relay only (or, for the key, skipped by the
// peer paths); each is logged, as are refused subnets.
MeshPeer parsePeer(const Json& p) {
  MeshPeer peer;
  peer.deviceName = printableName(jsonString(p, "device_name"));
  std::string who = "peer " + peer.deviceName;
  peer.wgPubKey = jsonString(p, "wg_pub_key");
  peer.key = WgKey::fromBase64(peer.wgPubKey);
  auto meshIp = jsonString(p, "mesh_ip");
  if (auto ip = Ipv4::parse(meshIp)) peer.meshIp = *ip;
  else CV_LOG("[mesh] {}: mesh IP {} refused, relay only", who, goQuote(meshIp));
  auto endpoint = jsonString(p, "endpoint");
  // Without a mesh IP the endpoint is not even parsed, as the peer stays relay only in either
  // case.
  if (peer.meshIp && !endpoint.empty()) {
    if (auto e = Endpoint::parse(endpoint)) peer.endpoint = *e;
    else CV_LOG("[mesh] {}: endpoint {} refused, relay only", who, goQuote(endpoint));
  }
  peer.isLan = jsonBool(p, "is_lan");
  peer.advertisedSubnets = checkedSubnets(stringList(p, "advertised_subnets"), who);
  return peer;
}

// Member types of a registration reply. A member of another type makes the reply one that
// does not decode, as it would for a typed decoder, rather than read as false or absent
// (which would switch features off). null stands for absent anywhere.
enum class Kind { String, Bool, Int, StringList, Object, ObjectList, Any };
struct Field {
  const char* key;
  Kind kind;
};

// Int means a JSON integer: 5 passes, while 5.0 is a floating-point number and fails.
bool hasKind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    case Kind::Int: return v.is_number_integer();
    case Kind::Object: return v.is_object();
    case Kind::Any: return true;
    case Kind::StringList:
    case Kind::ObjectList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_null() && !hasKind(e, kind == Kind::StringList ? Kind::String : Kind::Object)) return false;
      return true;
  }
  return false;
}

// Stops at the first member of the wrong type. The where text goes in front of the quoted name, as
// in: peer "mesh_ip" has the wrong type. Members not listed are ignored, so a server may add new
// ones.
Status checkFields(const Json& obj, std::initializer_list<Field> fields, std::string_view where) {
  for (const auto& f : fields) {
    const Json* v = findKey(obj, f.key);
    if (v && !v->is_null() && !hasKind(*v, f.kind))
      return fail(std::string(where) + "\"" + f.key + "\" has the wrong type");
  }
  return ok();
}

// Being at namespace scope keeps the array behind this list alive for the whole run. The three
// gateway entries below copy the list, which does not copy its elements.
constexpr std::initializer_list<Field> kGatewayFields = {
    {"enabled", Kind::Bool}, {"device_id", Kind::String}, {"user_id", Kind::String}, {"config", Kind::Any}};

// Checks types only, not values, from the outside in: first the top level, then each peer, then
// the blocks, and last the object nested in my_webui.
Status checkRegistrationTypes(const Json& j) {
  if (auto st = checkFields(j, {{"mesh_ip", Kind::String}, {"peers", Kind::ObjectList}, {"relay", Kind::Object},
                                {"is_exit_gateway", Kind::Bool}, {"my_advertised_subnets", Kind::StringList},
                                {"my_storage", Kind::Object}, {"my_ai", Kind::Object}, {"my_webui", Kind::Object},
                                {"my_gateway", Kind::Object}, {"my_mcp_gateway", Kind::Object},
                                {"my_a2a_gateway", Kind::Object}, {"my_tunnel", Kind::Object},
                                {"access_policy", Kind::Object}},
                            "");
      !st)
    return st;
  // The top-level check lets a null through, so the member still has to be tested for being an
  // array.
  if (const Json* peers = findKey(j, "peers"); peers && peers->is_array()) {
    for (const auto& p : *peers) {
      if (p.is_null()) continue;
      if (auto st = checkFields(p, {{"device_name", Kind::String}, {"wg_pub_key", Kind::String},
                                    {"mesh_ip", Kind::String}, {"endpoint", Kind::String}, {"is_lan", Kind::Bool},
                                    {"advertised_subnets", Kind::StringList}},
                                "peer ");
          !st)
        return st;
    }
  }
  struct Block {
    const char* key;
    std::initializer_list<Field> fields;
  };
  // One row for each block with plain members. access_policy has no row because its content is
  // passed on as text without being interpreted here. A new member needs an entry here as well as
  // a read in parseRegistration, or a wrong type would go unnoticed.
  const Block blocks[] = {
      {"relay", {{"pub_key", Kind::String}, {"endpoint", Kind::String}}},
      {"my_storage",
       {{"enabled", Kind::Bool}, {"max_bytes", Kind::Int}, {"path", Kind::String}, {"allow_internet", Kind::Int},
        {"device_id", Kind::String}, {"user_id", Kind::String}}},
      {"my_ai",
       {{"enabled", Kind::Bool}, {"backend", Kind::String}, {"upstream", Kind::String}, {"device_id", Kind::String},
        {"user_id", Kind::String}, {"desired_models", Kind::StringList}, {"remove_models", Kind::StringList},
        {"install_backend", Kind::Bool}}},
      {"my_webui",
       {{"enabled", Kind::Bool}, {"install", Kind::Bool}, {"port", Kind::Int}, {"ollama_url", Kind::String},
        {"device_id", Kind::String}, {"admin", Kind::Object}}},
      {"my_gateway", kGatewayFields},
      {"my_mcp_gateway", kGatewayFields},
      {"my_a2a_gateway", kGatewayFields},
      {"my_tunnel",
       {{"enabled", Kind::Bool}, {"url", Kind::String}, {"device_id", Kind::String}, {"ollama_url", Kind::String}}},
  };
  for (const auto& b : blocks) {
    const Json* v = object(j, b.key);
    // An absent or null block has nothing to check; one of another type has already been refused
    // at the top level.
    if (!v) continue;
    if (auto st = checkFields(*v, b.fields, std::string(b.key) + " "); !st) return st;
  }
  // The table goes one level deep, where admin is just known to be an object, so its own members
  // are checked separately.
  if (const Json* webui = object(j, "my_webui")) {
    if (const Json* admin = object(*webui, "admin")) {
      if (auto st = checkFields(*admin, {{"email", Kind::String}, {"password", Kind::String}}, "my_webui admin ");
          !st)
        return st;
    }
  }
  return ok();
}

MeshMyGatewayBlock parseGatewayBlock(const Json& b) {
  MeshMyGatewayBlock g;
  g.enabled = jsonBool(b, "enabled");
  g.deviceId = jsonString(b, "device_id");
  g.userId = jsonString(b, "user_id");
  // The config may be of any JSON type and is kept as JSON text, so a string keeps its quotes.
  // Absent or null leaves the field at its default.
  if (const Json* config = findKey(b, "config"); config && !config->is_null()) g.config = config->dump();
  return g;
}

}  // namespace

// Empty fields are written too, unlike in the health beacon, so the server sees an empty endpoint
// as a stated value.
std::string registerRequestJson(const RegisterRequest& req) {
  OrderedJson j;
  j["device_name"] = req.deviceName;
  j["endpoint"] = req.endpoint;
  j["endpoint_mapped"] = req.endpointMapped;
  j["lan_endpoint"] = req.lanEndpoint;
  j["wg_pub_key"] = req.wgPubKey;
  return jsonCompact(j);
}

Result<MeshRegistration> parseRegistration(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("not a JSON object");
  // Must run before any member is read: the readers below treat a wrong type like an absent member
  // and would hide the mistake.
  if (auto st = checkRegistrationTypes(j); !st) return fail(st.error());
  MeshRegistration r;
  // The one required value. An empty object passes the type check, as absent members are allowed,
  // and is refused here.
  r.meshIp = checkedIp(jsonString(j, "mesh_ip"));
  if (r.meshIp.empty()) return fail("mesh_ip missing or not an IPv4 address");

  if (const Json* peers = findKey(j, "peers"); peers && peers->is_array())
    for (const auto& p : *peers)
      if (p.is_object()) r.peers.push_back(parsePeer(p));
  if (const Json* relay = object(j, "relay")) {
    MeshRelay rel{jsonString(*relay, "pub_key"), jsonString(*relay, "endpoint")};
    // A relay is taken whole or not at all: a bad key or endpoint leaves the registration without
    // one, and the join still goes on.
    if (isValidWgKey(rel.pubKey) && checkHostPort(rel.endpoint)) r.relay = rel;
  }
  r.isExitGateway = jsonBool(j, "is_exit_gateway");
  for (const auto& c : checkedSubnets(stringList(j, "my_advertised_subnets"), "this device"))
    r.myAdvertisedSubnets.push_back(c.toString());

  // A missing block leaves the registration's member unset, which differs from a block that is
  // present with enabled false. The same holds for the blocks below.
  if (const Json* b = object(j, "my_storage")) {
    MeshMyStorage s;
    s.enabled = jsonBool(*b, "enabled");
    // Read as 64 bits because byte limits soon outgrow 32: 5 GiB is 5368709120. Without the member
    // the struct's default stays.
    if (const Json* max = findKey(*b, "max_bytes"); max && max->is_number_integer()) s.maxBytes = max->get<int64_t>();
    s.path = jsonString(*b, "path");
    s.allowInternet = jsonInt(*b, "allow_internet");
    s.deviceId = jsonString(*b, "device_id");
    s.userId = jsonString(*b, "user_id");
    r.myStorage = s;
  }
  if (const Json* b = object(j, "my_ai")) {
    MeshMyAI a;
    a.enabled = jsonBool(*b, "enabled");
    a.backend = jsonString(*b, "backend");
    a.upstream = jsonString(*b, "upstream");
    a.deviceId = jsonString(*b, "device_id");
    a.userId = jsonString(*b, "user_id");
    a.desiredModels = stringList(*b, "desired_models");
    a.removeModels = stringList(*b, "remove_models");
    a.installBackend = jsonBool(*b, "install_backend");
    r.myAi = a;
  }
  if (const Json* b = object(j, "my_webui")) {
    MeshMyWebUI w;
    w.enabled = jsonBool(*b, "enabled");
    w.install = jsonBool(*b, "install");
    w.port = jsonInt(*b, "port");
    w.ollamaUrl = jsonString(*b, "ollama_url");
    w.deviceId = jsonString(*b, "device_id");
    if (const Json* admin = object(*b, "admin"))
      w.admin = MeshWebUIAdmin{jsonString(*admin, "email"), jsonString(*admin, "password")};
    r.myWebUi = w;
  }
  if (const Json* b = object(j, "my_gateway")) r.myGateway = parseGatewayBlock(*b);
  if (const Json* b = object(j, "my_mcp_gateway")) r.myMcpGateway = parseGatewayBlock(*b);
  if (const Json* b = object(j, "my_a2a_gateway")) r.myA2aGateway = parseGatewayBlock(*b);
  if (const Json* b = object(j, "my_tunnel")) {
    MeshMyTunnel t;
    t.enabled = jsonBool(*b, "enabled");
    t.url = jsonString(*b, "url");
    t.deviceId = jsonString(*b, "device_id");
    t.ollamaUrl = jsonString(*b, "ollama_url");
    r.myTunnel = t;
  }
  // Handed on as JSON text, so this parser need not know the policy's structure.
  if (const Json* b = object(j, "access_policy")) r.accessPolicy = b->dump();
  return r;
}

// Has no way to report an error: a body that does not decode to an object gives a default reply.
// No type check runs first, unlike for a registration.
DisabledReply parseDisabledReply(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return {};
  return DisabledReply{jsonString(*parsed, "reason"), jsonBool(*parsed, "permanent")};
}

// Empty texts and a zero listen port are left out instead of being sent as values. peer_count is
// written even when it is 0, since that is a real count.
std::string healthBeaconJson(const HealthBeacon& b) {
  OrderedJson j;
  j["platform"] = b.platform;
  j["device_name"] = b.deviceName;
  if (!b.meshIp.empty()) j["mesh_ip"] = b.meshIp;
  j["mesh_status"] = b.meshStatus;
  if (!b.statusReason.empty()) j["status_reason"] = b.statusReason;
  j["peer_count"] = b.peerCount;
  if (b.listenPort != 0) j["listen_port"] = b.listenPort;
  if (!b.buildVersion.empty()) j["build_version"] = b.buildVersion;
  return jsonCompact(j);
}

}  // namespace cv::mesh
