// Colour conversion: worked values, every vector set equal to the portable one over many
// sizes (untouched guard areas included), converters against libswscale, crop and mark.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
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

// Destination planes with guards: each starts filled with its own byte and has 64 spare bytes at
// the end, so comparing whole vectors also catches writes outside the picture.
struct planes_buf {
  int stride, h;
  std::vector<uint8_t> y, u, v;
  planes_buf(int stride_, int h_)
      : stride(stride_),
        h(h_),
        y(size_t(stride_) * h_ + 64, 0xAA),
        u(size_t(stride_ / 2) * h_ + 64, 0xBB),
        v(size_t(stride_ / 2) * h_ + 64, 0xCC) {}
  bool operator==(const planes_buf& o) const { return y == o.y && u == o.u && v == o.v; }
};

void run_member(const packed_kernels& k, int m, const uint8_t* src, int pitch, planes_buf& p, int w, int h) {
  uint8_t* const pl[3] = {p.y.data(), p.u.data(), p.v.data()};
  // A null plain entry selects the streaming call, which needs a scratch buffer.
  if (k.plain[m]) {
    k.plain[m](src, pitch, p.stride, pl, w, h);
  } else {
    std::vector<uint8_t> s(packed_scratch_size(m, w) + 16);
    // Rounds the pointer up to 16 bytes: an address ending in hex 5 moves by 11, and the outer
    // mask turns 16 into 0 for one already aligned. The 16 extra bytes make room for the move.
    uint8_t* aligned = s.data() + ((16 - (reinterpret_cast<uintptr_t>(s.data()) & 15)) & 15);
    k.stream[m](src, pitch, p.stride, pl, w, h, aligned);
  }
}

}  // namespace

TEST(avccolour_kernels, worked_values) {
  // YUY2 and UYVY 2x2 frame pairs.
  const uint8_t yuy2[8] = {16, 100, 235, 200, 17, 101, 234, 203};
  const uint8_t uyvy[8] = {100, 16, 200, 235, 101, 17, 203, 234};
  for (const auto* k : {&packed_kernels_portable(), &packed_kernels_sse2(), &packed_kernels_sse2_nt()}) {
    for (int which = 0; which < 2; ++which) {
      // One chroma column only, so the vector sets go through their remainder path here.
      planes_buf p(2, 2);
      run_member(*k, which ? pk_uyvy_i420_frame : pk_yuy2_i420_frame, which ? uyvy : yuy2, 4, p, 2, 2);
      EXPECT_EQ(p.y[0], 16);
      EXPECT_EQ(p.y[1], 235);
      EXPECT_EQ(p.y[2], 17);
      EXPECT_EQ(p.y[3], 234);
      // Chroma means round down: (100 + 101) >> 1 = 100 and (200 + 203) >> 1 = 201.
      EXPECT_EQ(p.u[0], 100) << k->name;
      EXPECT_EQ(p.v[0], 201) << k->name;
    }
    // VUYA 4:2:0 rounding of the four Cb samples, in a block and in the remainder.
    const int cases[][5] = {
        {0, 0, 0, 1, 0}, {0, 0, 0, 2, 1}, {10, 11, 11, 11, 11}, {254, 255, 255, 255, 255}};
    // Each case lists two Cb samples of the upper row, two of the lower and the result of (sum +
    // 2) >> 2: a sum of 1 gives 0, 2 gives 1, 43 gives 11 and 1019 gives 255.
    for (const auto& c : cases) {
      // 34 pixels are 17 chroma columns: 16 from two vector steps and one from the remainder,
      // which must round alike.
      const int w = 34, h = 2;
      std::vector<uint8_t> src(size_t(w) * 4 * h, 7);
      for (int x = 0; x < w; ++x) {
        src[4 * x + 1] = uint8_t(c[x & 1]);
        src[size_t(w) * 4 + 4 * x + 1] = uint8_t(c[2 + (x & 1)]);
        src[4 * x + 3] = uint8_t(x * 37);  // alpha never matters
      }
      planes_buf p(w, h);
      run_member(*k, pk_vuya_i420_frame, src.data(), w * 4, p, w, h);
      for (int j = 0; j < w / 2; ++j) ASSERT_EQ(p.u[j], c[4]) << k->name << " column " << j;
    }
  }
}

TEST(avccolour_kernels, every_set_equals_portable) {
  std::mt19937 rng(1234);
  const packed_kernels* sets[] = {&packed_kernels_sse2(), &packed_kernels_sse2_nt()};
  for (int m = 0; m < packed_member_count; ++m) {
    const int bpp = (m >= pk_vuya_i420_frame) ? 4 : 2;
    // Widths run from 1 to 20 one by one, then in sevens up to 69. That covers no vector step, one
    // and several, with and without an odd last pixel.
    for (int w = 1; w <= 70; w += (w < 20 ? 1 : 7)) {
      for (int h = 1; h <= 9; ++h) {
        for (int neg = 0; neg < 2; ++neg) {
          // The odd pitch moves the start of each row to a different alignment.
          const int pitch = w * bpp + 3;
          std::vector<uint8_t> src(size_t(pitch) * h);
          for (auto& b : src) b = uint8_t(rng());
          // Bottom-up pictures start at the last row and step back with a negative pitch.
          const uint8_t* start = neg ? src.data() + size_t(pitch) * (h - 1) : src.data();
          const int sp = neg ? -pitch : pitch;
          // Five extra luma columns per row, so a store past the picture lands in guard bytes that
          // the comparison sees.
          const int stride = w + 5;
          planes_buf ref(stride, h);
          run_member(packed_kernels_portable(), m, start, sp, ref, w, h);
          for (const auto* k : sets) {
            // A fresh buffer per set keeps the result of one set from hiding a missing write in
            // the next.
            planes_buf got(stride, h);
            run_member(*k, m, start, sp, got, w, h);
            ASSERT_TRUE(got == ref) << k->name << " member " << m << " " << w << "x" << h << " neg " << neg;
          }
        }
      }
    }
  }
}

TEST(avccolour_kernels, covered_area_only) {
  // W = 17, H = 5 frame member: column 16 and row 4 keep their contents.
  const int w = 17, h = 5, stride = 20;
  // Luma and both chroma get the same value, so a converted sample reads 50 and an untouched one
  // still shows its guard byte.
  std::vector<uint8_t> src(size_t(w) * 2 * h, 50);
  planes_buf p(stride, h);
  run_member(packed_kernels_sse2(), pk_yuy2_i420_frame, src.data(), w * 2, p, w, h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < stride; ++x)
      EXPECT_EQ(p.y[size_t(r) * stride + x], (r < 4 && x < 16) ? 50 : 0xAA) << r << "," << x;
  // Chroma columns 0 to 7 and rows 0 and 1 cover the 16 x 4 converted pixels; column 8 and chroma
  // row 2 belong to the odd pixel and row.
  EXPECT_EQ(p.u[7], 50);
  EXPECT_EQ(p.u[8], 0xBB);
  EXPECT_EQ(p.u[2 * (stride / 2)], 0xBB);
}

namespace {

// Describes an 8-bit progressive picture. The job points into y, u and v, so these must outlive
// it, and resizing them means setting the pointers again. Chroma is sized for 4:2:0.
colour_convert_job job_for(std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v, int w,
                           int h, const uint8_t* src, int sw, int sh, int pitch) {
  colour_convert_job j{};
  y.assign(size_t(w) * h, 0);
  u.assign(size_t(w / 2) * (h / 2), 0);
  v.assign(size_t(w / 2) * (h / 2), 0);
  j.dst_y = y.data();
  j.dst_u = u.data();
  j.dst_v = v.data();
  j.src = src;
  j.width = w;
  j.height = h;
  j.stride = w;
  j.chroma_stride = w / 2;
  j.src_width = sw;
  j.src_height = sh;
  j.src_pitch = pitch;
  j.progressive = 1;
  j.bit_depth = 8;
  j.chroma_bit_depth = 8;
  return j;
}

}  // namespace

// Planes of random samples, one generator through them in order.
static void fill_random(std::initializer_list<std::vector<uint8_t>*> planes, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::vector<uint8_t>* p : planes)
    for (auto& b : *p) b = uint8_t(rng());
}

TEST(avccolour_convert, planar_and_packed_give_the_same_picture) {
  colour_select_kernels();
  const int w = 36, h = 22;
  std::vector<uint8_t> Y(w * h), U(w * h / 4), V(w * h / 4);
  fill_random({&Y, &U, &V}, 9);
  // Packed with both rows of a pair carrying the same chroma, so the 4:2:0 mean is exact.
  std::vector<uint8_t> yuy2(size_t(w) * 2 * h), uyvy(yuy2.size()), i420, yv12;
  for (int r = 0; r < h; ++r)
    for (int j = 0; j < w / 2; ++j) {
      uint8_t* a = &yuy2[size_t(r) * w * 2 + 4 * j];
      uint8_t* b = &uyvy[size_t(r) * w * 2 + 4 * j];
      const uint8_t cb = U[(r / 2) * (w / 2) + j], cr = V[(r / 2) * (w / 2) + j];
      const uint8_t y0 = Y[r * w + 2 * j], y1 = Y[r * w + 2 * j + 1];
      a[0] = y0;
      a[1] = cb;
      a[2] = y1;
      a[3] = cr;
      b[0] = cb;
      b[1] = y0;
      b[2] = cr;
      b[3] = y1;
    }
  i420 = Y;
  i420.insert(i420.end(), U.begin(), U.end());
  i420.insert(i420.end(), V.begin(), V.end());
  // YV12 differs from I420 only in having V before U.
  yv12 = Y;
  yv12.insert(yv12.end(), V.begin(), V.end());
  yv12.insert(yv12.end(), U.begin(), U.end());
  struct {
    int code;
    const std::vector<uint8_t>* src;
    int pitch;
  } cases[] = {{cc_i420, &i420, w}, {cc_yv12, &yv12, w}, {cc_yuy2, &yuy2, 2 * w}, {cc_uyvy, &uyvy, 2 * w}};
  for (const auto& c : cases) {
    std::vector<uint8_t> y, u, v;
    colour_convert_job j = job_for(y, u, v, w, h, c.src->data(), w, h, c.pitch);
    ASSERT_EQ(colour_convert_dispatch(&j, c.code, ct_420), 1);
    EXPECT_EQ(y, Y) << c.code;
    EXPECT_EQ(u, U) << c.code;
    EXPECT_EQ(v, V) << c.code;
  }
}

// 4:2:2 pictures: planar I422 copied, YUY2 and UYVY split, into the same planes.
TEST(avccolour_convert, planar_and_packed_give_the_same_422_picture) {
  colour_select_kernels();
  const int w = 36, h = 22;
  std::vector<uint8_t> Y(w * h), U(w * h / 2), V(w * h / 2);
  fill_random({&Y, &U, &V}, 11);
  std::vector<uint8_t> yuy2(size_t(w) * 2 * h), uyvy(yuy2.size());
  for (int r = 0; r < h; ++r)
    for (int j = 0; j < w / 2; ++j) {
      const uint8_t cb = U[r * (w / 2) + j], cr = V[r * (w / 2) + j];
      const uint8_t y0 = Y[r * w + 2 * j], y1 = Y[r * w + 2 * j + 1];
      uint8_t* a = &yuy2[size_t(r) * w * 2 + 4 * j];
      uint8_t* b = &uyvy[size_t(r) * w * 2 + 4 * j];
      a[0] = y0, a[1] = cb, a[2] = y1, a[3] = cr;
      b[0] = cb, b[1] = y0, b[2] = cr, b[3] = y1;
    }
  std::vector<uint8_t> i422 = Y;
  i422.insert(i422.end(), U.begin(), U.end());
  i422.insert(i422.end(), V.begin(), V.end());
  struct {
    int code;
    const std::vector<uint8_t>* src;
    int pitch;
  } cases[] = {{cc_i422, &i422, w}, {cc_yuy2, &yuy2, 2 * w}, {cc_uyvy, &uyvy, 2 * w}};
  // Passes each of the three tables to the dispatch itself, so the result does not hang on which
  // set is selected.
  for (const colour_convert_table* const* t = colour_tables(); t != colour_tables() + 3; ++t)
    for (const auto& c : cases) {
      std::vector<uint8_t> y, u, v;
      colour_convert_job j = job_for(y, u, v, w, h, c.src->data(), w, h, c.pitch);
      // job_for made chroma planes of 18 * 11 = 198 bytes; 4:2:2 needs 18 * 22 = 396. Growing a
      // vector may move its data, so the job pointers are set again.
      u.assign(U.size(), 0);
      v.assign(V.size(), 0);
      j.dst_u = u.data();
      j.dst_v = v.data();
      ASSERT_EQ(colour_convert_dispatch(**t, &j, c.code, ct_422), 1) << (*t)->name;
      EXPECT_EQ(y, Y) << c.code << " " << (*t)->name;
      EXPECT_EQ(u, U) << c.code << " " << (*t)->name;
      EXPECT_EQ(v, V) << c.code << " " << (*t)->name;
    }
  // Deeper samples have no 8-bit planar 4:2:2 path: the mark, reported.
  std::vector<uint8_t> y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, i422.data(), w, h, w);
  j.bit_depth = 10;
  EXPECT_EQ(colour_convert_dispatch(&j, cc_i422, ct_422), -1);
}

#ifdef HAVE_SWSCALE
TEST(avccolour_convert, packed_against_swscale) {
  colour_select_kernels();
  const int w = 64, h = 48;
  std::mt19937 rng(5);
  for (int fmt = 0; fmt < 2; ++fmt) {
    std::vector<uint8_t> src(size_t(w) * 2 * h);
    // Smooth content: swscale's chroma filter and the plain mean then differ by rounding only.
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < 2 * w; ++x) src[size_t(r) * 2 * w + x] = uint8_t(60 + r * 2 + x + (rng() & 1));
    std::vector<uint8_t> y, u, v;
    colour_convert_job j = job_for(y, u, v, w, h, src.data(), w, h, 2 * w);
    ASSERT_EQ(colour_convert_dispatch(&j, fmt ? cc_uyvy : cc_yuy2, ct_420), 1);
    SwsContext* s =
        sws_getContext(w, h, fmt ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P,
                       SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> sy(size_t(w) * h), su(size_t(w) * h / 4), sv(size_t(w) * h / 4);
    const uint8_t* in[1] = {src.data()};
    int in_stride[1] = {2 * w};
    uint8_t* out[3] = {sy.data(), su.data(), sv.data()};
    int out_stride[3] = {w, w / 2, w / 2};
    sws_scale(s, in, in_stride, 0, h, out, out_stride);
    sws_freeContext(s);
    // Luma is only separated from the packed bytes, so it has to match exactly; chroma is
    // averaged, and a difference of one is allowed below.
    EXPECT_EQ(y, sy);
    for (size_t i = 0; i < su.size(); ++i) {
      ASSERT_NEAR(u[i], su[i], 1) << i;
      ASSERT_NEAR(v[i], sv[i], 1) << i;
    }
  }
}
#endif

TEST(avccolour_convert, crop_centres_even_offsets) {
  // Size differences 1, 2, 4, 6 and 8 give offsets 0, 2, 2, 4 and 4.
  const int diffs[][2] = {{1, 0}, {2, 2}, {4, 2}, {6, 4}, {8, 4}};
  // Each pair is size difference and expected offset: half the difference, rounded down, then up
  // to an even number. Difference 6 gives 3, then 4; difference 1 gives 0.
  for (const auto& d : diffs) {
    colour_convert_job j{};
    j.width = 32;
    j.height = 16;
    j.src_width = 32 + d[0];
    j.src_height = 16 + d[0];
    j.src_pitch = 100;
    crop_window win;
    colour_convert_crop(&j, &win, cc_yuy2);
    // YUY2 takes two bytes per pixel, so offset 4 is 8 bytes across and, at pitch 100, 400 bytes
    // down.
    EXPECT_EQ(win.x_bytes, 2 * d[1]);
    EXPECT_EQ(win.y_bytes, 100 * d[1]);
    EXPECT_EQ(win.width, 32);
    EXPECT_EQ(win.height, 16);
  }
  colour_convert_job j{};
  j.width = 32;
  j.height = 16;
  j.src_width = 20;
  j.src_height = 40;
  j.src_pitch = 20;
  static const uint8_t base[20 * 40 * 3 / 2] = {};
  j.src = base;
  // With no window given, the job itself receives the cropped source pointer and size.
  colour_convert_crop(&j, nullptr, cc_i420);
  // 40 source rows for 16 wanted leave 24, so the picture starts 12 rows of 20 bytes down. A
  // source narrower than the target keeps its width and gets no horizontal offset.
  EXPECT_EQ(j.src, base + 20 * 12);
  EXPECT_EQ(j.src_width, 20);
  EXPECT_EQ(j.src_height, 16);
}

TEST(avccolour_convert, unsupported_and_dispatch_results) {
  const int w = 80, h = 48;
  std::vector<uint8_t> src(size_t(w) * h * 3, 9), y, u, v;
  colour_convert_job j = job_for(y, u, v, w, h, src.data(), w, h, w);
  // I422 into 4:2:0 is refused with -1, and the mark is drawn into the luma that job_for zeroed.
  EXPECT_EQ(colour_convert_dispatch(&j, cc_i422, ct_420), -1);
  // The mark: row 0 of the bitmap starts with f8 (five white pixels) at (16, 16).
  EXPECT_EQ(y[16 * w + 16], 255);
  // f8 is binary 11111000: columns 16 to 20 are white, while column 21 and the row above read 0.
  EXPECT_EQ(y[16 * w + 20], 255);
  EXPECT_EQ(y[16 * w + 21], 0);
  EXPECT_EQ(y[15 * w + 16], 0);
  EXPECT_EQ(u[0], 0);  // chroma untouched
  // Result 0 is expected for the H.264 code, for code 19 and for target type 5, and stays distinct
  // from the -1 above.
  EXPECT_EQ(colour_convert_dispatch(&j, cc_h264, ct_420), 0);
  EXPECT_EQ(colour_convert_dispatch(&j, 19, ct_420), 0);
  EXPECT_EQ(colour_convert_dispatch(&j, cc_i420, 5), 0);
  // A null source still returns 1, the same result as a finished conversion.
  j.src = nullptr;
  EXPECT_EQ(colour_convert_dispatch(&j, cc_i420, ct_420), 1);
  // Small pictures get no mark.
  std::vector<uint8_t> y2, u2, v2;
  // At 72 x 48 the result is still -1 but luma stays zero, while 80 x 48 above received the mark.
  colour_convert_job s = job_for(y2, u2, v2, 72, 48, src.data(), 72, 48, 72);
  EXPECT_EQ(colour_convert_dispatch(&s, cc_yv12, ct_422), -1);
  for (uint8_t b : y2) ASSERT_EQ(b, 0);
  EXPECT_EQ(colour_code_from_fourcc(0x32595559u), cc_yuy2);  // "YUY2"
  EXPECT_EQ(colour_code_from_fourcc(0x30323449u), cc_i420);  // "I420"
  EXPECT_EQ(colour_code_from_fourcc(0x12345678u), -1);
}

TEST(avccolour_copy, fast_copies_every_length) {
  std::vector<uint8_t> s(700), d1(700), d2(700);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7);
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(63), size_t(64), size_t(127),
                   size_t(128), size_t(129), size_t(600)}) {
    std::fill(d1.begin(), d1.end(), 0);
    std::fill(d2.begin(), d2.end(), 0);
    // Different offsets keep source and destination from sharing an alignment.
    fast_copy_mmx(d1.data() + 1, s.data() + 3, n);
    fast_copy_sse(d2.data() + 1, s.data() + 3, n);
    for (size_t i = 0; i < 700; ++i) {
      // Destination i comes from source i - 1 + 3 = i + 2; byte 0 and the bytes from n + 1 on must
      // stay zero.
      const uint8_t want = (i >= 1 && i < n + 1) ? s[i + 2] : 0;
      ASSERT_EQ(d1[i], want);
      ASSERT_EQ(d2[i], want);
    }
  }
}

TEST(avccolour_kernels, field_members_pair_rows_of_one_field) {
  // H = 6: rows 0..3 converted; chroma row 0 from rows 0 and 2, chroma row 1 from rows 1 and 3.
  const int w = 18, h = 6, stride = 20;
  std::vector<uint8_t> src(size_t(w) * 2 * h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w * 2; ++x) src[size_t(r) * w * 2 + x] = uint8_t(x & 1 ? 10 + 20 * r : 100 + r);
  for (const auto* k : {&packed_kernels_portable(), &packed_kernels_sse2(), &packed_kernels_sse2_nt()}) {
    planes_buf p(stride, h);
    run_member(*k, pk_yuy2_i420_field, src.data(), w * 2, p, w, h);
    // Nine chroma columns: in the vector sets eight come from one step and the last from the
    // remainder.
    for (int j = 0; j < w / 2; ++j) {
      // Chroma depends only on the row: 10, 30, 50, 70 for rows 0 to 3. Pairing rows 0 and 1 as a
      // frame would give 20, so 30 shows that rows 0 and 2 were averaged.
      EXPECT_EQ(p.u[j], (10 + 50) / 2) << k->name;               // rows 0 and 2
      EXPECT_EQ(p.u[stride / 2 + j], (30 + 70) / 2) << k->name;  // rows 1 and 3
      EXPECT_EQ(p.u[2 * (stride / 2) + j], 0xBB) << k->name;     // chroma row 2 untouched
    }
    EXPECT_EQ(p.y[3 * stride], 103) << k->name;
    EXPECT_EQ(p.y[4 * stride], 0xAA) << k->name;  // rows 4 and 5 untouched
    EXPECT_EQ(p.y[5 * stride + 3], 0xAA) << k->name;
  }
}
