#include "install/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/format.h"

namespace ovl::install {

namespace {

struct RGB {
  double r, g, b;
};

// The share of a pixel covered by a shape, from the signed distance of its centre to the edge
// (negative inside): a one-pixel ramp that smooths the edges.
double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

// Signed distance to a square of half side h with corners rounded by radius r, centred at c.
double roundedSquare(double x, double y, double c, double h, double r) {
  double qx = std::abs(x - c) - (h - r), qy = std::abs(y - c) - (h - r);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

Result<std::string> IconPNG() {
  constexpr int n = kIconSide;
  constexpr double c = n / 2.0;
  const RGB top{31, 111, 120}, bottom{19, 41, 75}, gold{232, 182, 76};
  std::vector<uint8_t> pix(static_cast<size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double px = x + 0.5, py = y + 0.5, t = py / n;
      RGB col{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
      double alpha = coverage(roundedSquare(px, py, c, c - 4, 24));
      // A ring, cut on its right by a bar: the letter O with a gap, in gold.
      double d = std::hypot(px - c, py - c);
      double ring = coverage(std::abs(d - 34) - 8);
      double gap = coverage(std::max(std::abs(py - c) - 6, c + 20 - px));
      ring *= 1 - gap;
      col = {col.r + (gold.r - col.r) * ring, col.g + (gold.g - col.g) * ring, col.b + (gold.b - col.b) * ring};
      uint8_t* p = &pix[(static_cast<size_t>(y) * n + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(col.r));
      p[1] = static_cast<uint8_t>(std::lround(col.g));
      p[2] = static_cast<uint8_t>(std::lround(col.b));
      p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = n;
  image.height = n;
  image.format = PNG_FORMAT_RGBA;
  // A first call with no memory tells the size needed.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pix.data(), 0, nullptr)) {
    png_image_free(&image);
    return Fail(Errorf("png: %s", image.message));
  }
  std::string out(size, '\0');
  bool ok = png_image_write_to_memory(&image, out.data(), &size, 0, pix.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) return Fail(Errorf("png: %s", image.message));
  out.resize(size);
  return out;
}

}  // namespace ovl::install
