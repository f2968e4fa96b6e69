#pragma once
// The tray's icons are drawn, not stored: the product's mark (a hub with eight spokes) in
// white on a coloured square, by a small anti-aliased rasteriser, and wrapped as an ICO file
// that holds one PNG image.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::tray {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// RGBA, 8 bits a channel, row by row from the top-left corner; pixel (x, y) has its centre
// at (x + 0.5, y + 0.5).
class Canvas {
 public:
  Canvas(int width, int height, Rgb fill);
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }
  // The pixel's four channels.
  const uint8_t* at(int x, int y) const { return &rgba_[index(x, y)]; }
  void set(int x, int y, Rgb c);
  // Each channel becomes old × (1 − f) + new × f with f = alpha / 255, cut to a whole
  // number; the pixel becomes opaque.
  void blendPixel(int x, int y, Rgb c, int alpha);

 private:
  size_t index(int x, int y) const { return (size_t(y) * size_t(width_) + size_t(x)) * 4; }
  int width_, height_;
  std::vector<uint8_t> rgba_;
};

void fillCircle(Canvas& canvas, Rgb c, double cx, double cy, double radius);
void drawThickLine(Canvas& canvas, Rgb c, double x0, double y0, double x1, double y1, double width);

// The canvas as a PNG (libpng's default settings).
Result<std::string> encodePng(const Canvas& canvas);
// An ICO of one image: the 22-byte header (width and height 0 from 256 on) and the PNG.
Result<std::string> pngToIco(const Canvas& canvas, int size);

// The mark on a 32 × 32 square of the given colour, as an ICO.
Result<std::string> logoIcon(Rgb background);

inline constexpr Rgb kConnectedColour{99, 102, 241};
inline constexpr Rgb kBusyColour{245, 158, 11};
inline constexpr Rgb kIdleColour{107, 114, 128};

}  // namespace cv::tray
