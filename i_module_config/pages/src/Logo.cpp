// The about pages' logo, drawn here: a ring with a play mark, edges smoothed by coverage, stored
// premultiplied.
#include <algorithm>
#include <cmath>

#include "ModulePages.h"

namespace {

uint32_t Premultiplied(double r, double g, double b, double a) {
  a = std::clamp(a, 0.0, 1.0);
  const auto c = [a](double v) {
    return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * a * 255));
  };
  return (static_cast<uint32_t>(std::lround(a * 255)) << 24) | (c(r) << 16) | (c(g) << 8) | c(b);
}

}  // namespace

LogoBitmap DrawLogo(int width, int height) {
  LogoBitmap logo{width, height, {}};
  logo.pixels.resize(static_cast<size_t>(logo.width * logo.height));
  // The mark fills the height at the left; a wider picture gets a bar of the mark's colours.
  const double r = height / 2.0, cx = r - 0.5, cy = r - 0.5, k = height / 96.0;
  for (int y = 0; y < logo.height; ++y) {
    for (int x = 0; x < logo.width; ++x) {
      // 4 x 4 samples per pixel.
      double ring = 0, mark = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double px = x + (sx + 0.5) / 4 - 0.5 - cx, py = y + (sy + 0.5) / 4 - 0.5 - cy;
          const double d = std::hypot(px, py);
          if (d <= 46 * k && d >= 36 * k) ring += 1.0 / 16;
          // A triangle pointing right.
          if (px >= -14 * k && px <= 20 * k && std::abs(py) <= (20 * k - px) * 0.6) mark += 1.0 / 16;
          // The bar right of the mark.
          if (px > r + 4 && px < width - r - 4 && std::abs(py) <= 8 * k) ring += 1.0 / 16;
        }
      }
      const double t = static_cast<double>(y) / logo.height;
      const double a = std::max(ring, mark);
      logo.pixels[static_cast<size_t>(y * logo.width + x)] =
          ring >= mark ? Premultiplied(0.10 + 0.2 * t, 0.35 + 0.3 * t, 0.75, a)
                       : Premultiplied(0.95, 0.55, 0.10, a);
    }
  }
  return logo;
}

const LogoBitmap& AboutLogo() {
  static const LogoBitmap logo = DrawLogo(96, 96);
  return logo;
}
