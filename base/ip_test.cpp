/*
 * Checks which address, prefix and endpoint texts are accepted, and that accepted addresses and
 * prefixes give the expected value or network form. Bad texts are tried one by one, and the text
 * is printed on failure.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Ipv4, ParsesStrictly) {
  EXPECT_EQ(Ipv4::parse("100.64.0.1")->toString(), "100.64.0.1");
  EXPECT_EQ(Ipv4::parse("0.0.0.0")->value, 0u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-1",
                          "1.2.3.4\n", "a.b.c.d", "::1"})
    EXPECT_FALSE(Ipv4::parse(bad)) << bad;
}

TEST(Cidr, ContainsAndNormalises) {
  auto mesh = *Cidr::parse("100.64.0.0/10");
  // A /10 keeps the top two bits of the second part: 127 & 192 is 64, but 128 & 192 is 128.
  EXPECT_TRUE(mesh.contains(*Ipv4::parse("100.127.255.254")));
  EXPECT_FALSE(mesh.contains(*Ipv4::parse("100.128.0.1")));
  EXPECT_EQ(Cidr::parse("10.1.2.3/8")->toString(), "10.0.0.0/8");
  // A zero-length prefix has mask 0, so every address matches.
  EXPECT_TRUE(Cidr::parse("0.0.0.0/0")->contains(*Ipv4::parse("8.8.8.8")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/-0", "10.0.0.0/+8", "10.0.0/8", "10.0.0.0/8x"})
    EXPECT_FALSE(Cidr::parse(bad)) << bad;
}

TEST(HostPort, AcceptsEndpointsAndRejectsInjection) {
  for (const char* good : {"1.2.3.4:51820", "relay.example.com:443", "[2001:db8::1]:51820"})
    EXPECT_TRUE(checkHostPort(good)) << good;
  for (const char* bad : {"1.2.3.4", ":51820", "1.2.3.4:0", "1.2.3.4:70000", "1.2.3.4:51820\npublic_key=x",
                          "host name:1", "1.2.3.4:51820 ", "2001:db8::1:51820", "a=b:1"})
    EXPECT_FALSE(checkHostPort(bad)) << bad;
}

}  // namespace
}  // namespace cv
