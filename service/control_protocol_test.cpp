/*
 * Checks both directions of the control protocol: which request lines parseClientMsg accepts and
 * where their members end up, and the exact text encodeServerMsg produces. Replies are compared as
 * whole strings, so member order, omitted members and escapes are all fixed by these tests.
 */
#include "service/control_protocol.hpp"

#include <gtest/gtest.h>

namespace cv::service {
namespace {

// "device_name" holds a number and "extra" an object: the rule that members must be strings
// applies only to known keys.
TEST(ClientMsgParse, KeysInAnyCaseUnknownKeysIgnored) {
  auto m = parseClientMsg(
      R"({"CMD":"join","Token":"tok","DEVICE_ID":"laptop","public_ip":"203.0.113.7","Control_Url":"https://c.example",)"
      R"("gateway_pub_key":"k=","GATEWAY_MESH_IP":"100.64.0.9","extra":{"nested":[1,2]},"device_name":5})");
  // Stops here on failure, since the lines below read through the result.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->cmd, "join");
  EXPECT_EQ(m->token, "tok");
  EXPECT_EQ(m->deviceId, "laptop");
  EXPECT_EQ(m->publicIp, "203.0.113.7");
  EXPECT_EQ(m->controlUrl, "https://c.example");
  EXPECT_EQ(m->gatewayPubKey, "k=");
  EXPECT_EQ(m->gatewayMeshIp, "100.64.0.9");
}

// Spaces around the object are allowed, but other text after it is not. An empty or blank line is
// an error, unlike "null", which is a request without members. A known member of the wrong type
// fails the whole request.
TEST(ClientMsgParse, WhatCountsAsInvalid) {
  struct Case {
    std::string line;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"cmd":"status"})", true},
           {R"(  {"cmd" : "status"}  )", true},
           {R"({"cmd":null})", true},  // null is absent
           {"null", true},             // no members at all
           {"", false},
           {"   ", false},
           {"not json", false},
           {R"({"cmd":"status"} trailing)", false},
           {R"({"cmd":"status")", false},
           {R"(["cmd","status"])", false},
           {R"("status")", false},
           {R"({"cmd":5})", false},
           {R"({"token":{"a":1}})", false},
           {"{\"cmd\":\"st\xff\"}", false},  // not UTF-8
       }) {
    EXPECT_EQ(parseClientMsg(c.line).has_value(), c.valid) << c.line;
  }
  // "null" succeeds with an empty command, so whoever handles the message has to deal with that
  // case.
  EXPECT_EQ(parseClientMsg("null")->cmd, "");
}

TEST(ServerMsgEncode, FieldOrderOmissionAndEscaping) {
  // "ok" is written even when false, while the other members vanish at their defaults.
  EXPECT_EQ(encodeServerMsg({}), R"({"ok":false})");
  EXPECT_EQ(encodeServerMsg({.ok = true, .meshStatus = "off"}), R"({"ok":true,"mesh_status":"off"})");
  // With all members set, this shows the complete order.
  EXPECT_EQ(encodeServerMsg({.ok = true,
                             .meshIp = "100.64.0.5",
                             .listenPort = 51820,
                             .error = "e",
                             .meshRunning = true,
                             .meshStatus = "control-plane-down",
                             .meshStatusReason = "register failed 2x: timeout"}),
            R"({"ok":true,"mesh_ip":"100.64.0.5","listen_port":51820,"error":"e","mesh_running":true,)"
            R"("mesh_status":"control-plane-down","mesh_status_reason":"register failed 2x: timeout"})");
  EXPECT_EQ(encodeServerMsg({.ok = false, .error = "unknown command: <a href=\"x\">&"}),
            R"({"ok":false,"error":"unknown command: \u003ca href=\"x\"\u003e\u0026"})");
}

}  // namespace
}  // namespace cv::service
