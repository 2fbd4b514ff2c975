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
int area_w(const colour_convert_job* j) {
  return j->width > 0 ? std::min(j->src_width, j->width) : j->src_width;
}
int area_h(const colour_convert_job* j) {
  return j->width > 0 ? std::min(j->src_height, j->height) : j->src_height;
}

int clampi(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// Returns a zero-filled array, or null when memory runs out, so callers must test it. A count of
// zero still allocates one element, which leaves failure as the one meaning of null.
template <class T>
std::unique_ptr<T[]> row_buffer(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// 10-bit value to a sample of the job's depth (8-bit saturates the reserved codes 1022/1023).
inline uint8_t to8(int v) { return uint8_t(std::min(255, (v + 2) >> 2)); }
// d is the job's depth minus 8 and must be at least 1, since the rounding term shifts by d - 1. At
// depth 10, d is 2 and v = 700 gives (2800 + 2) >> 2 = 700.
inline uint16_t to16(int v, int d) { return uint16_t((4 * v + (1 << (d - 1))) >> d); }

}  // namespace

// Works in fixed point: the weights are scaled so that one sum and a shift by 12 give a sample at
// the target depth. Chroma comes from the left pixel of a pair. For 4:2:0 an even row only keeps
// its chroma inputs and the odd row below finishes them, so rows must run in order. An odd last
// column or row gets luma but no chroma.
void convert_bgr4_deep(colour_convert_job* job, bool c422) {
  const int bd = job->bit_depth, cbd = job->chroma_bit_depth > 8 ? job->chroma_bit_depth : bd;
  const float k219 = 219.0f / 255.0f, k224 = 224.0f / 255.0f;
  auto t = [](double x) { return int(x); };
  const double fy = double(1 << (bd + 4));
  const int kr = t(fy * 0.299f * k219), kg = t(fy * 0.587f * k219), kb = t(fy * 0.114f * k219);
  // Black level plus half a unit (128 << 4) for rounding. At 10 bits black gives 264192 >> 12 = 64
  // and white (255 * 14070 + 264192) >> 12 = 940.
  const int oy = ((16 << bd) + 128) << 4;
  // One bit less for 4:2:0, because the inputs are then sums of two rows while the final shift
  // stays 12.
  const double fc = double(1 << (cbd + (c422 ? 4 : 3)));
  const int cbr = t(fc * -0.16873589f * k224), cbg = t(fc * -0.33126408f * k224), cbb = t(fc * 0.5f * k224);
  const int crr = t(fc * 0.5f * k224), crg = t(fc * -0.41868758f * k224), crb = t(fc * -0.08131241f * k224);
  // Chroma mid-level, 2^(cbd + 11), plus half a unit: a grey pixel ends at 512 at 10 bits.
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
      for (int j = 0; j < pairs; ++j)
        chroma(s[8 * j], s[8 * j + 1], s[8 * j + 2], job->dst_u16 + ptrdiff_t(r) * job->chroma_stride + j,
               job->dst_v16 + ptrdiff_t(r) * job->chroma_stride + j);
    }
    return;
  }
  auto kept = row_buffer<uint16_t>(3 * size_t(std::max(w, 0)));
  // Tested before the first write, so a failed allocation leaves the planes untouched.
  if (!kept) return;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = srow(r);
    if (r & 1) {
      uint16_t* u = job->dst_u16 + ptrdiff_t(r / 2) * job->chroma_stride;
      uint16_t* v = job->dst_v16 + ptrdiff_t(r / 2) * job->chroma_stride;
      for (int j = 0; j < pairs; ++j)
        chroma(kept[3 * j] + s[8 * j], kept[3 * j + 1] + s[8 * j + 1], kept[3 * j + 2] + s[8 * j + 2], u + j,
               v + j);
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

// memcpy lets p have any alignment. Each word, in host byte order, holds three 10-bit fields from
// bit 0 up, and c(i, k) picks field k of word i. The fields run Cb0 Y0 Cr0, Y1 Cb1 Y2, Cr1 Y3 Cb2,
// Y4 Cr2 Y5.
v210_group read_group(const uint8_t* p) {
  uint32_t wd[4];
  std::memcpy(wd, p, 16);
  auto c = [&](int i, int k) { return int((wd[i] >> (10 * k)) & 0x3ff); };
  return {{c(0, 1), c(1, 0), c(1, 2), c(2, 1), c(3, 0), c(3, 2)},
          {c(0, 0), c(1, 1), c(2, 2)},
          {c(0, 2), c(2, 0), c(3, 1)}};
}

// Calls f(x, group) for every group of a row; x is the group's first pixel.
template <class F>
void for_groups(const uint8_t* row, int w, F&& f) {
  // A partial last group is still read as 16 bytes, so the row must hold whole groups. Width 8
  // reads groups at x = 0 and 6, from bytes 0 and 16.
  for (int x = 0; x < w; x += 6) f(x, read_group(row + (x / 6) * 16));
}

enum v210_mode { v_luma, v_422 };

// The source is already 4:2:2, so v_422 takes chroma row for row, and v_luma leaves the chroma
// planes untouched. The job's depth selects the 8-bit or the 16-bit planes.
void convert_v210(colour_convert_job* job, v210_mode mode) {
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8;
  const bool deep = job->bit_depth > 8;
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = job->src + ptrdiff_t(r) * job->src_pitch;
    const ptrdiff_t yo = ptrdiff_t(r) * job->stride;
    const ptrdiff_t co = ptrdiff_t(r) * job->chroma_stride;
    for_groups(row, w, [&](int x, const v210_group& g) {
      // Keeps writes inside the area: at width 8 the second group has n = 2, which gives two luma
      // samples and one chroma pair.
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

// Averages chroma vertically: an even row keeps its Cb and Cr codes, and the odd row below adds
// its own and writes chroma row r / 2. Rounding happens once, on the sum. Rows must run in order,
// and an odd last row yields luma only.
void convert_v210_420(colour_convert_job* job) {
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8, pairs = w / 2;
  const bool deep = job->bit_depth > 8;
  auto kept = row_buffer<int>(2 * size_t(std::max(pairs, 0)) + 6);
  if (!kept) return;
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
        const int su = kept[2 * j] + g.cb[k], sv = kept[2 * j + 1] + g.cr[k];
        // At depth 10 the codes 1000 and 1001 give (4002 + 2) >> 2 = 1001.
        if (deep) {
          job->dst_u16[co + j] = uint16_t((2 * su + (1 << (d - 1))) >> d);
          job->dst_v16[co + j] = uint16_t((2 * sv + (1 << (d - 1))) >> d);
        } else {
          // The shift by 3 halves the sum and drops two bits: 512 + 512 gives 1028 >> 3 = 128. The
          // cap is needed because 1023 + 1023 would give 256.
          job->dst_u[co + j] = uint8_t(std::min(255, (su + 4) >> 3));
          job->dst_v[co + j] = uint8_t(std::min(255, (sv + 4) >> 3));
        }
      }
    });
  }
}

// The source is already 4:2:0, so each plane only changes depth. The lambda is given both
// destination pointers and writes through the one that fits the job's depth.
void convert_i420_10be_420(colour_convert_job* job) {
  const int w = area_w(job), h = area_h(job), d = job->bit_depth - 8;
  const bool deep = job->bit_depth > 8;
  const uint8_t* s = job->src;
  auto plane = [&](const uint8_t* src, int pitch, int pw, int ph, uint8_t* d8, uint16_t* d16, int ds) {
    for (int r = 0; r < ph; ++r) {
      const uint8_t* p = src + ptrdiff_t(r) * pitch;
      for (int x = 0; x < pw; ++x) {
        // High byte first, with the ten bits at the top of the 16-bit word; the low six bits are
        // ignored. Bytes 0x80 0x40 give 512 + 1 = 513.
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
  // Steps by the full source height, not the clamped h; otherwise chroma would be read from inside
  // the luma plane when the source is taller than the picture.
  s += ptrdiff_t(job->src_height) * pitch;
  plane(s, cpitch, w / 2, h / 2, job->dst_u, job->dst_u16, job->chroma_stride);
  s += ptrdiff_t(job->src_height / 2) * cpitch;
  plane(s, cpitch, w / 2, h / 2, job->dst_v, job->dst_v16, job->chroma_stride);
}

}  // namespace avc

// ---- packed YUV above 8 bits ----
namespace avc {
namespace {

// Byte offsets of Y0, Y1, Cb, Cr in a pixel pair (four bytes, or eight for VUYA).
struct pair_offsets {
  int y0, y1, cb, cr, size;
};
pair_offsets offsets_of(int code) {
  if (code == cc_uyvy) return {1, 3, 0, 2, 4};
  if (code == cc_vuya) return {2, 6, 1, 0, 8};
  return {0, 2, 1, 3, 4};
}

}  // namespace

// Widens samples by a left shift, so 235 becomes 940 at 10 bits. Luma is stored in pairs, so an
// odd last column is not written. 4:2:0 reads the row above from the source again and needs no row
// buffer.
void convert_packed_deep(colour_convert_job* job, int code, bool c422) {
  const pair_offsets o = offsets_of(code);
  const int w = area_w(job), h = area_h(job), pairs = w / 2, s = job->bit_depth - 8;
  // Chroma follows the luma depth unless it has its own depth above 8.
  const int cs = (job->chroma_bit_depth > 8 ? job->chroma_bit_depth : job->bit_depth) - 8;
  const bool vuya = code == cc_vuya;
  auto srow = [&](int r) { return job->src + ptrdiff_t(r) * job->src_pitch; };
  for (int r = 0; r < h; ++r) {
    const uint8_t* p = srow(r);
    uint16_t* y = job->dst_y16 + ptrdiff_t(r) * job->stride;
    for (int j = 0; j < pairs; ++j) {
      y[2 * j] = uint16_t(p[o.size * j + o.y0] << s);
      y[2 * j + 1] = uint16_t(p[o.size * j + o.y1] << s);
    }
    if (c422) {
      uint16_t* u = job->dst_u16 + ptrdiff_t(r) * job->chroma_stride;
      uint16_t* v = job->dst_v16 + ptrdiff_t(r) * job->chroma_stride;
      for (int j = 0; j < pairs; ++j) {
        const uint8_t* q = p + o.size * j;
        if (vuya) {  // mean of the pair, rounded half up
          // Shifting before halving keeps the half: at 10 bits 100 and 101 give (804 + 1) >> 1 =
          // 402, not 400 or 404.
          u[j] = uint16_t((((q[1] + q[5]) << cs) + 1) >> 1);
          v[j] = uint16_t((((q[0] + q[4]) << cs) + 1) >> 1);
        } else {
          u[j] = uint16_t(q[o.cb] << cs);
          v[j] = uint16_t(q[o.cr] << cs);
        }
      }
      continue;
    }
    if (!(r & 1)) continue;
    // Second row of a pair: chroma from both rows (a last odd row gets none).
    const uint8_t* a = srow(r - 1);
    uint16_t* u = job->dst_u16 + ptrdiff_t(r / 2) * job->chroma_stride;
    uint16_t* v = job->dst_v16 + ptrdiff_t(r / 2) * job->chroma_stride;
    for (int j = 0; j < pairs; ++j) {
      const uint8_t* qa = a + o.size * j;
      const uint8_t* qb = p + o.size * j;
      if (vuya) {
        u[j] = uint16_t((((qa[1] + qa[5] + qb[1] + qb[5]) << cs) + 2) >> 2);
        v[j] = uint16_t((((qa[0] + qa[4] + qb[0] + qb[4]) << cs) + 2) >> 2);
      } else {
        u[j] = uint16_t((((qa[o.cb] + qb[o.cb]) << cs) + 1) >> 1);
        v[j] = uint16_t((((qa[o.cr] + qb[o.cr]) << cs) + 1) >> 1);
      }
    }
  }
}

// ---- float sources: sixteen bytes a pixel ----
namespace {

// Truncates, so callers add 0.5 first to round. Both ends are tested before the cast, because
// converting NaN or an out-of-range double to int is undefined.
int to_sample(double x, int max) {
  if (!(x >= 1.0))  // negative, below one, or NaN
    return 0;
  if (x >= double(max)) return max;
  return int(x);
}

struct float_picture {
  const colour_convert_job* job;
  int pitch;
  const float* px(int r, int x) const {
    return reinterpret_cast<const float*>(job->src + ptrdiff_t(r) * pitch) + 4 * x;
  }
};

// Planes 0, 1 and 2 are Y, Cb and Cr. bit_depth alone picks the storage size, for chroma too. The
// value must already be in range, since the cast would wrap it.
void put(const colour_convert_job* job, int plane, ptrdiff_t at, int value) {
  if (job->bit_depth > 8) {
    uint16_t* p = plane == 0 ? job->dst_y16 : plane == 1 ? job->dst_u16 : job->dst_v16;
    p[at] = uint16_t(value);
  } else {
    uint8_t* p = plane == 0 ? job->dst_y : plane == 1 ? job->dst_u : job->dst_v;
    p[at] = uint8_t(value);
  }
}

}  // namespace

// B32F pixels hold B, G, R and go through the matrix; Y32F pixels hold Cr, Cb, Y, with chroma
// centred on zero, and are only scaled and offset. The offsets carry the 0.5 that to_sample needs.
// A target other than 4:2:0 or 4:4:4 is handled as 4:2:2, with chroma from the left pixel of each
// pair.
void convert_float(colour_convert_job* job, int code, int target) {
  // Rounds the pitch down to a multiple of four, so rows stay on float boundaries when the source
  // starts on one.
  const float_picture pic{job, job->src_pitch & ~3};
  const int w = area_w(job), h = area_h(job), pairs = w / 2;
  const int bd = job->bit_depth, cbd = job->chroma_bit_depth > 8 ? job->chroma_bit_depth : bd;
  const int ymax = (1 << bd) - 1, cmax = (1 << cbd) - 1;
  const double s = double(1 << (bd - 8)), c = double(1 << (cbd - 8));
  const bool b32f = code == cc_b32f;
  const ptrdiff_t ys = job->stride, cs = job->chroma_stride;
  // Y32F constants.
  const float y_scale = float(219.0 * s), y_off = float(16.0 * s + 0.5), c_off = float(128.0 * c + 0.5);
  // B32F constants (2^depth, not 2^depth - 1: white gives 236 at 8 bits).
  const float k219 = 219.0f / 255.0f, k224 = 224.0f / 255.0f;
  const double fy = double(1 << bd);
  const float kr = float(fy * 0.299f * k219), kg = float(fy * 0.587f * k219), kb = float(fy * 0.114f * k219);
  const float oy = float(16.0 * s + 0.5);
  // Halved for 4:2:0, where B, G and R arrive as sums of two rows.
  const double hc = target == ct_420 ? double(1 << (cbd - 1)) : double(1 << cbd);
  const float cbr = float(hc * -0.16873589f * k224), cbg = float(hc * -0.33126408f * k224),
              cbb = float(hc * 0.5f * k224);
  const float crr = float(hc * 0.5f * k224), crg = float(hc * -0.41868758f * k224),
              crb = float(hc * -0.08131241f * k224);
  const float oc = float(double(1 << (cbd - 1)) + 0.5);

  auto luma_row = [&](int r) {
    for (int x = 0; x < w; ++x) {
      const float* p = pic.px(r, x);
      const double v = b32f ? (double(kb) * p[0] + double(kg) * p[1]) + double(kr) * p[2] + oy
                            : double(p[2]) * y_scale + y_off;
      put(job, 0, r * ys + x, to_sample(v, ymax));
    }
  };
  // Chroma of one sample from B, G, R (B32F) or Cr, Cb (Y32F) values already summed or single.
  auto rgb_chroma = [&](double b, double g, double r_, ptrdiff_t at) {
    put(job, 1, at, to_sample((double(cbb) * b + double(cbg) * g) + double(cbr) * r_ + oc, cmax));
    put(job, 2, at, to_sample((double(crb) * b + double(crg) * g) + double(crr) * r_ + oc, cmax));
  };
  auto yuv_chroma = [&](double cr, double cb, double scale, ptrdiff_t at) {
    put(job, 1, at, to_sample(cb * scale + c_off, cmax));
    put(job, 2, at, to_sample(cr * scale + c_off, cmax));
  };

  if (target != ct_420) {
    const bool full = target == ct_444;
    for (int r = 0; r < h; ++r) {
      luma_row(r);
      const int n = full ? w : pairs;
      for (int j = 0; j < n; ++j) {
        const float* p = pic.px(r, full ? j : 2 * j);
        if (b32f)
          rgb_chroma(p[0], p[1], p[2], r * cs + j);
        else
          yuv_chroma(p[0], p[1], 224.0 * c, r * cs + j);
      }
    }
    return;
  }
  auto kept = row_buffer<float>(3 * size_t(std::max(pairs, 0)) + 1);
  if (!kept) return;
  for (int r = 0; r < h; ++r) {
    if (!(r & 1)) {
      luma_row(r);
      for (int j = 0; j < pairs; ++j) {
        const float* e = pic.px(r, 2 * j);
        if (b32f) {
          kept[3 * j] = e[0];
          kept[3 * j + 1] = e[1];
          kept[3 * j + 2] = e[2];
        } else {
          kept[3 * j] = float(double(e[0]) + e[4]);  // Cr0 + Cr1
          kept[3 * j + 1] = float(double(e[1]) + e[5]);
        }
      }
      continue;
    }
    // The odd row completes the pair. B32F adds the left pixels of both rows; Y32F adds all four
    // pixels, hence 56 = 224 / 4. Four Cb values of 0.25 give 56 + 128.5 = 184.5, stored as 184 at
    // 8 bits.
    for (int j = 0; j < pairs; ++j) {
      const float* e = pic.px(r, 2 * j);
      const ptrdiff_t at = (r / 2) * cs + j;
      if (b32f)
        rgb_chroma(float(double(kept[3 * j]) + e[0]), float(double(kept[3 * j + 1]) + e[1]),
                   float(double(kept[3 * j + 2]) + e[2]), at);
      else
        yuv_chroma((double(kept[3 * j]) + e[0]) + e[4], (double(kept[3 * j + 1]) + e[1]) + e[5], 56.0 * c,
                   at);
    }
    luma_row(r);
  }
}

}  // namespace avc
