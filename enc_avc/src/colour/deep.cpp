// Per-sample converters: BGR4 above 8 bits, v210 and 10-bit big-endian planar 4:2:0.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "deep_internal.h"

namespace avc {
namespace {

// These converters do not crop: the area is clamped to the picture so a larger source cannot
// write past the planes.
int area_w(const colour_convert_job* j) { return j->width > 0 ? std::min(j->src_width, j->width) : j->src_width; }
// Both clamps depend on the job's width: with a width of zero or less the source size is used as
// it is, in this direction too.
int area_h(const colour_convert_job* j) { return j->width > 0 ? std::min(j->src_height, j->height) : j->src_height; }

int clampi(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

template <class T>
std::unique_ptr<T[]> row_buffer(size_t n)
{
  // Entries start at zero, and a length of 0 still asks for one element, so a null result means
  // that memory ran out.
  return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// 10-bit value to a sample of the job's depth (8-bit saturates the reserved codes 1022/1023).
inline uint8_t to8(int v) { return uint8_t(std::min(255, (v + 2) >> 2)); }
// The rounding shift needs d of 1 or more. With d = 2, as for 10-bit jobs, (4 * v + 2) >> 2 gives
// v back unchanged.
inline uint16_t to16(int v, int d) { return uint16_t((4 * v + (1 << (d - 1))) >> d); }

}  // namespace

// Colour matrix in integers: the coefficients carry the output depth as extra scale, so one shift
// by 12 lands in the output range. At 10 bits white sums to 14070 * 255 + 264192, which >> 12
// makes 940; black leaves 264192 >> 12 = 64.
void convert_bgr4_deep(colour_convert_job* job, bool c422)
{
  // A chroma depth of 8 or less falls back to the luma depth.
  const int bd = job->bit_depth, cbd = job->chroma_bit_depth > 8 ? job->chroma_bit_depth : bd;
  const float k219 = 219.0f / 255.0f, k224 = 224.0f / 255.0f;
  auto t = [](double x) { return int(x); };
  const double fy = double(1 << (bd + 4));
  const int kr = t(fy * 0.299f * k219), kg = t(fy * 0.587f * k219), kb = t(fy * 0.114f * k219);
  const int oy = ((16 << bd) + 128) << 4;
  // For 4:2:0 the chroma function gets sums of two rows, so its scale is half that of 4:2:2 and
  // the sum comes out as an average.
  const double fc = double(1 << (cbd + (c422 ? 4 : 3)));
  const int cbr = t(fc * -0.16873589f * k224), cbg = t(fc * -0.33126408f * k224), cbb = t(fc * 0.5f * k224);
  const int crr = t(fc * 0.5f * k224), crg = t(fc * -0.41868758f * k224), crb = t(fc * -0.08131241f * k224);
  // Middle of the chroma range plus rounding: at 10 bits 2097152 + 2048, which >> 12 is 512.
  const int oc = 4 * (16 << (cbd + 5)) + 2048;
  const int ymax = (1 << bd) - 1, cmax = (1 << cbd) - 1;
  const int w = area_w(job), h = area_h(job), pairs = w / 2;
  auto luma_row = [&](const uint8_t* s, uint16_t* y) {
    for (int x = 0; x < w; ++x)
      y[x] = uint16_t(clampi((oy + kg * s[4 * x + 1] + kb * s[4 * x] + kr * s[4 * x + 2]) >> 12, ymax));
  };
  auto chroma = [&](int b, int g, int r, uint16_t* u, uint16_t* v) {
    *u = uint16_t(clampi((cbg * g + oc + cbb * b + cbr * r) >> 12, cmax));
    *v = uint16_t(clampi((crg * g + oc + crb * b + crr * r) >> 12, cmax));
  };
  auto srow = [&](int r) { return job->src + ptrdiff_t(r) * job->src_pitch; };
  if (c422) {
    for (int r = 0; r < h; ++r) {
      const uint8_t* s = srow(r);
      luma_row(s, job->dst_y16 + ptrdiff_t(r) * job->stride);
      // Chroma is sampled from the left pixel of each pair, 8 bytes apart; the right pixel adds to
      // luma alone, and an odd last column has no chroma.
      for (int j = 0; j < pairs; ++j)
        chroma(s[8 * j], s[8 * j + 1], s[8 * j + 2], job->dst_u16 + ptrdiff_t(r) * job->chroma_stride + j,
               job->dst_v16 + ptrdiff_t(r) * job->chroma_stride + j);
    }
    return;
  }
  auto kept = row_buffer<uint16_t>(3 * size_t(std::max(w, 0)));
  if (!kept)
    return;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = srow(r);
    // An even row parks its left pixels in kept and the odd row below adds its own before
    // converting, so rows must run in order. With an odd height the last row yields luma but no
    // chroma.
    if (r & 1) {
      uint16_t* u = job->dst_u16 + ptrdiff_t(r / 2) * job->chroma_stride;
      uint16_t* v = job->dst_v16 + ptrdiff_t(r / 2) * job->chroma_stride;
      for (int j = 0; j < pairs; ++j)
        chroma(kept[3 * j] + s[8 * j], kept[3 * j + 1] + s[8 * j + 1], kept[3 * j + 2] + s[8 * j + 2], u + j, v + j);
    } else {
      for (int j = 0; j < pairs; ++j) {
        kept[3 * j] = s[8 * j];
        kept[3 * j + 1] = s[8 * j + 1];
        kept[3 * j + 2] = s[8 * j + 2];
      }
    }
    luma_row(s, job->dst_y16 + ptrdiff_t(r) * job->stride);
  }
}

// ---- v210: 16-byte groups of six 4:2:2 pixels ----
namespace {

struct v210_group {
  int y[6], cb[3], cr[3];
};

// Four words hold three 10-bit components each, lowest bits first, in the order Cb Y Cr Y: c(0, 0)
// is the first Cb, c(0, 1) the first Y. The words are taken in host byte order, which must be
// little-endian for v210; memcpy spares p an alignment demand.
v210_group read_group(const uint8_t* p)
{
  uint32_t wd[4];
  std::memcpy(wd, p, 16);
  auto c = [&](int i, int k) { return int((wd[i] >> (10 * k)) & 0x3ff); };
  return {{c(0, 1), c(1, 0), c(1, 2), c(2, 1), c(3, 0), c(3, 2)},
          {c(0, 0), c(1, 1), c(2, 2)},
          {c(0, 2), c(2, 0), c(3, 1)}};
}

// Calls f(x, group) for every group of a row; x is the group's first pixel.
template <class F>
void for_groups(const uint8_t* row, int w, F&& f)
{
  // A last partial group is still read as 16 full bytes, so a row of 8 pixels needs 32 readable
  // bytes; the callback has to cut the surplus.
  for (int x = 0; x < w; x += 6)
    f(x, read_group(row + (x / 6) * 16));
}

enum v210_mode { v_luma, v_422 };

void convert_v210(colour_convert_job* job, v210_mode mode)
{
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8;
  const bool deep = job->bit_depth > 8;
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = job->src + ptrdiff_t(r) * job->src_pitch;
    const ptrdiff_t yo = ptrdiff_t(r) * job->stride;
    const ptrdiff_t co = ptrdiff_t(r) * job->chroma_stride;
    for_groups(row, w, [&](int x, const v210_group& g) {
      // For a width of 8 the second group has x = 6 and n = 2: two luma samples and one chroma
      // pair.
      const int n = std::min(6, w - x);
      for (int i = 0; i < n; ++i) {
        if (deep)
          job->dst_y16[yo + x + i] = to16(g.y[i], d);
        else
          job->dst_y[yo + x + i] = to8(g.y[i]);
      }
      const int cj = x / 2;
      for (int k = 0; k < n / 2; ++k) {
        if (mode == v_422) {
          if (deep) {
            job->dst_u16[co + cj + k] = to16(g.cb[k], d);
            job->dst_v16[co + cj + k] = to16(g.cr[k], d);
          } else {
            job->dst_u[co + cj + k] = to8(g.cb[k]);
            job->dst_v[co + cj + k] = to8(g.cr[k]);
          }
        }
      }
    });
  }
}

}  // namespace

void convert_v210_luma(colour_convert_job* job) { convert_v210(job, v_luma); }
void convert_v210_422(colour_convert_job* job) { convert_v210(job, v_422); }

void convert_v210_420(colour_convert_job* job)
{
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8, pairs = w / 2;
  const bool deep = job->bit_depth > 8;
  auto kept = row_buffer<int>(2 * size_t(std::max(pairs, 0)) + 6);
  if (!kept)
    return;
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = job->src + ptrdiff_t(r) * job->src_pitch;
    const ptrdiff_t yo = ptrdiff_t(r) * job->stride, co = ptrdiff_t(r / 2) * job->chroma_stride;
    for_groups(row, w, [&](int x, const v210_group& g) {
      const int n = std::min(6, w - x);
      for (int i = 0; i < n; ++i) {
        if (deep)
          job->dst_y16[yo + x + i] = to16(g.y[i], d);
        else
          job->dst_y[yo + x + i] = to8(g.y[i]);
      }
      for (int k = 0; k < n / 2; ++k) {
        const int j = x / 2 + k;
        if (!(r & 1)) {
          kept[2 * j] = g.cb[k];
          kept[2 * j + 1] = g.cr[k];
          continue;
        }
        // Sum of two 10-bit rows. For 8 bits it is divided by 8: a sum of 2046 would round to 256,
        // hence the cap at 255. At 10 bits (d = 2) the result is the rounded average: 512 and 515
        // give 514.
        const int su = kept[2 * j] + g.cb[k], sv = kept[2 * j + 1] + g.cr[k];
        if (deep) {
          job->dst_u16[co + j] = uint16_t((2 * su + (1 << (d - 1))) >> d);
          job->dst_v16[co + j] = uint16_t((2 * sv + (1 << (d - 1))) >> d);
        } else {
          job->dst_u[co + j] = uint8_t(std::min(255, (su + 4) >> 3));
          job->dst_v[co + j] = uint8_t(std::min(255, (sv + 4) >> 3));
        }
      }
    });
  }
}

void convert_i420_10be_420(colour_convert_job* job)
{
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8;
  const bool deep = job->bit_depth > 8;
  const uint8_t* s = job->src;
  auto plane = [&](const uint8_t* src, int pitch, int pw, int ph, uint8_t* d8, uint16_t* d16, int ds) {
    for (int r = 0; r < ph; ++r) {
      const uint8_t* p = src + ptrdiff_t(r) * pitch;
      for (int x = 0; x < pw; ++x) {
        // The first byte holds the upper eight bits and the top of the second the lower two: 0x80
        // 0x40 is 513.
        const int v = (p[2 * x] << 2) + (p[2 * x + 1] >> 6);
        if (deep)
          d16[ptrdiff_t(r) * ds + x] = to16(v, d);
        else
          d8[ptrdiff_t(r) * ds + x] = to8(v);
      }
    }
  };
  const int pitch = job->src_pitch, cpitch = pitch / 2;
  plane(s, pitch, w, h, job->dst_y, job->dst_y16, job->stride);
  // Plane starts follow from the source's own height, not the clamped h, so a smaller job still
  // finds U and V.
  s += ptrdiff_t(job->src_height) * pitch;
  plane(s, cpitch, w / 2, h / 2, job->dst_u, job->dst_u16, job->chroma_stride);
  s += ptrdiff_t(job->src_height / 2) * cpitch;
  plane(s, cpitch, w / 2, h / 2, job->dst_v, job->dst_v16, job->chroma_stride);
}

}  // namespace avc
