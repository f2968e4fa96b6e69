/*
 * Pins the JSON exchanged with the control server: the exact text of requests and beacons going
 * out, and what replies coming in decode to. Replies are tested at two levels: parseRegistration
 * takes the body alone, while interpretRegisterReply first looks at the HTTP status and wraps a
 * decoding error in its own text. Two kinds of bad input are kept apart: a wrong structure fails
 * the whole reply, whereas a bad value inside a peer or relay costs only that value or that relay.
 */
#include "service/mesh/mesh_json.hpp"

#include <gtest/gtest.h>

#include "service/mesh/mesh_register.hpp"

namespace cv::mesh {
namespace {

const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Compares whole strings, so a changed key order or an added space fails as well as a wrong value.
TEST(RegisterRequestTest, KeysInFixedOrder) {
  RegisterRequest r{"laptop", "203.0.113.5:41000", "1", "192.168.1.10:41000", kKey};
  EXPECT_EQ(registerRequestJson(r),
            R"({"device_name":"laptop","endpoint":"203.0.113.5:41000","endpoint_mapped":"1",)"
            R"("lan_endpoint":"192.168.1.10:41000","wg_pub_key":")" + kKey + R"("})");
  // Empty fields are still sent as "" here, unlike in the health beacon, which leaves them out.
  EXPECT_EQ(registerRequestJson(RegisterRequest{"d", "", "", "", kKey}),
            R"({"device_name":"d","endpoint":"","endpoint_mapped":"","lan_endpoint":"","wg_pub_key":")" + kKey + R"("})");
}

// Each row is a status and body with the expected error text. An empty error means success, and
// the last three columns then go unchecked. Since the text of a bad response repeats the body,
// those rows spell the body twice.
TEST(RegisterReplyTest, StatusAndBodyRules) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" for success
    bool disabled;
    bool permanent;
    std::string reason;
  } cases[] = {
      {"ok", 200, R"({"mesh_ip":"100.64.0.2"})", "", false, false, ""},
      {"empty mesh ip", 200, R"({"mesh_ip":""})", R"(bad response: {"mesh_ip":""})", false, false, ""},
      {"missing mesh ip", 200, R"({"peers":[]})", R"(bad response: {"peers":[]})", false, false, ""},
      {"not an address", 200, R"({"mesh_ip":"not-an-ip"})", R"(bad response: {"mesh_ip":"not-an-ip"})", false, false, ""},
      {"short address form", 200, R"({"mesh_ip":"100.64.2"})", R"(bad response: {"mesh_ip":"100.64.2"})", false, false, ""},
      {"not JSON", 200, "<html>", "bad response: <html>", false, false, ""},
      {"JSON array", 200, "[]", "bad response: []", false, false, ""},
      // A member of the wrong type does not decode; read as false or absent it would switch
      // features off.
      {"flag as text", 200, R"({"mesh_ip":"100.64.0.2","is_exit_gateway":"true"})",
       R"(bad response: {"mesh_ip":"100.64.0.2","is_exit_gateway":"true"})", false, false, ""},
      {"block as text", 200, R"({"mesh_ip":"100.64.0.2","my_storage":"x"})",
       R"(bad response: {"mesh_ip":"100.64.0.2","my_storage":"x"})", false, false, ""},
      {"fractional quota", 200, R"({"mesh_ip":"100.64.0.2","my_storage":{"max_bytes":1e10}})",
       R"(bad response: {"mesh_ip":"100.64.0.2","my_storage":{"max_bytes":1e10}})", false, false, ""},
      {"peer not an object", 200, R"({"mesh_ip":"100.64.0.2","peers":[1]})",
       R"(bad response: {"mesh_ip":"100.64.0.2","peers":[1]})", false, false, ""},
      {"model list of numbers", 200, R"({"mesh_ip":"100.64.0.2","my_ai":{"desired_models":[1]}})",
       R"(bad response: {"mesh_ip":"100.64.0.2","my_ai":{"desired_models":[1]}})", false, false, ""},
      {"nulls are absent", 200, R"({"mesh_ip":"100.64.0.2","peers":null,"my_storage":{"max_bytes":null},"relay":null})",
       "", false, false, ""},
      {"403 permanent no reason", 403, R"({"permanent":true})", "mesh disabled by admin (permanent)", true, true, ""},
      {"403 transient", 403, R"({"reason":"paused","permanent":false})", "mesh disabled by admin (transient): paused",
       true, false, "paused"},
      {"403 not JSON", 403, "forbidden", "mesh disabled by admin (transient)", true, false, ""},
      {"401", 401, "expired", "HTTP 401: expired", false, false, ""},
      {"500", 500, "boom", "HTTP 500: boom", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = interpretRegisterReply(c.status, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    // The error may be read only when there is one, so a wrong success ends the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().error.message(), c.error) << c.name;
    // The sentinel match and the filled-in `disabled` must agree: callers may use either to
    // recognise a 403.
    EXPECT_EQ(r.error().error.is(errMeshDisabled()), c.disabled) << c.name;
    ASSERT_EQ(r.error().disabled.has_value(), c.disabled) << c.name;
    if (c.disabled) {
      EXPECT_EQ(r.error().disabled->permanent, c.permanent) << c.name;
      EXPECT_EQ(r.error().disabled->reason, c.reason) << c.name;
    }
  }
}

// The access policy is kept as text: a reply nested 100,000 levels deep must be refused
// before anything dumps it back (that recursion would overflow the stack).
TEST(RegisterReplyTest, DeeplyNestedReplyIsRefused) {
  // Every bracket is closed, so the nesting depth is the only reason to refuse this body.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string body = R"({"mesh_ip":"100.64.0.2","access_policy":{"rules":)" + deep + "}}";
  auto parsed = parseRegistration(body);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid JSON: nested deeper than 512 levels");
  // Through interpretRegisterReply the depth message is no longer the text; that is the prefix
  // plus the body of over 200,000 characters, so only the prefix is compared.
  auto reply = interpretRegisterReply(200, body);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().error.message().starts_with("bad response: "));
}

// The raw strings are closed and reopened around kKey to splice it in. Every "null" here must read
// like an absent member, and no bad peer value may fail the reply.
TEST(RegisterReplyTest, NullsReadAsEmptyAndBadPeerValuesAreBlanked) {
  auto r = parseRegistration(R"({
    "mesh_ip": "100.64.0.2", "relay": null, "my_advertised_subnets": null, "my_storage": null,
    "peers": [
      {"device_name": "ok", "wg_pub_key": ")" + kKey + R"(", "mesh_ip": "100.64.0.3", "endpoint": "198.51.100.7:51820",
       "is_lan": true, "advertised_subnets": ["10.2.0.5/16", "300.0.0.0/8", "192.168.5.0/24"]},
      {"device_name": "injected", "wg_pub_key": ")" + kKey + R"(", "mesh_ip": "100.64.0.4",
       "endpoint": "1.2.3.4:5\nallowed_ip=0.0.0.0/0", "advertised_subnets": null},
      {"device_name": "bad ip", "wg_pub_key": ")" + kKey + R"(", "mesh_ip": "100.64.0.04", "endpoint": "1.2.3.4:5"},
      {"device_name": "bad key", "wg_pub_key": "short", "mesh_ip": "100.64.0.6", "endpoint": null}
    ],
    "my_gateway": {"enabled": true, "config": {"a": 1}},
    "access_policy": {"default": "deny"}
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->relay);
  EXPECT_FALSE(r->myStorage);
  EXPECT_TRUE(r->myAdvertisedSubnets.empty());
  // Peers with blanked values keep their place in the list, so the indexes below follow the order
  // of the JSON.
  ASSERT_EQ(r->peers.size(), 4u);
  ASSERT_TRUE(r->peers[0].endpoint);
  EXPECT_EQ(r->peers[0].endpoint->text(), "198.51.100.7:51820");
  EXPECT_TRUE(r->peers[0].isLan);
  ASSERT_EQ(r->peers[0].advertisedSubnets.size(), 2u);
  EXPECT_EQ(r->peers[0].advertisedSubnets[0].toString(), "10.2.0.0/16");
  EXPECT_EQ(r->peers[0].advertisedSubnets[1].toString(), "192.168.5.0/24");
  EXPECT_FALSE(r->peers[1].endpoint);
  EXPECT_FALSE(r->peers[2].meshIp);
  // The endpoint of this peer is expected to be absent too, although its text has the usual
  // ip:port form.
  EXPECT_FALSE(r->peers[2].endpoint);
  EXPECT_FALSE(r->peers[3].key);
  ASSERT_TRUE(r->peers[0].key);
  // A key is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(r->peers[0].key->hex().size(), 64u);
  ASSERT_TRUE(r->myGateway && r->myGateway->config);
  // The block is kept as compact text, not as the received bytes: {"a": 1} comes back without its
  // space.
  EXPECT_EQ(*r->myGateway->config, R"({"a":1})");
  EXPECT_EQ(r->accessPolicy, R"({"default":"deny"})");
}

TEST(RegisterReplyTest, RelayNeedsValidKeyAndEndpoint) {
  auto good = parseRegistration(R"({"mesh_ip":"100.64.0.2","relay":{"pub_key":")" + kKey +
                                R"(","endpoint":"relay.example:51820"}})");
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->relay);
  // A relay's endpoint may carry a host name, and its text is kept as received.
  EXPECT_EQ(good->relay->endpoint, "relay.example:51820");
  auto bad = parseRegistration(R"({"mesh_ip":"100.64.0.2","relay":{"pub_key":")" + kKey +
                               R"(","endpoint":"relay example:51820"}})");
  // The endpoint differs from the good one by a space in the host. The relay goes, but the
  // registration itself still succeeds.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->relay);
}

// Empty strings and a listen port of 0 are left out, but peer_count is sent even when it is 0, so
// "no peers" stays visible.
TEST(HealthBeaconTest, OmitsEmptyFields) {
  HealthBeacon b{"linux", "laptop", "", "initializing", "", 0, 0, ""};
  EXPECT_EQ(healthBeaconJson(b), R"({"platform":"linux","device_name":"laptop","mesh_status":"initializing","peer_count":0})");
  // Now the mesh IP, reason and port are set and must appear, each at its fixed place among the
  // other keys.
  b = HealthBeacon{"linux", "laptop", "100.64.0.2", "control-plane-down", "register failed 2x: x", 3, 41000, ""};
  EXPECT_EQ(healthBeaconJson(b),
            R"({"platform":"linux","device_name":"laptop","mesh_ip":"100.64.0.2","mesh_status":"control-plane-down",)"
            R"("status_reason":"register failed 2x: x","peer_count":3,"listen_port":41000})");
}

}  // namespace
}  // namespace cv::mesh
