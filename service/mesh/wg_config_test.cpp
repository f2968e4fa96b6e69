/*
 * Checks the key conversions against the general Base64 and hex encoders, and the configuration
 * texts against their exact expected form.
 */
#include "service/mesh/wg_config.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace cv::mesh {
namespace {

TEST(WgKeyTest, Base64ToHexAcceptsOnlyExact32ByteKeys) {
  std::string raw(32, '\0');
  // The bytes run 0, 7, 14 up to 217 and are all different, so a swapped or lost byte would show.
  for (int i = 0; i < 32; i++) raw[i] = char(i * 7);
  std::string b64 = base64Encode(raw);  // 44 characters, one pad
  ASSERT_EQ(b64.size(), 44u);
  EXPECT_EQ(wgBase64ToHex(b64), hexEncode(raw));
  struct Case {
    std::string name, input;
  } bad[] = {
      {"43 chars", b64.substr(0, 43)},
      {"45 chars", b64 + "A"},
      {"31 bytes", base64Encode(raw.substr(0, 31))},
      {"33 bytes", base64Encode(raw + "x")},
      {"surrounding space", " " + b64},
      {"line feed inside", b64.substr(0, 20) + "\n" + b64.substr(20)},
      {"empty", ""},
  };
  // The space and the line feed matter because a lenient Base64 decoder would skip them and accept
  // the key.
  for (const auto& c : bad) EXPECT_EQ(wgBase64ToHex(c.input), "") << c.name;
}

TEST(WgKeyTest, HexToBase64) {
  std::string raw(32, '\x11');
  EXPECT_EQ(hexToBase64(hexEncode(raw)), base64Encode(raw));
  // Upper-case digits are accepted as input, although the device's own spelling is lower case.
  EXPECT_EQ(hexToBase64(std::string(64, 'F')), base64Encode(std::string(32, '\xff')));
  // A pair that is not hex reads as a zero byte.
  EXPECT_EQ(hexToBase64("zz" + std::string(62, '1')), base64Encode(std::string(1, '\0') + std::string(31, '\x11')));
  EXPECT_EQ(hexToBase64(std::string(63, '1')), "");
}

TEST(WgConfigTest, Texts) {
  EXPECT_EQ(deviceInitText(std::string(32, '\x01')), "private_key=" +
                                                         hexEncode(std::string(32, '\x01')) + "\nlisten_port=0\n");
  // The mesh address comes first with its /32, then the subnets in the order given.
  EXPECT_EQ(buildAllowedIPs(*Ipv4::parse("100.64.0.7"), {*Cidr::parse("10.1.0.0/16"), *Cidr::parse("192.168.5.0/24")}),
            "allowed_ip=100.64.0.7/32\nallowed_ip=10.1.0.0/16\nallowed_ip=192.168.5.0/24\n");
}

}  // namespace
}  // namespace cv::mesh
