#include "agent-tray/icon.hpp"

#include <png.h>

#include <gtest/gtest.h>

namespace cv::tray {
namespace {

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

// The ICO's PNG decoded by libpng, to check the pixels a viewer would show.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    EXPECT_EQ(p[3], 255) << x << "," << y;
    return {p[0], p[1], p[2]};
  }
};
Decoded decodeIco(const std::string& ico) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string png = ico.substr(22);
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  Decoded d{int(image.width), int(image.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) << image.message;
  return d;
}

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST(LogoIcon, IsTheWhiteMarkOnItsColourInAnIcoOfOnePng) {
  for (Rgb colour : {kConnectedColour, kBusyColour, kIdleColour}) {
    auto ico = logoIcon(colour);
    ASSERT_TRUE(ico) << ico.error().message();
    ASSERT_GT(ico->size(), 22u);
    EXPECT_EQ(le(*ico, 0, 2), 0u);
    EXPECT_EQ(le(*ico, 2, 2), 1u);
    EXPECT_EQ(le(*ico, 4, 2), 1u);
    EXPECT_EQ(uint8_t((*ico)[6]), 32);
    EXPECT_EQ(uint8_t((*ico)[7]), 32);
    EXPECT_EQ(le(*ico, 10, 2), 1u);
    EXPECT_EQ(le(*ico, 12, 2), 32u);
    EXPECT_EQ(le(*ico, 14, 4), ico->size() - 22);
    EXPECT_EQ(le(*ico, 18, 4), 22u);
    EXPECT_EQ(ico->substr(22, 8), "\x89PNG\r\n\x1a\n");

    auto img = decodeIco(*ico);
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 32);
    const Rgb white{255, 255, 255};
    EXPECT_TRUE(same(img.at(15, 15), white));   // the hub
    EXPECT_TRUE(same(img.at(27, 15), white));   // the dot of the spoke that points right
    EXPECT_TRUE(same(img.at(15, 27), white));   // and of the one that points down (y grows down)
    EXPECT_TRUE(same(img.at(0, 0), colour));    // square corners keep the background
    EXPECT_TRUE(same(img.at(31, 31), colour));
    EXPECT_TRUE(same(img.at(6, 12), colour));   // between two spokes
    // The spokes are anti-aliased: a pixel on a diagonal spoke's edge is neither colour.
    Rgb edge = img.at(20, 19);
    EXPECT_FALSE(same(edge, white) || same(edge, colour));

    auto again = logoIcon(colour);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ico);  // the same colour always gives the same bytes
  }
}

TEST(Rasteriser, BlendsByTheSpecifiedRuleAndClipsAtTheCanvas) {
  Canvas c(4, 4, Rgb{100, 0, 200});
  c.blendPixel(1, 1, Rgb{200, 255, 0}, 128);  // f = 128/255
  const uint8_t* p = c.at(1, 1);
  EXPECT_EQ(p[0], 150);  // 100·(1−f) + 200·f = 150.19…, cut
  EXPECT_EQ(p[1], 128);
  EXPECT_EQ(p[2], 99);   // 200·(1−f) = 99.6…, cut
  EXPECT_EQ(p[3], 255);
  // Shapes that reach past the edges are clipped, never written out of bounds (ASan).
  fillCircle(c, Rgb{1, 2, 3}, -1, -1, 3);
  drawThickLine(c, Rgb{1, 2, 3}, -10, 2, 20, 2, 3);
  EXPECT_EQ(c.at(0, 0)[0], 1);
  drawThickLine(c, Rgb{9, 9, 9}, 3, 3, 3.0001, 3, 2);  // shorter than 0.001: nothing
  EXPECT_NE(c.at(3, 3)[0], 9);
}

TEST(PngToIco, WritesZeroForSidesOf256AndMore) {
  Canvas big(256, 256, Rgb{1, 2, 3});
  auto ico = pngToIco(big, 256);
  ASSERT_TRUE(ico) << ico.error().message();
  EXPECT_EQ(uint8_t((*ico)[6]), 0);
  EXPECT_EQ(uint8_t((*ico)[7]), 0);
  EXPECT_EQ(decodeIco(*ico).width, 256);
}

}  // namespace
}  // namespace cv::tray
