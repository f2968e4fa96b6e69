/*
 * Pins how policy text becomes a MeshAccessPolicy, how a policy is encoded and hashed, and how
 * IPv4 addresses match CIDR text. The parsing tests feed JSON to parseAccessPolicy and check both
 * the rules kept and the count dropped. The hash test builds its policy by hand, so its expected
 * values do not depend on the parser. The CIDR cases form a parameter table, where a new case
 * needs only one more row.
 */
#include "service/acl_policy.hpp"

#include <gtest/gtest.h>

namespace cv::service {
namespace {

TEST(AccessPolicy, ReadsEveryFieldInAnyKeyCase) {
  auto parsed = parseAccessPolicy(
      R"({"Version":7,"default_policy":"deny","rules":[)"
      R"({"action":"allow","direction":"in","target_ip":"100.64.0.5","ports":"22","protocol":"tcp","priority":4},)"
      R"({"ACTION":"deny","direction":"out","target_cidr":"100.64.0.0/24","protocol":5}]})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& p = parsed->policy;
  EXPECT_EQ(p.version, 7);
  EXPECT_EQ(p.defaultPolicy, "deny");
  // The size is asserted, not just expected, because the lines below index into the vector.
  ASSERT_EQ(p.rules.size(), 2u);
  EXPECT_EQ(p.rules[0].action, "allow");
  EXPECT_EQ(p.rules[0].direction, "in");
  EXPECT_EQ(p.rules[0].targetIp, "100.64.0.5");
  EXPECT_EQ(p.rules[0].ports, "22");
  EXPECT_EQ(p.rules[0].protocol, "tcp");
  EXPECT_EQ(p.rules[0].priority, 4);
  EXPECT_EQ(p.rules[1].action, "deny");
  EXPECT_EQ(p.rules[1].targetCidr, "100.64.0.0/24");
  EXPECT_EQ(p.rules[1].protocol, "");  // a number is no protocol word
  // The numeric protocol blanks that one member; the rule itself stays and is not counted as
  // dropped.
  EXPECT_EQ(parsed->droppedRules, 0u);
}

TEST(AccessPolicy, RulesPastTheLimitAreDropped) {
  std::string json = R"({"default_policy":"deny","rules":[)";
  for (int i = 0; i < 5; ++i) json += std::string(i ? "," : "") + R"({"action":"allow","target_ip":"100.64.0.)" + std::to_string(i + 1) + "\"}";
  json += "]}";
  auto parsed = parseAccessPolicy(json, 3);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->policy.rules.size(), 3u);
  // With a limit of 3 the first three rules survive in order, so index 2 holds .3, and .4 and .5
  // make up the dropped count of 2.
  EXPECT_EQ(parsed->policy.rules[2].targetIp, "100.64.0.3");
  EXPECT_EQ(parsed->droppedRules, 2u);
}

TEST(AccessPolicy, RefusesShapesThatAreNoPolicy) {
  for (const char* json : {"[]", "\"deny\"", R"({"rules":{}})", R"({"rules":[1]})", "{", ""})
    EXPECT_FALSE(parseAccessPolicy(json)) << json;
  // A null rule list is accepted where an object is refused, and neither version nor
  // default_policy has to be present.
  EXPECT_TRUE(parseAccessPolicy(R"({"rules":null})"));
}

TEST(AccessPolicy, HashIsTheFirstEightBytesOfTheGoEncoding) {
  // The rules are filled by position: action, direction, target_ip, target_cidr, ports, protocol,
  // priority. Reordering the struct's members would silently shift these values.
  MeshAccessPolicy policy{
      .version = 3,
      .defaultPolicy = "deny",
      .rules = {{"allow", "in", "100.64.0.5", "", "22", "tcp", 10}, {"deny", "out", "", "100.64.0.0/24", "<&", "both", -1}}};
  EXPECT_EQ(policyJson(policy),
            R"({"version":3,"default_policy":"deny","rules":[{"action":"allow","direction":"in","target_ip":"100.64.0.5",)"
            R"("ports":"22","protocol":"tcp","priority":10},{"action":"deny","direction":"out","target_cidr":"100.64.0.0/24",)"
            R"("ports":"\u003c\u0026","protocol":"both","priority":-1}]})");
  // Sixteen hex digits stand for eight bytes. The literals are fixed, so a change to key order,
  // escaping or omission in the encoding fails here.
  EXPECT_EQ(policyHash(policy), "7d0bdb7c37e87e8b");
  EXPECT_EQ(policyHash(MeshAccessPolicy{.defaultPolicy = "allow"}), "bae837175e3843df");
  // No policy at all gives an empty hash, which differs from the hash of a policy without rules.
  EXPECT_EQ(policyHash(std::nullopt), "");
  // Any field change is a new policy, priority included.
  auto changed = policy;
  changed.rules[1].priority = 0;
  EXPECT_NE(policyHash(changed), policyHash(policy));
}

struct CidrCase {
  const char* ip;
  const char* cidr;
  bool inside;
};

class Ipv4InCidr : public ::testing::TestWithParam<CidrCase> {};

TEST_P(Ipv4InCidr, Matches) {
  EXPECT_EQ(ipv4InCIDR(GetParam().ip, GetParam().cidr), GetParam().inside) << GetParam().ip << " in " << GetParam().cidr;
}

INSTANTIATE_TEST_SUITE_P(Table, Ipv4InCidr,
                         ::testing::Values(CidrCase{"100.64.1.2", "100.64.0.0/10", true},
                                           CidrCase{"100.128.0.1", "100.64.0.0/10", false},
                                           CidrCase{"100.64.1.2", "100.64.0.0/33", false},
                                           CidrCase{"100.64.1.2", "100.64.0.0", false},
                                           CidrCase{"100.64.0.0", "100.64.0.0", true},
                                           CidrCase{"8.8.8.8", "100.64.0.0/0", true},
                                           CidrCase{"100.64.0.9", "100.64.0.8/31", true},
                                           CidrCase{"100.64.0.10", "100.64.0.8/31", false},
                                           CidrCase{"100.64.0.5", "100.64.0.5/32", true},
                                           CidrCase{"100.64.0.5", "100.64.0.0/", false},
                                           CidrCase{"100.64.0.5", "100.64.0.0/-1", false},
                                           CidrCase{"100.64.0.5", "100.64.0.0/+8", false},
                                           CidrCase{"100.64.0.5", "100.64.0.0/8x", false},
                                           CidrCase{"100.64.0.5", "100.64.0/8", false},
                                           CidrCase{"100.64.0.256", "0.0.0.0/0", false},
                                           CidrCase{"100.064.000.005", "100.64.0.0/24", true}));

TEST(Ipv4ToInt, ReadsFourDecimalParts) {
  // The first part lands in the highest byte: 100 is 0x64, 64 is 0x40, then 0 and 5.
  EXPECT_EQ(ipv4ToInt("100.64.0.5"), 0x64400005u);
  EXPECT_EQ(ipv4ToInt("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(ipv4ToInt("001.2.3.4"), 0x01020304u);
  // Signs, spaces, empty parts and a wrong number of parts are refused. The twenty-digit part must
  // fail too, not wrap round to a small number.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.-4", "1.2.3.+4", "1.2. 3.4", "a.b.c.d", "1..3.4",
                          "1.2.3.99999999999999999999"})
    EXPECT_FALSE(ipv4ToInt(bad)) << bad;
}

}  // namespace
}  // namespace cv::service
