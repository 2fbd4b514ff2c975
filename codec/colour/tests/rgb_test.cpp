// RGB kernels, their converters and the per-sample converters (above 8 bits, v210, 10-bit
// planar): worked values, every vector set equal to the portable one, libswscale and ffmpeg.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "avc_colour/colour.h"
#include "suite_test/test_env.h"

#ifdef HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

using namespace avc;

namespace {

// Planes with guard bytes: every byte not written keeps its fill.
struct planes_buf {
  int stride, h;
  std::vector<uint8_t> y, u, v;
  // Each plane has its own fill and 64 spare bytes after its last row, so a write into the wrong
  // plane or a short overrun shows up in the comparison. Chroma has h rows, enough for 4:2:2.
  planes_buf(int stride_, int h_)
      : stride(stride_),
        h(h_),
        y(size_t(stride_) * h_ + 64, 0xAA),
        u(size_t(stride_ / 2 + 1) * h_ + 64, 0xBB),
        v(size_t(stride_ / 2 + 1) * h_ + 64, 0xCC) {}
  // Compares whole vectors, with row padding and guard bytes. stride and h are not compared, so
  // both sides should be built with the same sizes.
  bool operator==(const planes_buf& o) const { return y == o.y && u == o.u && v == o.v; }
};

// Hides the two kernel signatures from the tests: a member with a null plain entry is called
// through stream, which also takes a scratch buffer.
void run_rgb(const rgb_kernels& k, int m, const uint8_t* src, int pitch, planes_buf& p, int w, int h) {
  uint8_t* const pl[3] = {p.y.data(), p.u.data(), p.v.data()};
  if (k.plain[m]) {
    k.plain[m](src, pitch, p.stride, pl, w, h);
  } else {
    // The 16 extra bytes leave room to move the start up to a 16-byte boundary. An address ending
    // in 5 moves by 11, an aligned one by 0, and the largest move is 15.
    std::vector<uint8_t> s(rgb_scratch_size(m, w) + 16);
    uint8_t* aligned = s.data() + ((16 - (reinterpret_cast<uintptr_t>(s.data()) & 15)) & 15);
    k.stream[m](src, pitch, p.stride, pl, w, h, aligned);
  }
}

// The tests with worked values loop over these three sets, so the portable set is itself checked
// before it serves as the reference elsewhere.
const rgb_kernels* const all_sets[] = {&rgb_kernels_portable(), &rgb_kernels_sse2(), &rgb_kernels_sse2_nt()};

// A picture of w x h pixels of bpp bytes from a colour function, top row first.
template <class F>
std::vector<uint8_t> picture(int w, int h, int bpp, int pitch, F&& colour) {
  // Bytes between w * bpp and the pitch keep 0x5A, which differs from most picture content, so
  // reading row padding as pixels tends to change the result.
  std::vector<uint8_t> s(size_t(pitch) * h, 0x5A);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const auto c = colour(x, r);
      uint8_t* p = &s[size_t(r) * pitch + size_t(x) * bpp];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      // The fourth byte varies with position. A kernel that let it leak into luma or chroma would
      // break the uniform colours and the match with the 24-bit members.
      if (bpp == 4) p[3] = uint8_t(x * 37 + r);
    }
  return s;
}

}  // namespace

TEST(avccolour_rgb, uniform_colours) {
  // Source bytes are in B, G, R order; studio and full hold Y, Cb, Cr for the two ranges. Pure red
  // in full range has luma 0.299 * 255 = 76.2, so 76.
  struct row {
    uint8_t b, g, r;
    int studio[3], full[3];
  };
  const row rows[] = {
      {0, 0, 0, {16, 128, 128}, {0, 128, 128}},         {255, 255, 255, {235, 128, 128}, {255, 128, 128}},
      {0, 0, 255, {81, 90, 240}, {76, 84, 255}},        {0, 255, 0, {145, 54, 34}, {150, 42, 19}},
      {255, 0, 0, {41, 240, 110}, {29, 255, 107}},      {0, 255, 255, {210, 16, 146}, {226, 0, 149}},
      {128, 128, 128, {126, 128, 128}, {128, 128, 128}}};
  // A width of 22 is a block of 16 plus a remainder, and four rows satisfy the field members,
  // which work on groups of four.
  const int w = 22, h = 4;
  for (const auto* k : all_sets)
    for (int m = 0; m < rgb_member_count; ++m)
      for (const auto& c : rows) {
        // 32-bit members come first in the enum, so everything from rk_bgr3_i420_frame onward
        // reads 3 bytes a pixel.
        const int bpp = m < rk_bgr3_i420_frame ? 4 : 3;
        const auto src = picture(w, h, bpp, w * bpp, [&](int, int) {
          return std::array<uint8_t, 3>{c.b, c.g, c.r};
        });
        planes_buf p(w, h);
        run_rgb(*k, m, src.data(), w * bpp, p, w, h);
        // Members come in threes (frame, field, 4:2:2), and the threes alternate between studio
        // and full range. Member 4 gives 4 / 3 = 1, which is odd, so full range applies.
        const int* want = (m / 3) % 2 == 0 ? c.studio : c.full;
        // Looks at the last pixel of the last row and, below, at the last sample of the second
        // chroma row, where a remainder loop would do the work.
        EXPECT_EQ(p.y[w * 3 + 21], want[0]) << k->name << " member " << m;
        EXPECT_EQ(p.u[w / 2 + 10], want[1]) << k->name << " member " << m;
        EXPECT_EQ(p.v[w / 2 + 10], want[2]) << k->name << " member " << m;
      }
}

TEST(avccolour_rgb, row_order_and_lane_order) {
  // Row order of a 4:2:0 block: the first row's difference is halved after the subtraction.
  const uint8_t a[] = {66, 137, 52, 0, 17, 122, 233, 0}, b[] = {221, 113, 254, 0, 165, 25, 112, 0};
  for (const auto* k : all_sets)
    for (int swap = 0; swap < 2; ++swap) {
      // Two rows with a pitch of 16, of which only the first 8 bytes hold the two pixels.
      std::vector<uint8_t> src(32, 0);
      std::memcpy(&src[0], swap ? b : a, 8);
      std::memcpy(&src[16], swap ? a : b, 8);
      planes_buf p(2, 2);
      run_rgb(*k, rk_bgr4_i420_frame, src.data(), 16, p, 2, 2);
      // Studio luma of the first pixel is 16 + 0.257 * 52 + 0.504 * 137 + 0.098 * 66 = 104.9, so
      // 105.
      if (!swap) {
        EXPECT_EQ(p.y[0], 105);
        EXPECT_EQ(p.y[1], 139);
        EXPECT_EQ(p.y[2], 160);
        EXPECT_EQ(p.y[3], 74);
      }
      // Swapping the rows moves Cb by one, so the two rows are not interchangeable in the average.
      // A vector version that averages them symmetrically would fail one of the two orders.
      EXPECT_EQ(p.u[0], swap ? 127 : 126) << k->name;
      EXPECT_EQ(p.v[0], 155) << k->name;
    }
  // 24-bit lane order: both rows hold the bytes 0..47.
  const int studio[] = {17, 20, 22, 25, 27, 30, 32, 35, 38, 40, 43, 45, 48, 50, 53, 56};
  // Pixel x holds bytes 3x to 3x + 2, so full-range luma is 3x + 1, and a shuffled or dropped lane
  // breaks the steady step of 3.
  const int full[] = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46};
  std::vector<uint8_t> src(96);
  // Both rows are identical, so averaging them for chroma cannot hide or cause an error.
  for (int i = 0; i < 96; ++i) src[i] = uint8_t(i % 48);
  for (const auto* k : all_sets)
    for (int m : {rk_bgr3_i420_frame, rk_r24c_i420_frame}) {
      planes_buf p(16, 2);
      run_rgb(*k, m, src.data(), 48, p, 16, 2);
      for (int x = 0; x < 16; ++x)
        EXPECT_EQ(p.y[x], m == rk_bgr3_i420_frame ? studio[x] : full[x]) << k->name << " " << x;
      for (int j = 0; j < 8; ++j) {
        // The three channels differ by the same amounts in each pixel, so chroma is constant along
        // the row and the same for both members.
        EXPECT_EQ(p.u[j], 127);
        EXPECT_EQ(p.v[j], 129);
      }
    }
}

// Every set equals the portable one, and every 24-bit member its 32-bit counterpart, over odd
// sizes, padded and negative pitches and odd strides; bytes outside the covered area stay.
TEST(avccolour_rgb, every_set_equals_portable) {
  // A fixed seed repeats the same sizes and pixels on each run, so a failing trial can be
  // reproduced.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9), stride = w + int(rng() % 9);
    const bool flip = rng() & 1;
    // The picture in display order. The 32-bit, 24-bit, top-down and bottom-up sources are all
    // built from it, which makes their outputs comparable.
    std::vector<std::array<uint8_t, 3>> px(size_t(w) * h);
    for (auto& c : px)
      for (auto& b : c) b = uint8_t(trial % 3 == 1 ? ((rng() & 1) ? 255 : 0) : rng());
    auto colour = [&](int x, int r) { return px[size_t(r) * w + x]; };
    for (int m = 0; m < rgb_member_count; ++m) {
      const int bpp = m < rk_bgr3_i420_frame ? 4 : 3, pitch = w * bpp + int(rng() % 5);
      // Bottom-up storage: address of the last row in memory and the negated pitch.
      auto src = picture(w, h, bpp, pitch, [&](int x, int r) { return colour(x, flip ? h - 1 - r : r); });
      const uint8_t* top = flip ? src.data() + size_t(pitch) * (h - 1) : src.data();
      const int sp = flip ? -pitch : pitch;
      // A fresh destination for each run: leftover output from an earlier member would hide a
      // sample that this one fails to write.
      planes_buf ref(stride, h);
      run_rgb(rgb_kernels_portable(), m, top, sp, ref, w, h);
      for (const auto* k : {&rgb_kernels_sse2(), &rgb_kernels_sse2_nt()}) {
        planes_buf got(stride, h);
        run_rgb(*k, m, top, sp, got, w, h);
        ASSERT_TRUE(got == ref) << k->name << " member " << m << " w=" << w << " h=" << h
                                << " stride=" << stride;
      }
      if (bpp == 4) {
        // The 24-bit members repeat the order of the 32-bit ones, so adding the first 24-bit index
        // gives the counterpart.
        const int m3 = m + rk_bgr3_i420_frame;
        // This source is always top-down and unpadded, while ref may come from bottom-up, padded
        // storage. The match therefore also shows that orientation and padding do not affect the
        // output.
        auto s3 = picture(w, h, 3, 3 * w, colour);
        planes_buf got(stride, h);
        run_rgb(rgb_kernels_sse2(), m3, s3.data(), 3 * w, got, w, h);
        ASSERT_TRUE(got == ref) << "24-bit member " << m3 << " w=" << w << " h=" << h;
      }
    }
  }
}

TEST(avccolour_rgb, covered_area_only) {
  // W = 17, H = 5, frame member: column 16 and row 4 stay, the last pixel has no influence.
  for (const auto* k : all_sets) {
    auto src = picture(17, 5, 4, 68, [](int x, int r) {
      return std::array<uint8_t, 3>{uint8_t(x * 9), uint8_t(r * 40), 7};
    });
    planes_buf a(17, 5), b(17, 5);
    run_rgb(*k, rk_bgr4_i420_frame, src.data(), 68, a, 17, 5);
    // Column 16 starts at byte 16 * 4 = 64. With width 17 it has no partner, so changing it
    // between the two runs must change nothing.
    for (int r = 0; r < 5; ++r) std::memset(&src[size_t(r) * 68 + 64], 0xEE, 4);
    // Row 4, the unpaired last row, is overwritten as well before the second run.
    for (size_t i = 4 * 68; i < src.size(); ++i) src[i] = 0x11;
    run_rgb(*k, rk_bgr4_i420_frame, src.data(), 68, b, 17, 5);
    EXPECT_TRUE(a == b) << k->name;
    for (int r = 0; r < 5; ++r) EXPECT_EQ(a.y[size_t(r) * 17 + 16], 0xAA);
    for (int x = 0; x < 17; ++x) EXPECT_EQ(a.y[4 * 17 + x], 0xAA);
    // With stride 17 a chroma row is 8 bytes, so this is the start of chroma row 2; five source
    // rows fill only rows 0 and 1.
    EXPECT_EQ(a.u[2 * 8], 0xBB);
    // Field member with H = 6: chroma rows 2 onward untouched.
    planes_buf f(17, 6);
    auto s6 = picture(17, 6, 4, 68, [](int x, int r) {
      return std::array<uint8_t, 3>{uint8_t(x), uint8_t(r), 9};
    });
    run_rgb(*k, rk_bgr4_i420_field, s6.data(), 68, f, 17, 6);
    // Six rows hold one complete group of four for the field member, so luma stops before row 4
    // and chroma before row 2.
    EXPECT_EQ(f.y[4 * 17], 0xAA);
    EXPECT_EQ(f.u[2 * 8], 0xBB);
  }
}

namespace {

// Builds an 8-bit job whose source and destination have the same size. The job keeps raw pointers
// into y, u and v, so the caller must keep these vectors alive and not resize them before the
// dispatch.
colour_convert_job job_for(std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v, int w,
                           int h, const uint8_t* src, int pitch, bool c422) {
  colour_convert_job j{};
  y.assign(size_t(w) * h, 0);
  // c422 decides only the number of chroma rows and is not recorded in the job; the target passed
  // to the dispatch has to agree with it.
  u.assign(size_t(w / 2) * (c422 ? h : h / 2), 0);
  v.assign(u.size(), 0);
  j.dst_y = y.data();
  j.dst_u = u.data();
  j.dst_v = v.data();
  j.src = src;
  j.width = w;
  j.height = h;
  j.stride = w;
  j.chroma_stride = w / 2;
  j.src_width = w;
  j.src_height = h;
  // The pitch is in bytes and may be negative, in which case src must already point at the last
  // row in memory.
  j.src_pitch = pitch;
  j.progressive = 1;
  j.bit_depth = 8;
  j.chroma_bit_depth = 8;
  return j;
}

struct deep_planes {
  std::vector<uint16_t> y, u, v;
};
// Call this after job_for, which returns a new job without 16-bit planes. It adds those planes and
// raises both depths; the 8-bit pointers stay set.
void make_deep(colour_convert_job& j, deep_planes& d, int w, int h, bool c422, int depth) {
  // 0xDEAD is 57005, beyond what 10 bits can hold, so a sample left unwritten cannot pass for a
  // converted one.
  d.y.assign(size_t(w) * h, 0xDEAD);
  d.u.assign(size_t(w / 2) * (c422 ? h : h / 2), 0xDEAD);
  d.v.assign(d.u.size(), 0xDEAD);
  j.dst_y16 = d.y.data();
  j.dst_u16 = d.u.data();
  j.dst_v16 = d.v.data();
  j.bit_depth = depth;
  j.chroma_bit_depth = depth;
}

}  // namespace

#ifdef HAVE_SWSCALE
// BGR3 and BGR4 to I420 through the table against libswscale's BT.601 studio-range matrix,
// on 2 x 2 blocks of one colour so chroma siting does not matter: within 1.
TEST(avccolour_rgb, bgr_against_swscale) {
  colour_select_kernels();
  const int w = 64, h = 48;
  std::mt19937 rng(3);
  std::vector<std::array<uint8_t, 3>> blocks(size_t(w / 2) * (h / 2));
  for (auto& c : blocks)
    for (auto& b : c) b = uint8_t(rng());
  for (int bpp : {3, 4}) {
    for (int flip = 0; flip < 2; ++flip) {
      const int pitch = w * bpp;
      auto src =
          picture(w, h, bpp, pitch, [&](int x, int r) { return blocks[size_t(r / 2) * (w / 2) + x / 2]; });
      std::vector<uint8_t> y, u, v;
      // The same rows in reverse storage order. With the negative pitch the converter sees the
      // picture of src, so both flips share one libswscale reference.
      std::vector<uint8_t> rev(src.size());
      for (int r = 0; r < h; ++r)
        std::memcpy(&rev[size_t(h - 1 - r) * pitch], &src[size_t(r) * pitch], pitch);
      colour_convert_job j = flip
                                 ? job_for(y, u, v, w, h, rev.data() + size_t(pitch) * (h - 1), -pitch, false)
                                 : job_for(y, u, v, w, h, src.data(), pitch, false);
      ASSERT_EQ(colour_convert_dispatch(&j, bpp == 3 ? cc_bgr3 : cc_bgr4, ct_420), 1);
      // Area scaling averages each 2 x 2 block, and as a block has one colour the mean is that
      // colour.
      SwsContext* s =
          sws_getContext(w, h, bpp == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P,
                         SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
      ASSERT_NE(s, nullptr);
      std::vector<uint8_t> sy(size_t(w) * h), su(size_t(w) * h / 4), sv(size_t(w) * h / 4);
      const uint8_t* in[1] = {src.data()};
      int in_stride[1] = {pitch};
      uint8_t* out[3] = {sy.data(), su.data(), sv.data()};
      int out_stride[3] = {w, w / 2, w / 2};
      sws_scale(s, in, in_stride, 0, h, out, out_stride);
      sws_freeContext(s);
      // Counts exact luma matches. A constant offset of one would pass the tolerance of 1 but fail
      // the demand that more than 80 % of samples agree.
      int exact = 0;
      for (size_t i = 0; i < sy.size(); ++i) {
        ASSERT_NEAR(y[i], sy[i], 1) << i;
        exact += y[i] == sy[i];
      }
      for (size_t i = 0; i < su.size(); ++i) {
        ASSERT_NEAR(u[i], su[i], 1) << i;
        ASSERT_NEAR(v[i], sv[i], 1) << i;
      }
      EXPECT_GT(exact, int(sy.size()) * 8 / 10);
    }
  }
}
#endif

TEST(avccolour_rgb, converters_use_the_table_and_mark_deep_24bit) {
  colour_select_kernels();
  const int w = 80, h = 44;
  auto src = picture(w, h, 3, 3 * w, [](int x, int r) {
    return std::array<uint8_t, 3>{uint8_t(x), uint8_t(r * 5), 200};
  });
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), 3 * w, true);
  EXPECT_EQ(colour_convert_dispatch(&j, cc_r24c, ct_422), 1);
  // Runs the portable kernel directly on the same source as the reference for luma, so the
  // dispatched converter must give the same result whichever set was selected.
  planes_buf p(w, h);
  run_rgb(rgb_kernels_portable(), rk_r24c_i422, src.data(), 3 * w, p, w, h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) ASSERT_EQ(y[size_t(r) * w + x], p.y[size_t(r) * w + x]);
  // A 10-bit picture from a BGR3 source gets the mark in its 16-bit luma plane only.
  deep_planes d;
  j = job_for(y, u, v, w, h, src.data(), 3 * w, false);
  make_deep(j, d, w, h, false, 10);
  // Here -1 means the picture was marked instead of converted; 1 is the result for a conversion.
  EXPECT_EQ(colour_convert_dispatch(&j, cc_bgr3, ct_420), -1);
  // 1023 is the largest 10-bit value. The 80 x 44 picture is big enough to contain position (16,
  // 16), and the untouched fill in chroma shows that the mark stays in luma.
  EXPECT_EQ(d.y[16 * w + 16], 1023);
  EXPECT_EQ(d.u[0], 0xDEAD);
}

TEST(avccolour_deep, bgr4_above_8_bits) {
  colour_select_kernels();
  const int w = 4, h = 2;
  for (int c422 = 0; c422 < 2; ++c422) {
    struct {
      uint8_t b, g, r;
      // Expected 10-bit values are the studio levels times four: 16 gives 64, 235 gives 940 and
      // neutral chroma 128 gives 512.
      int y, c;
    } cases[] = {{0, 0, 0, 64, 512}, {255, 255, 255, 940, 512}};
    for (const auto& c : cases) {
      // The odd pixel of a pair never changes chroma.
      auto src = picture(w, h, 4, 4 * w, [&](int x, int) {
        // Odd columns are pure green, far from neutral. If they entered the chroma average, the
        // result would leave 512.
        return (x & 1) ? std::array<uint8_t, 3>{0, 255, 0} : std::array<uint8_t, 3>{c.b, c.g, c.r};
      });
      std::vector<uint8_t> y, u, v;
      colour_convert_job j = job_for(y, u, v, w, h, src.data(), 4 * w, c422);
      deep_planes d;
      make_deep(j, d, w, h, c422, 10);
      ASSERT_EQ(colour_convert_dispatch(&j, cc_bgr4, c422 ? ct_422 : ct_420), 1);
      // Column 0 of both rows, which holds the case's colour rather than the green.
      EXPECT_EQ(d.y[0], c.y);
      EXPECT_EQ(d.y[w], c.y);
      for (size_t i = 0; i < d.u.size(); ++i) {
        EXPECT_EQ(d.u[i], c.c) << c422;
        EXPECT_EQ(d.v[i], c.c) << c422;
      }
    }
  }
}

namespace {

// Packs 4:2:2 10-bit rows into v210 (rows padded to 128 bytes as the format asks).
std::vector<uint8_t> pack_v210(const std::vector<int>& Y, const std::vector<int>& U,
                               const std::vector<int>& V, int w, int h, int pitch) {
  // Each group of six pixels becomes four 32-bit words of three 10-bit samples, 16 bytes in total.
  // Bytes after the last group stay zero up to the pitch.
  std::vector<uint8_t> out(size_t(pitch) * h, 0);
  for (int r = 0; r < h; ++r)
    for (int g = 0; g * 6 < w; ++g) {
      // Samples past the right edge are packed as 0. With w = 14 the third group holds pixels 12
      // and 13, and its other four luma slots are zero.
      auto y = [&](int i) {
        int x = g * 6 + i;
        return x < w ? Y[size_t(r) * w + x] : 0;
      };
      // Chroma has half the width, so group g starts at sample 3g; the third group starts at 6,
      // the last of seven.
      auto u = [&](int i) {
        int x = g * 3 + i;
        return x < w / 2 ? U[size_t(r) * (w / 2) + x] : 0;
      };
      auto v = [&](int i) {
        int x = g * 3 + i;
        return x < w / 2 ? V[size_t(r) * (w / 2) + x] : 0;
      };
      // The first sample of a word sits in the low bits. The sequence is Cb Y Cr, Y Cb Y, Cr Y Cb,
      // Y Cr Y, and the copy below needs a little-endian host to give the v210 byte order.
      const uint32_t wd[4] = {
          uint32_t(u(0) | y(0) << 10 | v(0) << 20), uint32_t(y(1) | u(1) << 10 | y(2) << 20),
          uint32_t(v(1) | y(3) << 10 | u(2) << 20), uint32_t(y(4) | v(2) << 10 | y(5) << 20)};
      std::memcpy(&out[size_t(r) * pitch + 16 * g], wd, 16);
    }
  return out;
}

}  // namespace

TEST(avccolour_deep, v210_values) {
  // 14 pixels are two groups of six and a partial third, so the converter has to stop inside a
  // group.
  const int w = 14, h = 4, pitch = 128;
  std::mt19937 rng(2);
  std::vector<int> Y(w * h), U(w / 2 * h), V(w / 2 * h);
  // Random samples stay in 0..1021; the three set by hand below are the ones with expected 8-bit
  // results.
  for (auto& x : Y) x = int(rng() % 1022);
  for (auto& x : U) x = int(rng() % 1022);
  for (auto& x : V) x = int(rng() % 1022);
  Y[0] = 1019;
  Y[1] = 1;
  Y[2] = 1023;
  const auto src = pack_v210(Y, U, V, w, h, pitch);
  // 4:2:2 at 10 bits reproduces the values.
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), pitch, true);
  deep_planes d;
  make_deep(j, d, w, h, true, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_v210, ct_422), 1);
  for (size_t i = 0; i < Y.size(); ++i) ASSERT_EQ(d.y[i], Y[i]) << i;
  for (size_t i = 0; i < U.size(); ++i) {
    ASSERT_EQ(d.u[i], U[i]);
    ASSERT_EQ(d.v[i], V[i]);
  }
  // 8 bits: 1019 -> 255, 1 -> 0, the reserved 1023 saturates.
  j = job_for(y, u, v, w, h, src.data(), pitch, false);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_v210, ct_luma), 1);
  // 1019 / 4 is 254.75, so 255 shows rounding instead of truncation. 1023 / 4 would round to 256,
  // which does not fit in a byte and must be clamped.
  EXPECT_EQ(y[0], 255);
  EXPECT_EQ(y[1], 0);
  EXPECT_EQ(y[2], 255);
  // 4:2:0 at 10 bits: the mean of rows 2k and 2k + 1, rounded half up.
  j = job_for(y, u, v, w, h, src.data(), pitch, false);
  make_deep(j, d, w, h, false, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_v210, ct_420), 1);
  for (int c = 0; c < h / 2; ++c)
    for (int x = 0; x < w / 2; ++x) {
      // The + 1 rounds an odd sum up: samples 100 and 101 give 202 >> 1 = 101.
      EXPECT_EQ(d.u[c * (w / 2) + x], (U[2 * c * (w / 2) + x] + U[(2 * c + 1) * (w / 2) + x] + 1) >> 1);
      EXPECT_EQ(d.v[c * (w / 2) + x], (V[2 * c * (w / 2) + x] + V[(2 * c + 1) * (w / 2) + x] + 1) >> 1);
    }
}

TEST(avccolour_deep, v210_from_ffmpeg) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 40, h = 6, pitch = 128;  // v210 rows are padded to 128 bytes (48 pixels)
  std::mt19937 rng(8);
  // Planar 4:2:2 has w * h luma samples followed by two chroma planes of half that size, hence the
  // factor 2.
  std::vector<uint16_t> raw(size_t(w) * h * 2);
  // Values run from 4 to 1018, clear of the reserved codes at both ends of the 10-bit range, so
  // the file can carry them unchanged.
  for (auto& x : raw) x = uint16_t(4 + rng() % 1015);
  const std::string dir = suite_test::make_temp_dir("v210");
  {
    // The inner scope closes the file, and so flushes it, before ffmpeg opens it. Samples are
    // written in host order but declared as little-endian.
    std::ofstream f(dir + "/in.yuv", std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), raw.size() * 2);
  }
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f rawvideo -pix_fmt yuv422p10le -s " +
                                    std::to_string(w) + "x" + std::to_string(h) + " -i " + dir +
                                    "/in.yuv -c:v v210 -f rawvideo " + dir + "/out.v210"),
            0);
  std::ifstream f(dir + "/out.v210", std::ios::binary);
  std::vector<uint8_t> src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Confirms the assumed row padding. 40 pixels need seven groups or 112 bytes, which is padded to
  // 128; another pitch would misplace the rows from the second on.
  ASSERT_EQ(src.size(), size_t(pitch) * h);
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), pitch, true);
  deep_planes d;
  make_deep(j, d, w, h, true, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_v210, ct_422), 1);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(d.y[i], raw[i]) << i;
  for (int i = 0; i < w / 2 * h; ++i) {
    // Cb begins after the w * h luma samples and Cr a further w / 2 * h samples on.
    ASSERT_EQ(d.u[i], raw[w * h + i]) << i;
    ASSERT_EQ(d.v[i], raw[w * h + w / 2 * h + i]) << i;
  }
}

TEST(avccolour_deep, i420_10be) {
  const int w = 4, h = 2, pitch = 8;
  // Luma takes 2 rows of 8 bytes and each chroma plane one row of 4, so Cb starts at byte 16 and
  // Cr at byte 20.
  std::vector<uint8_t> src(size_t(pitch) * h + 2 * (pitch / 2) * (h / 2), 0);
  // The sample sits in the top ten bits of a big-endian word: 0xffc0 >> 6 = 1023.
  src[0] = 0xff;
  src[1] = 0xc0;  // 1023
  src[2] = 0x80;
  src[3] = 0x00;   // 512
  src[16] = 0x80;  // Cb 512
  src[20] = 0x40;  // Cr 256
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), pitch, false);
  deep_planes d;
  make_deep(j, d, w, h, false, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_i420_10be, ct_420), 1);
  EXPECT_EQ(d.y[0], 1023);
  EXPECT_EQ(d.y[1], 512);
  EXPECT_EQ(d.u[0], 512);
  EXPECT_EQ(d.v[0], 256);
  // The same bytes at 8 bits. 512 gives (512 + 2) >> 2 = 128, while 1023 would give 256 and is
  // held at 255.
  j = job_for(y, u, v, w, h, src.data(), pitch, false);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_i420_10be, ct_420), 1);
  EXPECT_EQ(y[0], 255);
  EXPECT_EQ(y[1], 128);
  EXPECT_EQ(u[0], 128);
  EXPECT_EQ(v[0], 64);
}

namespace {

// Repeats one pixel of four floats, 16 bytes, over the picture without row padding.
std::vector<float> float_picture(int w, int h, const std::array<float, 4>& px) {
  std::vector<float> s(size_t(w) * h * 4);
  for (size_t i = 0; i < s.size(); i += 4) std::memcpy(&s[i], px.data(), 16);
  return s;
}

}  // namespace

TEST(avccolour_deep, float_sources) {
  const int w = 4, h = 2;
  // Comparisons with NaN are false, so what a clamp returns depends on how it is written. The
  // table pins the result to 0 in all three planes.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct fc {
    int code, target, depth;
    // For cc_y32f the floats are Cr, Cb, Y: 0.5 and -0.5 give Cr 128 + 224 * 0.5 = 240 and Cb 16.
    // For cc_b32f they are B, G, R. White comes out as 236 there but as 235 from cc_y32f, so each
    // path has its own numbers.
    std::array<float, 4> px;
    int y, u, v;
  } cases[] = {
      {cc_y32f, ct_420, 8, {0.f, 0.f, 1.f, 0.f}, 235, 128, 128},
      {cc_y32f, ct_422, 8, {0.5f, -0.5f, 0.f, 0.f}, 16, 16, 240},
      {cc_y32f, ct_444, 8, {2.f, -2.f, 3.f, 0.f}, 255, 0, 255},
      {cc_y32f, ct_444, 8, {nan, nan, nan, 0.f}, 0, 0, 0},
      {cc_y32f, ct_420, 10, {0.5f, -0.5f, 1.f, 0.f}, 940, 64, 960},
      {cc_b32f, ct_420, 8, {1.f, 1.f, 1.f, 0.f}, 236, 128, 128},
      {cc_b32f, ct_422, 8, {0.f, 0.f, 0.f, 0.f}, 16, 128, 128},
      {cc_b32f, ct_444, 10, {1.f, 1.f, 1.f, 0.f}, 943, 512, 512},
      {cc_b32f, ct_420, 10, {0.f, 0.f, 0.f, 0.f}, 64, 512, 512},
      {cc_b32f, ct_444, 8, {0.f, 0.f, 1.f, 0.f}, 82, 90, 240},
  };
  for (const auto& c : cases) {
    const auto src = float_picture(w, h, c.px);
    std::vector<uint8_t> y, u, v;
    colour_convert_job j = job_for(y, u, v, w, h, reinterpret_cast<const uint8_t*>(src.data()), 16 * w, true);
    // job_for sizes chroma for half width, but 4:4:4 needs a sample per pixel. The planes are
    // enlarged for all targets, and only chroma_stride follows the target.
    u.assign(size_t(w) * h, 0);
    v.assign(size_t(w) * h, 0);
    j.dst_u = u.data();
    j.dst_v = v.data();
    j.chroma_stride = c.target == ct_444 ? w : w / 2;
    deep_planes d;
    if (c.depth > 8) {
      make_deep(j, d, w, h, true, c.depth);
      d.u.assign(size_t(w) * h, 0);
      d.v.assign(size_t(w) * h, 0);
      // assign may have moved the storage, so the pointers that make_deep put in the job are set
      // again.
      j.dst_u16 = d.u.data();
      j.dst_v16 = d.v.data();
    }
    ASSERT_EQ(colour_convert_dispatch(&j, c.code, c.target), 1);
    const int gy = c.depth > 8 ? d.y[w + 1] : y[w + 1];
    const int gu = c.depth > 8 ? d.u[0] : u[0];
    const int gv = c.depth > 8 ? d.v[0] : v[0];
    EXPECT_EQ(gy, c.y) << c.code << "/" << c.target << "/" << c.depth;
    EXPECT_EQ(gu, c.u) << c.code << "/" << c.target << "/" << c.depth;
    EXPECT_EQ(gv, c.v) << c.code << "/" << c.target << "/" << c.depth;
  }
}

TEST(avccolour_deep, packed_yuv_above_8_bits) {
  const int w = 2, h = 2;
  // VUYA: luma 235 becomes 940; Cb bytes 100, 101, 101, 101 give 403 in 4:2:0.
  const uint8_t vuya[16] = {10, 100, 235, 0, 11, 101, 16, 0, 12, 101, 17, 0, 13, 101, 18, 0};
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, vuya, 8, false);
  deep_planes d;
  make_deep(j, d, w, h, false, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_vuya, ct_420), 1);
  EXPECT_EQ(d.y[0], 940);
  EXPECT_EQ(d.y[1], 64);
  // The four bytes add up to 100 + 101 + 101 + 101 = 403, and the sum of four 8-bit samples is
  // already their mean at 10-bit scale, so no precision is lost.
  EXPECT_EQ(d.u[0], 403);
  EXPECT_EQ(d.v[0], (46 * 4 + 2) / 4);
  j = job_for(y, u, v, w, h, vuya, 8, true);
  make_deep(j, d, w, h, true, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_vuya, ct_422), 1);
  // In 4:2:2 each row averages its own pair: (100 + 101) * 2 = 402 in row 0 and (101 + 101) * 2 =
  // 404 in row 1.
  EXPECT_EQ(d.u[0], 402);
  EXPECT_EQ(d.u[1], 404);
  EXPECT_EQ(d.v[0], 42);
  // YUY2 and UYVY 4:2:0: luma times 4, chroma the rounded mean of both rows.
  const uint8_t yuy2[8] = {255, 100, 16, 200, 17, 101, 18, 203};
  // Holds the same samples as yuy2 in the other byte order, so both formats share one set of
  // expected values.
  const uint8_t uyvy[8] = {100, 255, 200, 16, 101, 17, 203, 18};
  for (int code : {cc_yuy2, cc_uyvy}) {
    j = job_for(y, u, v, w, h, code == cc_yuy2 ? yuy2 : uyvy, 4, false);
    make_deep(j, d, w, h, false, 10);
    ASSERT_EQ(colour_convert_dispatch(&j, code, ct_420), 1);
    EXPECT_EQ(d.y[0], 1020);
    EXPECT_EQ(d.y[1], 64);
    EXPECT_EQ(d.y[2], 68);
    // Cb is (100 + 101) * 2 = 402 and Cr (200 + 203) * 2 = 806, the two-row mean scaled to 10
    // bits.
    EXPECT_EQ(d.u[0], 402);
    EXPECT_EQ(d.v[0], 806);
  }
  // YVYU has no path above 8 bits: the mark, reported.
  j = job_for(y, u, v, w, h, yuy2, 4, false);
  make_deep(j, d, w, h, false, 10);
  EXPECT_EQ(colour_convert_dispatch(&j, cc_yvyu, ct_420), -1);
}

TEST(avccolour_rgb, chroma_order_of_eight_colours) {
  // Pixels 2j and 2j + 1 of every row take colour j.
  const std::array<uint8_t, 3> colours[8] = {{0, 0, 0},   {255, 255, 255}, {0, 0, 255},     {0, 255, 0},
                                             {255, 0, 0}, {0, 255, 255},   {128, 128, 128}, {255, 0, 255}};
  // Row 0 of these tables is studio range and row 1 full range, indexed by f below.
  const int ys[2][8] = {{16, 235, 81, 145, 41, 210, 126, 106}, {0, 255, 76, 150, 29, 226, 128, 105}};
  const int us[2][8] = {{128, 128, 90, 54, 240, 16, 128, 202}, {128, 128, 84, 42, 255, 0, 128, 214}};
  const int vs[2][8] = {{128, 128, 240, 34, 110, 146, 128, 222}, {128, 128, 255, 19, 107, 149, 128, 237}};
  for (const auto* k : all_sets)
    for (int m = 0; m < rgb_member_count; ++m) {
      const int bpp = m < rk_bgr3_i420_frame ? 4 : 3, f = (m / 3) % 2;
      // Each colour spans one chroma pair, so averaging never mixes two colours, and eight
      // different results in a row reveal swapped lanes that a uniform picture would miss.
      const auto src = picture(16, 4, bpp, 16 * bpp, [&](int x, int) { return colours[x / 2]; });
      planes_buf p(16, 4);
      run_rgb(*k, m, src.data(), 16 * bpp, p, 16, 4);
      // The third member of each three is 4:2:2 and has a chroma row for each of the four picture
      // rows; the frame and field members have two.
      const int crows = m % 3 == 2 ? 4 : 2;
      for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(p.y[r * 16 + x], ys[f][x / 2]) << k->name << " member " << m;
      for (int c = 0; c < crows; ++c)
        for (int j = 0; j < 8; ++j) {
          ASSERT_EQ(p.u[c * 8 + j], us[f][j]) << k->name << " member " << m;
          ASSERT_EQ(p.v[c * 8 + j], vs[f][j]) << k->name << " member " << m;
        }
    }
}

TEST(avccolour_rgb, field_chroma_rows_come_from_one_field) {
  // Chroma row 1 of a field member depends on rows 1 and 3 only.
  for (const auto* k : all_sets)
    for (int m : {rk_bgr4_i420_field, rk_bgr3_i420_field}) {
      const int bpp = m == rk_bgr4_i420_field ? 4 : 3;
      // Blue is 200 in odd rows and 10 in even ones, so the two fields differ strongly in Cb.
      auto a = picture(18, 4, bpp, 18 * bpp, [](int x, int r) {
        return std::array<uint8_t, 3>{uint8_t(r & 1 ? 200 : 10), uint8_t(x * 5), uint8_t(r * 60)};
      });
      planes_buf p(18, 4);
      run_rgb(*k, m, a.data(), 18 * bpp, p, 18, 4);
      planes_buf q(18, 4);
      // The frame member sits directly before the field member. Its second chroma row averages
      // rows 2 and 3, mixing both fields.
      run_rgb(rgb_kernels_portable(), m - 1, a.data(), 18 * bpp, q, 18, 4);  // frame member for contrast
      for (int j = 0; j < 9; ++j) {
        // Index 9 + j is chroma row 1, taken from rows 1 and 3; row 0 comes from the less blue
        // rows 0 and 2.
        EXPECT_GT(p.u[9 + j], p.u[j]) << k->name;  // odd field is bluer
        EXPECT_NE(p.u[9 + j], q.u[9 + j]);
      }
    }
}

TEST(avccolour_deep, i420_10be_from_ffmpeg) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 18, h = 6;
  std::mt19937 rng(12);
  std::vector<uint16_t> raw(size_t(w) * h * 3 / 2);
  // The whole 10-bit range is used, so the 8-bit pass at the end also meets values that need
  // saturation.
  for (auto& x : raw) x = uint16_t(rng() % 1024);
  const std::string dir = suite_test::make_temp_dir("i10be");
  {
    std::ofstream f(dir + "/in.yuv", std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), raw.size() * 2);
  }
  // 16-bit big-endian planar from ffmpeg: the top ten bits of each word are the 10-bit sample.
  ASSERT_EQ(suite_test::run_command("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p10le -s " +
                                    std::to_string(w) + "x" + std::to_string(h) + " -i " + dir +
                                    "/in.yuv -f rawvideo -pix_fmt yuv420p16be " + dir + "/out.raw"),
            0);
  std::ifstream f(dir + "/out.raw", std::ios::binary);
  std::vector<uint8_t> src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(src.size(), raw.size() * 2);
  std::vector<uint8_t> y, u, v;
  // The pitch is in bytes, two for each of the 18 samples.
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), 2 * w, false);
  deep_planes d;
  make_deep(j, d, w, h, false, 10);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_i420_10be, ct_420), 1);
  // n is the luma size and c the size of one chroma plane: 108 and 27, or 9 x 3.
  const size_t n = size_t(w) * h, c = n / 4;
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(d.y[i], raw[i]) << i;
  for (size_t i = 0; i < c; ++i) {
    ASSERT_EQ(d.u[i], raw[n + i]) << i;
    ASSERT_EQ(d.v[i], raw[n + c + i]) << i;
  }
  // At 8 bits: (v + 2) >> 2, saturating.
  j = job_for(y, u, v, w, h, src.data(), 2 * w, false);
  ASSERT_EQ(colour_convert_dispatch(&j, cc_i420_10be, ct_420), 1);
  // 1021 gives 1023 >> 2 = 255, while 1022 and 1023 reach 256 and are held at 255.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], std::min(255, (raw[i] + 2) >> 2)) << i;
}

// The converters that the table leaves uncropped stay inside the picture for a larger source.
TEST(avccolour_convert, larger_sources_stay_inside_the_planes) {
  colour_select_kernels();
  const int w = 16, h = 8, sw = 24, sh = 12;
  // One buffer serves all the formats: 16 bytes a pixel fits the float sources, and the factor 3
  // leaves room for planar 4:4:4.
  std::vector<uint8_t> src(size_t(sw) * 16 * sh * 3, 0x40);
  struct c {
    int code, target, depth;
  } cases[] = {{cc_bgr4, ct_422, 8},          {cc_r24c, ct_422, 8},  {cc_vuya, ct_422, 8},
               {cc_yuy2, ct_422, 8},          {cc_yuy2, ct_422, 10}, {cc_i444, ct_444, 8},
               {cc_packed444_4, ct_split, 8}, {cc_bgr4, ct_420, 10}, {cc_v210, ct_422, 10},
               {cc_b32f, ct_444, 8},          {cc_y32f, ct_420, 10}, {cc_i420_10be, ct_420, 10}};
  for (const auto& k : cases) {
    // Planes exactly the picture's size: ASan reports any write past them.
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w) * h), v(size_t(w) * h);
    std::vector<uint16_t> y16(y.size()), u16(u.size()), v16(v.size());
    colour_convert_job j{};
    j.src = src.data();
    j.src_width = sw;
    j.src_height = sh;
    // Formats narrower than 16 bytes a pixel simply see wide row padding.
    j.src_pitch = sw * 16;
    j.width = w;
    j.height = h;
    j.stride = w;
    // Must follow the target: a full-width stride for the half-width targets would space the
    // chroma rows wrongly.
    j.chroma_stride = k.target == ct_444 ? w : w / 2;
    j.progressive = 1;
    j.bit_depth = k.depth;
    j.chroma_bit_depth = k.depth;
    // Only the planes of the chosen depth are set; the other three pointers stay null from the
    // initialisation above.
    if (k.depth == 8) {
      j.dst_y = y.data();
      j.dst_u = u.data();
      j.dst_v = v.data();
    } else {
      j.dst_y16 = y16.data();
      j.dst_u16 = u16.data();
      j.dst_v16 = v16.data();
    }
    // Checks only that the conversion was accepted. Sample values are not compared, as the subject
    // here is where the converters write.
    EXPECT_EQ(colour_convert_dispatch(&j, k.code, k.target), 1) << k.code;
  }
}
