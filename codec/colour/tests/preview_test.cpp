// Preview converters: the matrix's worked colours, packed YUV clamps, the vector set equal to
// the portable one with guard bytes and bottom-up destinations, and libswscale.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "avc_colour/colour.h"

#ifdef HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

using namespace avc;

namespace {

// Portable first, SSE2 second. Looping over both holds each set to the worked numbers, not just to
// agreement with the other.
const preview_converters* const sets[] = {&preview_converters_portable(), &preview_converters_sse2()};

// Depends on the enum order: 4-byte members come before pv_i420_to_bgr24, 3-byte members before
// pv_i420_to_yuy2, and 2-byte members last. Buffer sizes in these tests follow from it, so a new
// member must join its own group.
int bytes_per_pixel(int m) { return m < pv_i420_to_bgr24 ? 4 : m < pv_i420_to_yuy2 ? 3 : 2; }

struct source {
  int sy, h;
  std::vector<uint8_t> y, u, v;
  // Chroma gets sy / 2 + 1 bytes a row for h full rows, which covers odd strides and 4:2:2 alike.
  // v copies the size of u, so u must stay declared before it.
  source(int sy_, int h_) : sy(sy_), h(h_), y(size_t(sy_) * h_), u(size_t(sy_ / 2 + 1) * h_), v(u.size()) {}
  // The callers pass the data() of this temporary array, which lives only until the end of the
  // full call expression; do not store that pointer.
  std::array<const uint8_t*, 3> planes() const { return {y.data(), u.data(), v.data()}; }
};

}  // namespace

TEST(avccolour_preview, colours) {
  struct c {
    // The last three cases leave the studio range to reach the clamps. For 255, 255, 0 red is
    // 1.164 * 239 - 1.596 * 128 = 73.9, so 74, while green and blue saturate.
    int y, cb, cr, r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
               {81, 90, 240, 254, 0, 0},    {145, 54, 34, 0, 255, 1},       {41, 240, 110, 0, 0, 255},
               {210, 16, 146, 255, 255, 0}, {0, 128, 128, 0, 0, 0},         {240, 255, 128, 255, 211, 255},
               {255, 255, 0, 74, 255, 255}};
  // 21 pixels leave a remainder after blocks of 8 or 16, and two rows make one full 4:2:0 pair.
  const int w = 21, h = 2;
  for (const auto* k : sets)
    for (int m = 0; m < pv_i420_to_yuy2; ++m)
      for (const auto& t : cases) {
        source s(w, h);
        std::fill(s.y.begin(), s.y.end(), uint8_t(t.y));
        std::fill(s.u.begin(), s.u.end(), uint8_t(t.cb));
        std::fill(s.v.begin(), s.v.end(), uint8_t(t.cr));
        const int bpp = bytes_per_pixel(m);
        std::vector<uint8_t> d(size_t(w) * bpp * h, 7);
        k->fn[m](d.data(), w * bpp, w, s.planes().data(), w, h);
        // First, middle and last pixel of the second row; the fill value 7 matches no expected
        // colour, so a skipped pixel fails.
        for (int x : {0, 9, 20}) {
          const uint8_t* p = &d[size_t(w) * bpp + size_t(x) * bpp];
          EXPECT_EQ(p[0], t.b) << k->name << " " << m << " y=" << t.y;
          EXPECT_EQ(p[1], t.g) << k->name << " " << m << " y=" << t.y;
          EXPECT_EQ(p[2], t.r) << k->name << " " << m << " y=" << t.y;
          if (bpp == 4) {
            EXPECT_EQ(p[3], 255);
          }
        }
      }
}

TEST(avccolour_preview, packed_yuv_clamps_and_odd_width) {
  const uint8_t ys[] = {0, 15, 16, 235, 236, 255}, yw[] = {16, 16, 16, 235, 235, 235};
  const uint8_t cs[] = {0, 16, 240, 241, 255}, cw[] = {16, 16, 240, 240, 240};
  for (const auto* k : sets)
    for (int m = pv_i420_to_yuy2; m < preview_member_count; ++m) {
      const bool uyvy = m >= pv_i420_to_uyvy;
      const int w = 33, h = 2;
      // The converter receives only the luma stride, 34 here, so the second chroma row is laid out
      // at 34 / 2 = 17.
      source s(w + 1, h);
      for (int x = 0; x <= w; ++x) {
        s.y[x] = s.y[w + 1 + x] = ys[x % 6];
      }
      for (int j = 0; j < 17; ++j) {
        s.u[j] = s.u[17 + j] = cs[j % 5];
        // Cr runs two steps ahead of Cb, so swapped chroma planes give wrong values.
        s.v[j] = s.v[17 + j] = cs[(j + 2) % 5];
      }
      std::vector<uint8_t> d(size_t(2 * w + 2) * h, 0x77);
      k->fn[m](d.data(), 2 * w + 2, w + 1, s.planes().data(), w, h);
      for (int r = 0; r < h; ++r) {
        const uint8_t* row = &d[size_t(2 * w + 2) * r];
        // Luma x lands at byte 2x, plus 1 for UYVY: pixel 3 is byte 6 in YUY2 and byte 7 in UYVY.
        for (int x = 0; x < w; ++x)
          EXPECT_EQ(row[(x & ~1) * 2 + (uyvy ? 1 : 0) + 2 * (x & 1)], yw[x % 6]) << k->name;
        for (int j = 0; j < 17; ++j) EXPECT_EQ(row[4 * j + (uyvy ? 0 : 1)], cw[j % 5]) << k->name;
        for (int j = 0; j < 16; ++j) EXPECT_EQ(row[4 * j + (uyvy ? 2 : 3)], cw[(j + 2) % 5]) << k->name;
        EXPECT_EQ(row[66], 0x77);  // the last pixel's Cr is not written
      }
    }
}

// The vector set equals the portable one over odd sizes, odd strides, bottom-up pitches; nothing
// outside the covered area is written.
TEST(avccolour_preview, sse2_equals_portable) {
  std::mt19937 rng(4);
  for (int trial = 0; trial < 200; ++trial) {
    const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9), sy = w + int(rng() % 9);
    source s(sy, h);
    for (auto* p : {&s.y, &s.u, &s.v})
      for (auto& b : *p) b = uint8_t(trial % 3 == 1 ? ((rng() & 1) ? 255 : 0) : rng());
    for (int m = 0; m < preview_member_count; ++m) {
      const int bpp = bytes_per_pixel(m), pitch = w * bpp + int(rng() % 4);
      const bool up = rng() & 1;
      std::vector<uint8_t> a(size_t(pitch) * h + 32, 0x5C), b = a;
      // Bottom-up output starts at the last row in memory and steps back by the pitch, so picture
      // row r lands at memory row h - 1 - r.
      auto top = [&](std::vector<uint8_t>& d) { return up ? d.data() + size_t(pitch) * (h - 1) : d.data(); };
      preview_converters_portable().fn[m](top(a), up ? -pitch : pitch, sy, s.planes().data(), w, h);
      preview_converters_sse2().fn[m](top(b), up ? -pitch : pitch, sy, s.planes().data(), w, h);
      ASSERT_EQ(a, b) << "member " << m << " w=" << w << " h=" << h << " sy=" << sy;
      // Relies on 4:2:0 members having even enum values and 4:2:2 members odd ones.
      const bool c420 = (m & 1) == 0;
      if (c420 && (h & 1)) {  // the odd last row is not written
        const uint8_t* last = up ? a.data() : a.data() + size_t(pitch) * (h - 1);
        for (int i = 0; i < pitch; ++i) ASSERT_EQ(last[i], 0x5C);
      }
      for (int r = 0; r < h; ++r) {
        const uint8_t* row = top(a) + ptrdiff_t(up ? -pitch : pitch) * r;
        // For 2-byte members of odd width the check starts one byte later, at 2w + 1; from there
        // to the pitch the fill must survive.
        for (int i = (w * bpp + (bpp == 2 && (w & 1) ? 1 : 0)); i < pitch; ++i) ASSERT_EQ(row[i], 0x5C) << m;
      }
    }
  }
  // Wider than the 4,096 pixels a stack staging would hold.
  const int w = 4100;
  source s(w, 2);
  for (size_t i = 0; i < s.y.size(); ++i) s.y[i] = uint8_t(i * 7);
  std::vector<uint8_t> a(size_t(w) * 4 * 2), b(a.size());
  preview_converters_portable().fn[pv_i420_to_bgra](a.data(), 4 * w, w, s.planes().data(), w, 2);
  preview_converters_sse2().fn[pv_i420_to_bgra](b.data(), 4 * w, w, s.planes().data(), w, 2);
  EXPECT_EQ(a, b);
  // Both buffers start as zeros and would also compare equal if neither were written. The alpha of
  // the first row's last pixel proves that the conversion reached column 4099.
  EXPECT_NE(a[4 * 4099 + 3], 0);
}

TEST(avccolour_preview, converter_for_fourcc) {
  auto cc = [](const char* s) {
    // Copying the four characters keeps their memory order, so the code has the first character at
    // the lowest address whatever the host's byte order.
    uint32_t f;
    std::memcpy(&f, s, 4);
    return f;
  };
  // The flag picks 4:2:0 when true and 4:2:2 when false. Comparing function pointers ties the
  // lookup to the SSE2 set.
  EXPECT_EQ(preview_converter_for(cc("BGRA"), true), preview_converters_sse2().fn[pv_i420_to_bgra]);
  EXPECT_EQ(preview_converter_for(cc("BGR4"), false), preview_converters_sse2().fn[pv_i422_to_bgra]);
  EXPECT_EQ(preview_converter_for(cc("BGR3"), true), preview_converters_sse2().fn[pv_i420_to_bgr24]);
  EXPECT_EQ(preview_converter_for(cc("YUYV"), false), preview_converters_sse2().fn[pv_i422_to_yuy2]);
  EXPECT_EQ(preview_converter_for(cc("UYVY"), true), preview_converters_sse2().fn[pv_i420_to_uyvy]);
  EXPECT_EQ(preview_converter_for(cc("I420"), true), nullptr);
}

#ifdef HAVE_SWSCALE
// BGRA and BGR3 from 4:2:0 against libswscale with nearest chroma: within 1.
TEST(avccolour_preview, rgb_against_swscale) {
  const int w = 64, h = 32;
  std::mt19937 rng(6);
  source s(w, h);
  // Luma stays in 16..235 and chroma in 16..240, so the input clamps for out-of-range samples play
  // no part in the comparison.
  for (auto& b : s.y) b = uint8_t(16 + rng() % 220);
  for (auto* p : {&s.u, &s.v})
    for (auto& b : *p) b = uint8_t(16 + rng() % 225);
  for (int m : {pv_i420_to_bgra, pv_i420_to_bgr24}) {
    const int bpp = bytes_per_pixel(m);
    std::vector<uint8_t> d(size_t(w) * bpp * h), ref(d.size());
    preview_converters_sse2().fn[m](d.data(), w * bpp, w, s.planes().data(), w, h);
    SwsContext* c =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, bpp == 4 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24,
                       SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const uint8_t* in[3] = {s.y.data(), s.u.data(), s.v.data()};
    int in_stride[3] = {w, w / 2, w / 2};
    uint8_t* out[1] = {ref.data()};
    int out_stride[1] = {w * bpp};
    sws_scale(c, in, in_stride, 0, h, out, out_stride);
    sws_freeContext(c);
    for (size_t i = 0; i < d.size(); ++i) {
      // Alpha is left out; only the colour bytes are compared.
      if (bpp == 4 && i % 4 == 3) continue;
      ASSERT_NEAR(d[i], ref[i], 1) << "member " << m << " byte " << i;
    }
  }
}
#endif
