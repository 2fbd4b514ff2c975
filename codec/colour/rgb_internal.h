// Integer RGB to YCbCr arithmetic shared by every RGB member (32-bit and 24-bit sources).
// Components are scaled by 64 (green by 128, at half its weight) before a signed high-half
// multiplication, so each product keeps six fraction bits within 16-bit lanes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace avc::rgb {

// Studio range (BGR4/BGR3: luma 16..235) or full range (R32C/R24C).
struct coeffs {
  bool studio;
  int ku, kv;
};
inline constexpr coeffs studio_coeffs{true, 16244, 20530};
inline constexpr coeffs full_coeffs{false, 18914, 23906};

inline int mulhi(int a, int k) { return (a * k) >> 16; }

inline int luma_sum(int b, int g, int r) {
  return mulhi(g * 128, 19237) + mulhi(r * 64, 19597) + mulhi(b * 64, 7471);
}
inline uint8_t luma(const coeffs& c, int l) {
  const int y = c.studio ? (mulhi(l, 28142) + 528) >> 5 : (l + 32) >> 6;
  return uint8_t(std::min(255, y));
}
inline uint8_t chroma(int d, int k) { return uint8_t(std::clamp((mulhi(d, k) + 8224) >> 6, 0, 255)); }

// Converts chroma columns [c0, c1) of one row (4:2:2, b null) or a row pair (4:2:0, a first).
inline void span(const coeffs& c, int bpp, const uint8_t* a, const uint8_t* b, uint8_t* ya, uint8_t* yb,
                 uint8_t* u, uint8_t* v, int c0, int c1) {
  for (int j = c0; j < c1; ++j) {
    const uint8_t* p = a + 2 * bpp * j;
    const uint8_t* q = p + bpp;
    const int l0 = luma_sum(p[0], p[1], p[2]), l1 = luma_sum(q[0], q[1], q[2]);
    ya[2 * j] = luma(c, l0);
    ya[2 * j + 1] = luma(c, l1);
    int du = 64 * (p[0] + q[0]) - l0 - l1;
    int dv = 64 * (p[2] + q[2]) - l0 - l1;
    if (b) {
      const uint8_t* s = b + 2 * bpp * j;
      const uint8_t* t = s + bpp;
      const int m0 = luma_sum(s[0], s[1], s[2]), m1 = luma_sum(t[0], t[1], t[2]);
      yb[2 * j] = luma(c, m0);
      yb[2 * j + 1] = luma(c, m1);
      const int hl = (m0 + m1) >> 1;
      du = (du >> 1) + 32 * (s[0] + t[0]) - hl;
      dv = (dv >> 1) + 32 * (s[2] + t[2]) - hl;
    }
    u[j] = chroma(du, c.ku);
    v[j] = chroma(dv, c.kv);
  }
}

// Member layout: format (bgr4, r32c, bgr3, r24c) x mode (frame, field, 4:2:2).
inline int member_bpp(int m) { return m < 6 ? 4 : 3; }
inline const coeffs& member_coeffs(int m) { return (m / 3) % 2 == 0 ? studio_coeffs : full_coeffs; }
inline int member_mode(int m) { return m % 3; }

}  // namespace avc::rgb
