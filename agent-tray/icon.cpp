/*
 * Draws the tray logo in memory and packs it as an icon file with one PNG image inside. Shapes are
 * painted straight onto an RGBA canvas: each visits the pixels in its clipped box, measures the
 * distance from the pixel centre to the shape, and lets that distance decide between full colour,
 * a blend and no change. Later shapes cover earlier ones. The finished canvas goes through
 * encodePng, and pngToIco puts the icon header in front.
 */
#include "agent-tray/icon.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cv::tray {

namespace {

constexpr int kIconSize = 32;
constexpr uint8_t kOpaque = 255;
constexpr Rgb kWhite{255, 255, 255};

// The pixels a shape reaching `reach` around [lo, hi] can touch, clipped to the canvas.
std::pair<int, int> span(double lo, double hi, double reach, int extent) {
  // The extra pixel leaves room for the blended rim. A circle at 16 with radius 3 gives 12 to 20.
  // A shape wholly off the canvas gives a first value above the last, so the loops do nothing.
  return {std::max(0, int(std::floor(lo - reach - 1))), std::min(extent - 1, int(std::ceil(hi + reach + 1)))};
}

// Full colour well inside the edge, blended across it, untouched beyond.
void paintByDistance(Canvas& canvas, int x, int y, Rgb c, double d, double edge) {
  // With an edge of 3, a distance of 2.5 is full colour, 3 blends with alpha 127, and 3.5 leaves
  // the pixel as it was.
  if (d <= edge - 0.5) canvas.set(x, y, c);
  else if (d < edge + 0.5) canvas.blendPixel(x, y, c, int((edge + 0.5 - d) * 255));
}

void appendLe(std::string& out, uint32_t value, int bytes) {
  // Lowest byte first whatever the machine's own order: 22 in four bytes is 16 00 00 00 in hex.
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

}  // namespace

Canvas::Canvas(int width, int height, Rgb fill) : width_(width), height_(height), rgba_(size_t(width) * height * 4) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) set(x, y, fill);
}

// Does no range check of its own; the shapes stay on the canvas because span clips their loops.
void Canvas::set(int x, int y, Rgb c) {
  uint8_t* p = &rgba_[index(x, y)];
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = kOpaque;
}

void Canvas::blendPixel(int x, int y, Rgb c, int alpha) {
  const double f = alpha / 255.0;
  uint8_t* p = &rgba_[index(x, y)];
  auto mix = [f](uint8_t old, uint8_t fresh) { return uint8_t(old * (1 - f) + fresh * f); };
  p[0] = mix(p[0], c.r), p[1] = mix(p[1], c.g), p[2] = mix(p[2], c.b), p[3] = kOpaque;
}

void fillCircle(Canvas& canvas, Rgb c, double cx, double cy, double radius) {
  auto [x0, x1] = span(cx, cx, radius, canvas.width());
  auto [y0, y1] = span(cy, cy, radius, canvas.height());
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) paintByDistance(canvas, x, y, c, std::hypot(x + 0.5 - cx, y + 0.5 - cy), radius);
}

void drawThickLine(Canvas& canvas, Rgb c, double x0, double y0, double x1, double y1, double width) {
  const double h = width / 2, dx = x1 - x0, dy = y1 - y0, length2 = dx * dx + dy * dy;
  // A line this short would divide by a length near zero below, so it draws nothing, not even a
  // dot.
  if (std::sqrt(length2) < 0.001) return;
  auto [px0, px1] = span(std::min(x0, x1), std::max(x0, x1), h, canvas.width());
  auto [py0, py1] = span(std::min(y0, y1), std::max(y0, y1), h, canvas.height());
  for (int y = py0; y <= py1; ++y)
    for (int x = px0; x <= px1; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // The position along the line of the point nearest to this pixel, 0 at the start and 1 at
      // the end. Clamping gives round ends: on a line from (0,0) to (10,0), a pixel centre at x =
      // 12 gives 1.2, becomes 1, and is measured from the end point.
      const double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / length2, 0.0, 1.0);
      paintByDistance(canvas, x, y, c, std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)), h);
    }
}

Result<std::string> encodePng(const Canvas& canvas) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(canvas.width());
  image.height = png_uint_32(canvas.height());
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto* pixels = canvas.rgba().data();
  // With no buffer, libpng only reports the size needed; the second call writes the data and sets
  // the size to the bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr))
    return fail(std::string("png: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr))
    return fail(std::string("png: ") + image.message);
  out.resize(size);
  return out;
}

// The canvas must be square with `size` as its side, since the header takes its dimensions from
// `size` alone.
Result<std::string> pngToIco(const Canvas& canvas, int size) {
  auto png = encodePng(canvas);
  if (!png) return fail(png.error());
  // Six bytes of file header plus sixteen for the one image entry; it is also the offset at which
  // the PNG starts.
  constexpr uint32_t kHeaderBytes = 22;
  // The field is a single byte, and the icon format writes a side of 256 as 0.
  const uint8_t side = size < 256 ? uint8_t(size) : 0;
  std::string ico;
  appendLe(ico, 0, 2);  // reserved
  appendLe(ico, 1, 2);  // icon
  appendLe(ico, 1, 2);  // one image
  ico.push_back(char(side));
  ico.push_back(char(side));
  ico.push_back(0);     // no palette
  ico.push_back(0);     // reserved
  appendLe(ico, 1, 2);  // planes
  appendLe(ico, 32, 2);  // bits per pixel
  appendLe(ico, uint32_t(png->size()), 4);
  appendLe(ico, kHeaderBytes, 4);
  return ico + *png;
}

Result<std::string> logoIcon(Rgb background) {
  Canvas canvas(kIconSize, kIconSize, background);
  const double c = kIconSize / 2.0;
  for (int k = 0; k < 8; ++k) {
    // Eight spokes, 45 degrees apart. Each dot reaches from 10.2 to 13 from the centre, so it
    // overlaps the spoke's end at 10.3 and stays inside the canvas half-width of 16.
    const double a = k * std::numbers::pi / 4, cs = std::cos(a), sn = std::sin(a);
    drawThickLine(canvas, kWhite, c + 3 * cs, c + 3 * sn, c + 10.3 * cs, c + 10.3 * sn, 1.1);
    fillCircle(canvas, kWhite, c + 11.6 * cs, c + 11.6 * sn, 1.4);
  }
  fillCircle(canvas, kWhite, c, c, 3);
  return pngToIco(canvas, kIconSize);
}

}  // namespace cv::tray
