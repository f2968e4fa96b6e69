/*
 * Pins the header's byte layout and the decoder's refusals, without a session or connection.
 */
#include "yamux/frame.hpp"

#include <gtest/gtest.h>

namespace cv::yamux {
namespace {

TEST(YamuxFrame, HeaderIsBigEndianOnTheWire) {
  // Every byte of the id and length differs, so a swapped or shifted byte shows up. SYN and FIN
  // give 0x1 | 0x4 = 5, the fourth byte expected below.
  Header h{.type = FrameType::WindowUpdate, .flags = kFlagSyn | kFlagFin, .streamId = 0x01020304, .length = 0x0a0b0c0d};
  auto b = encodeHeader(h);
  const unsigned char want[] = {0, 1, 0, 5, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_EQ(std::string(b.data(), b.size()), std::string(reinterpret_cast<const char*>(want), sizeof want));
  auto back = decodeHeader(std::string_view(b.data(), b.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, FrameType::WindowUpdate);
  EXPECT_TRUE(back->has(kFlagSyn) && back->has(kFlagFin) && !back->has(kFlagAck));
  EXPECT_EQ(back->streamId, 0x01020304u);
  EXPECT_EQ(back->length, 0x0a0b0c0du);
}

// Each case breaks one rule; type 4 is the first value past GoAway. The explicit string lengths
// are needed because the bytes contain zeros, at which a plain C string would end.
TEST(YamuxFrame, RefusesWhatIsNotYamux) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"version 1", std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), "invalid protocol version 1"},
      {"type 4", std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12), "invalid message type 4"},
      {"short", std::string("\x00\x00\x00", 3), "short header"},
  };
  for (const auto& c : cases) {
    auto h = decodeHeader(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_NE(h.error().message().find(c.error), std::string::npos) << c.name << ": " << h.error().message();
  }
}

}  // namespace
}  // namespace cv::yamux
