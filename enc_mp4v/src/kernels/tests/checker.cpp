/*
 * Builds the list of check cases, each pairing a SIMD member with its reference, and holds the
 * code that compares and times the two. catalogue_cases hands the kernel families to add_family,
 * which binds a member, its reference, a check and a benchmark into a case; all_cases then keeps
 * the ones this processor can run. A check feeds both functions the same random input trial by
 * trial and returns an empty string on agreement, or a message for the first trial that differs.
 * The caller owns the generator, so changing the number or order of draws changes what a given
 * seed tests.
 */
#include "checker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace m4k::check {

namespace {

using checkasm::fail;
using checkasm::first_diff;
using checkasm::guarded;
using checkasm::input;
using checkasm::params;
using checkasm::time_per_call;

// Samples: 0 random, 1 all 255, 2 random extremes.
void fill_samples(std::mt19937& rng, uint8_t* p, size_t n, int mode) {
  // Mode 0 takes the low byte of one draw per sample, and mode 1 draws nothing. The extremes put 0
  // beside 255, the widest step two samples can have, where differences are largest.
  for (size_t i = 0; i < n; ++i) p[i] = mode == 0 ? uint8_t(rng()) : mode == 1 ? 255 : (rng() & 1) ? 255 : 0;
}

// `density` is the percentage chance that a position gets a value from -range to range, ends
// included: with range 300, rng() % 601 gives 0 to 600 and the subtraction -300 to 300. The rest
// are 0, and a drawn value may be 0 too.
void fill_block(std::mt19937& rng, int16_t* b, int range, int density) {
  for (int i = 0; i < 64; ++i)
    b[i] = int16_t(int(rng() % 100) < density ? int(rng() % (2 * range + 1)) - range : 0);
}

// A block of `rows` rows of `width` samples at `stride` as its own allocation: reads outside it
// are caught by the address sanitizer.
struct picture {
  int stride;
  input<uint8_t> in;
  // The size asked for ends with the last sample of the last row, with no padding behind it: 17
  // rows of 17 at stride 40 need 16 * 40 + 17 = 657 bytes.
  picture(std::mt19937& rng, int rows, int width, int stride_, int mode)
      : stride(stride_), in(size_t(rows - 1) * stride_ + width, rng() % 16) {
    // in.p can lie some way into the vector, so the fill counts from in.p to the vector's end;
    // that covers the padding between rows as well.
    fill_samples(rng, in.p, in.v.size() - (in.p - in.v.data()), mode);
  }
};

// The sums must be equal, with no tolerance. The two strides are drawn apart, from size to size +
// 47, so a member that mixes them up is likely to show.
std::string sad_check(sad_fn ref, sad_fn mem, int size, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int cs = size + int(rng() % 48), rs = size + int(rng() % 48);
    // The two mode expressions step through the nine pairs of sample modes every nine trials:
    // trial 5 compares random extremes (5 % 3 = 2) with all 255 (5 / 3 = 1).
    picture a(rng, size, size, cs, t % 3), b(rng, size, size, rs, (t / 3) % 3);
    const uint32_t r = ref(a.in.p, cs, b.in.p, rs), m = mem(a.in.p, cs, b.in.p, rs);
    if (r != m) {
      params p;
      p("size", size)("cur_stride", cs)("ref_stride", rs);
      return fail(t, p, "portable " + std::to_string(r) + ", member " + std::to_string(m));
    }
  }
  return {};
}

// The bits of the trial number choose the case, so 16 trials cover both sizes, the four dxy values
// and both rounding types: trial 13 (binary 1101) is size 16, dxy 2, rounding 1. The sample mode
// follows t % 3, so 48 trials meet every mix.
std::string hpel_check(hpel_fn ref, hpel_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int size = (t & 1) ? 16 : 8, dxy = (t >> 1) & 3, rnd = (t >> 3) & 1;
    const int ss = size + 1 + int(rng() % 40), ds = size + int(rng() % 16);
    // The prediction reads one column and one row beyond the block.
    picture src(rng, size + 1, size + 1, ss, t % 3);
    // The output ends with the last sample of the last row, so a write past it falls outside the n
    // bytes: size 16 at stride 20 gives 15 * 20 + 16 = 316.
    const size_t n = size_t(size - 1) * ds + size;
    guarded<uint8_t> o1(n), o2(n);
    ref(o1.p, ds, src.in.p, ss, size, dxy, rnd);
    mem(o2.p, ds, src.in.p, ss, size, dxy, rnd);
    params p;
    p("size", size)("dxy", dxy)("rounding", rnd)("src_stride", ss)("dst_stride", ds);
    // The comparison runs over the gaps between rows as well as the samples, so a write beyond the
    // block's width can show here even where it touches no guard byte.
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the prediction");
  }
  return {};
}

// The transforms work in place, so the reference gets the input in one block and the member in a
// copy. The results must match in every value, rounding included.
std::string dct_check(dct_fn ref, dct_fn mem, bool inverse, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    guarded<int16_t> a(64), b(64);
    // Every fourth inverse trial draws from -2048 to 2048, the others from -300 to 300; odd trials
    // are sparse (20 percent) and even ones dense (90). Forward input spans -255 to 255, the range
    // of a difference between two samples.
    if (inverse)
      fill_block(rng, a.p, t % 4 == 0 ? 2048 : 300, t % 2 ? 20 : 90);
    else
      for (int i = 0; i < 64; ++i) a.p[i] = int16_t(int(rng() % 511) - 255);
    std::memcpy(b.p, a.p, 64 * sizeof(int16_t));
    ref(a.p);
    mem(b.p);
    params p;
    p("transform", inverse ? "inverse" : "forward");
    const std::string d = first_diff(a.p, b.p, 64);
    if (!d.empty()) return fail(t, p, d);
    if (!b.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

// Quantisers of either method: `call` runs a member on (levels, coefficients, QP, distortion).
// Intra blocks keep a non-zero value at position 0, which the members must leave alone.
template <class Fn, class Call>
std::string quant_compare(Fn ref, Fn mem, bool inter, Call call, std::mt19937& rng, int trials) {
  // QP runs from 2 to 31. The two methods take different arguments derived from it, which `call`
  // works out, so this loop and its comparisons serve both.
  for (int t = 0; t < trials; ++t) {
    const int qp = 2 + int(rng() % 30);
    guarded<int16_t> c1(64), c2(64), l1(64), l2(64);
    // The density turns through 100, 60 and 5 percent. At 5 percent about three of the 64
    // positions are drawn, so nearly empty blocks and now and then a wholly zero one occur.
    fill_block(rng, c1.p, t % 5 == 0 ? 2047 : 400, t % 3 == 0 ? 100 : t % 3 == 1 ? 60 : 5);
    // The range of fill_block is symmetric and ends at -2047 here, so -2048 can come only from
    // this line.
    if (t % 7 == 0) c1.p[rng() % 64] = int16_t((rng() & 1) ? 2047 : -2048);
    std::memcpy(c2.p, c1.p, 64 * sizeof(int16_t));
    // Both level arrays start at 7, so a position that one function writes and the other leaves
    // alone shows as a difference, unless the written level is itself 7. The untouched position 0
    // of intra blocks is checked this way.
    std::fill(l1.p, l1.p + 64, int16_t(7));
    std::fill(l2.p, l2.p + 64, int16_t(7));
    int32_t d1 = 0, d2 = 0;
    const int r1 = call(ref, l1.p, c1.p, qp, &d1);
    const int r2 = call(mem, l2.p, c2.p, qp, &d2);
    params p;
    p("qp", qp)("inter", inter);
    // The first mismatch in this order is the one reported: return value, distortion, levels, then
    // the coefficient block, which holds the reconstruction after the call.
    if (r1 != r2)
      return fail(t, p, "result portable " + std::to_string(r1) + ", member " + std::to_string(r2));
    if (d1 != d2)
      return fail(t, p, "distortion portable " + std::to_string(d1) + ", member " + std::to_string(d2));
    std::string d = first_diff(l1.p, l2.p, 64);
    if (!d.empty()) return fail(t, p, "levels: " + d);
    d = first_diff(c1.p, c2.p, 64);
    if (!d.empty()) return fail(t, p, "reconstruction: " + d);
    if (!c2.guards_intact() || !l2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

std::string quant_check(quant_h263_fn ref, quant_h263_fn mem, bool inter, std::mt19937& rng, int trials) {
  auto call = [](quant_h263_fn f, int16_t* l, int16_t* c, int qp, int32_t* d) {
    // After the reciprocal come 2 * QP, the largest odd number not above QP, and half of QP
    // rounded down: QP 8 gives 16, 7 and 4, and QP 9 gives 18, 9 and 4.
    return f(l, c, qp_reciprocal[qp], 2 * qp, (qp & 1) ? qp : qp - 1, qp >> 1, d);
  };
  return quant_compare(ref, mem, inter, call, rng, trials);
}

std::string quant_mpeg_check(quant_mpeg_fn ref, quant_mpeg_fn mem, bool inter, std::mt19937& rng,
                             int trials) {
  auto call = [inter](quant_mpeg_fn f, int16_t* l, int16_t* c, int qp, int32_t* d) {
    // Intra passes three quarters of QP rounded to nearest, where inter passes 0: QP 8 gives 26 >>
    // 2 = 6, and QP 9 gives 29 >> 2 = 7.
    return f(l, c, qp_reciprocal[qp], inter ? 0 : (3 * qp + 2) >> 2, qp, d);
  };
  return quant_compare(ref, mem, inter, call, rng, trials);
}

std::string activity_check(activity_fn ref, activity_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    // The stride may be exactly 16, where the rows touch and a read beyond column 15 picks up
    // samples of the next row.
    const int stride = 16 + int(rng() % 48);
    picture a(rng, 16, 16, stride, t % 3);
    const uint32_t r = ref(a.in.p, stride), m = mem(a.in.p, stride);
    if (r != m) {
      params p;
      p("stride", stride);
      return fail(t, p, "portable " + std::to_string(r) + ", member " + std::to_string(m));
    }
  }
  return {};
}

// Packed 4:2:2 frame to planar 4:2:0 into planes with guard bytes.
std::string packed_check(packed_fn ref, packed_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    // Width and height stay even because 4:2:0 halves both for the chroma planes. Widths run from
    // 2 to 80 and heights from 2 to 12, so rows shorter than one vector are met too.
    const int w = 2 + 2 * int(rng() % 40), h = 2 + 2 * int(rng() % 6);
    // Adding 1 before clearing the low bit keeps the stride even and never below w: with w 10,
    // draws of 0 and 4 give 10 and 14. It has to be even because the chroma stride is taken as
    // exactly half of it.
    const int pitch = 2 * w + int(rng() % 9), stride = (w + 1 + int(rng() % 16)) & ~1;
    // A packed row holds two bytes per pixel, hence the width of 2 * w.
    picture src(rng, h, 2 * w, pitch, t % 3);
    // With w 10, h 4 and stride 14, luma takes 3 * 14 + 10 = 52 bytes and each chroma plane 1 * 7
    // + 5 = 12.
    const size_t ny = size_t(h - 1) * stride + w, nc = size_t(h / 2 - 1) * (stride / 2) + w / 2;
    guarded<uint8_t> y1(ny), u1(nc), v1(nc), y2(ny), u2(nc), v2(nc);
    uint8_t* const p1[3] = {y1.p, u1.p, v1.p};
    uint8_t* const p2[3] = {y2.p, u2.p, v2.p};
    ref(src.in.p, pitch, stride, p1, w, h);
    mem(src.in.p, pitch, stride, p2, w, h);
    params p;
    p("width", w)("height", h)("pitch", pitch)("stride", stride);
    for (auto [a, b, n, plane] : {std::tuple{y1.p, y2.p, ny, "luma"}, std::tuple{u1.p, u2.p, nc, "cb"},
                                  std::tuple{v1.p, v2.p, nc, "cr"}}) {
      const std::string d = first_diff(a, b, n);
      if (!d.empty()) return fail(t, p, std::string(plane) + ": " + d);
    }
    if (!y2.guards_intact() || !u2.guards_intact() || !v2.guards_intact())
      return fail(t, p, "wrote outside the planes");
  }
  return {};
}

// Only the second block gets the extra row and column, as the half samples are formed from it. The
// case bits are those of hpel_check and repeat after 16 trials, the mode pairs after nine, so 144
// trials meet every mix.
std::string hpel_sad_check(hpel_sad_fn ref, hpel_sad_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int size = (t & 1) ? 16 : 8, dxy = (t >> 1) & 3, rnd = (t >> 3) & 1;
    const int cs = size + int(rng() % 40), rs = size + 1 + int(rng() % 40);
    picture a(rng, size, size, cs, t % 3), b(rng, size + 1, size + 1, rs, (t / 3) % 3);
    const uint32_t r = ref(a.in.p, cs, b.in.p, rs, size, dxy, rnd),
                   m = mem(a.in.p, cs, b.in.p, rs, size, dxy, rnd);
    if (r != m) {
      params p;
      p("size", size)("dxy", dxy)("rounding", rnd);
      return fail(t, p, "portable " + std::to_string(r) + ", member " + std::to_string(m));
    }
  }
  return {};
}

std::string qpel_check(qpel_fn ref, qpel_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    // Six bits of the trial number pick the case, so 64 trials cover them all: trial 45 (binary
    // 101101) is size 16, fx 2, fy 1, rounding 1.
    const int size = (t & 1) ? 16 : 8, fx = (t >> 1) & 3, fy = (t >> 3) & 3, rnd = (t >> 5) & 1;
    const int ss = size + 1 + int(rng() % 40), ds = size + int(rng() % 16);
    // The filter reads size + 1 rows and columns and mirrors at the block's edges.
    picture src(rng, size + 1, size + 1, ss, t % 3);
    const size_t n = size_t(size - 1) * ds + size;
    guarded<uint8_t> o1(n), o2(n);
    ref(o1.p, ds, src.in.p, ss, size, fx, fy, rnd);
    mem(o2.p, ds, src.in.p, ss, size, fx, fy, rnd);
    params p;
    p("size", size)("fx", fx)("fy", fy)("rounding", rnd)("src_stride", ss)("dst_stride", ds);
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the prediction");
  }
  return {};
}

// The output has no stride: its 64 values follow one another, so the comparison covers the whole
// block and the guards watch what lies around it.
std::string residual_check(residual_fn ref, residual_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int cs = 8 + int(rng() % 24), ps = 8 + int(rng() % 24);
    picture a(rng, 8, 8, cs, t % 3), b(rng, 8, 8, ps, (t / 3) % 3);
    guarded<int16_t> r1(64), r2(64);
    ref(r1.p, a.in.p, cs, b.in.p, ps);
    mem(r2.p, a.in.p, cs, b.in.p, ps);
    params p;
    p("cur_stride", cs)("pred_stride", ps);
    const std::string d = first_diff(r1.p, r2.p, 64);
    if (!d.empty()) return fail(t, p, d);
    if (!r2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

std::string add_clip_check(add_clip_fn ref, add_clip_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int ds = 8 + int(rng() % 24), ps = 8 + int(rng() % 24);
    picture pred(rng, 8, 8, ps, t % 3);
    guarded<int16_t> res(64);
    // Residuals of up to 600 either way drive the sums far beyond a byte at both ends, as 255 +
    // 600 = 855 and 0 - 600 = -600, so both clipping limits are reached.
    fill_block(rng, res.p, t % 2 ? 300 : 600, 80);
    // Seven full strides and the eight samples of the last row: stride 20 gives 148 bytes.
    const size_t n = size_t(7) * ds + 8;
    guarded<uint8_t> o1(n), o2(n);
    ref(o1.p, ds, res.p, pred.in.p, ps);
    mem(o2.p, ds, res.p, pred.in.p, ps);
    params p;
    p("dst_stride", ds)("pred_stride", ps);
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

std::string store_clip_check(store_clip_fn ref, store_clip_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int ds = 8 + int(rng() % 24);
    guarded<int16_t> blk(64);
    // No prediction is added here, so the block itself has to leave 0 to 255: odd trials go just
    // past the limits with -300 to 300, even ones far past them with -2048 to 2048.
    fill_block(rng, blk.p, t % 2 ? 300 : 2048, 90);
    const size_t n = size_t(7) * ds + 8;
    guarded<uint8_t> o1(n), o2(n);
    ref(o1.p, ds, blk.p);
    mem(o2.p, ds, blk.p);
    params p;
    p("dst_stride", ds);
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

// Widens nothing itself: it only requires that both functions turn the same 8x8 samples into the
// same 64 values, whatever the source stride from 8 to 31.
std::string load_check(load_fn ref, load_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int ss = 8 + int(rng() % 24);
    picture src(rng, 8, 8, ss, t % 3);
    guarded<int16_t> b1(64), b2(64);
    ref(b1.p, src.in.p, ss);
    mem(b2.p, src.in.p, ss);
    params p;
    p("src_stride", ss);
    const std::string d = first_diff(b1.p, b2.p, 64);
    if (!d.empty()) return fail(t, p, d);
    if (!b2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

std::string average_check(average_fn ref, average_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int size = (t & 1) ? 16 : 8;
    // Three separate draws, so a member that uses one stride in place of another is caught as soon
    // as the two differ.
    const int as = size + int(rng() % 24), bs = size + int(rng() % 24), ds = size + int(rng() % 24);
    picture a(rng, size, size, as, t % 3), b(rng, size, size, bs, (t / 3) % 3);
    const size_t n = size_t(size - 1) * ds + size;
    guarded<uint8_t> o1(n), o2(n);
    ref(o1.p, ds, a.in.p, as, b.in.p, bs, size);
    mem(o2.p, ds, a.in.p, as, b.in.p, bs, size);
    params p;
    p("size", size)("a_stride", as)("b_stride", bs)("dst_stride", ds);
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the block");
  }
  return {};
}

std::string copy_check(copy_fn ref, copy_fn mem, int width, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    // Counts from 1 to 17 take in odd numbers and a single row, which a member that handles
    // several rows per pass must finish separately.
    const int rows = 1 + int(rng() % 17), ss = width + int(rng() % 24), ds = width + int(rng() % 24);
    picture src(rng, rows, width, ss, t % 3);
    const size_t n = size_t(rows - 1) * ds + width;
    guarded<uint8_t> o1(n), o2(n);
    // Both outputs start with the same fill, so the gaps between rows compare equal unless a
    // function writes into them.
    std::memset(o1.p, 0x5a, n);
    std::memset(o2.p, 0x5a, n);
    ref(o1.p, ds, src.in.p, ss, rows);
    mem(o2.p, ds, src.in.p, ss, rows);
    params p;
    p("width", width)("rows", rows)("src_stride", ss)("dst_stride", ds);
    const std::string d = first_diff(o1.p, o2.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!o2.guards_intact()) return fail(t, p, "wrote outside the rows");
  }
  return {};
}

// Edges: random samples, and small steps across the edge where the filter acts.
std::string deblock_check(deblock_fn ref, deblock_fn mem, bool vertical, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int strength = 1 + int(rng() % 12), stride = 12 + int(rng() % 20);
    const size_t n = size_t(stride) * 12;
    std::vector<uint8_t> base(n);
    // Two nearly flat sides with a step between them: lo 100 and step 10 give 98 to 102 before the
    // edge and 108 to 112 from it on. The clamp keeps the values samples when lo lies near 0 or
    // 255.
    const int lo = int(rng() % 256), step = int(rng() % 64) - 32;
    for (size_t i = 0; i < n; ++i) {
      const int y = int(i) / stride, x = int(i) % stride;
      // `far` is 0 or 1 and multiplies the step, so it sets in at column 4 for a vertical edge and
      // at row 4 for a horizontal one.
      const int far = vertical ? x >= 4 : y >= 4;
      base[i] =
          t % 3 == 0 ? uint8_t(rng()) : uint8_t(std::clamp(lo + far * step + int(rng() % 5) - 2, 0, 255));
    }
    guarded<uint8_t> a(n), b(n);
    // The filter changes its samples in place, so both buffers start as copies of one base.
    // Comparing all n bytes afterwards also finds changes well away from the edge.
    std::memcpy(a.p, base.data(), n);
    std::memcpy(b.p, base.data(), n);
    // The pointer passed is the first sample beyond the edge, at row 4 and column 4. Four samples
    // lie before it and at least eight from it on in both directions, as the stride is never below
    // 12.
    const size_t at = size_t(4) * stride + 4;
    ref(a.p + at, stride, strength);
    mem(b.p + at, stride, strength);
    params p;
    p("strength", strength)("stride", stride);
    const std::string d = first_diff(a.p, b.p, n);
    if (!d.empty()) return fail(t, p, d);
    if (!b.guards_intact()) return fail(t, p, "wrote outside the edge");
  }
  return {};
}

std::string sse_check(sse_fn ref, sse_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    // Widths from 1 to 70 include ones below a vector and ones that leave a remainder, such as 70
    // = 4 * 16 + 6, so the handling of leftover columns is tested too.
    const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9);
    const int as = w + int(rng() % 24), bs = w + int(rng() % 24);
    picture a(rng, h, w, as, t % 3), b(rng, h, w, bs, (t / 3) % 3);
    const uint64_t r = ref(a.in.p, as, b.in.p, bs, w, h), m = mem(a.in.p, as, b.in.p, bs, w, h);
    if (r != m) {
      params p;
      p("width", w)("height", h);
      return fail(t, p, "portable " + std::to_string(r) + ", member " + std::to_string(m));
    }
  }
  return {};
}

// Random noise alone would seldom bring out both answers, so four patterns take turns. Both
// functions read the same array, and only their return values are compared.
std::string field_check(field_decision_fn ref, field_decision_fn mem, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    guarded<int16_t> mb(256);
    for (int i = 0; i < 256; ++i) {
      const int line = i / 16;
      switch (t % 4) {
        case 0:
          mb.p[i] = int16_t(int(rng() % 511) - 255);
          break;
        case 1:
          // Neighbouring lines differ by 180 while lines of the same parity are equal, the
          // clearest case for treating the two fields apart.
          mb.p[i] = int16_t((line & 1) ? 200 : 20);
          break;
        case 2:
          // The opposite case: a slow ramp down the block, where neighbouring lines are closer
          // than lines two apart, apart from noise of 0 to 2.
          mb.p[i] = int16_t(line + int(rng() % 3));
          break;
        default:
          mb.p[i] = int16_t(int(rng() % 7) - 3);
      }
    }
    const int r = ref(mb.p), m = mem(mb.p);
    if (r != m) {
      params p;
      p("pattern", t % 4);
      return fail(t, p, "portable " + std::to_string(r) + ", member " + std::to_string(m));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Benchmarks on fixed inputs.

std::pair<double, double> sad_bench(sad_fn ref, sad_fn mem) {
  std::vector<uint8_t> a(64 * 16, 40), b(64 * 16, 90);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13);
  // The 16 rows at stride 64 are enough for both sizes, so the sad16 and sad8 families share this
  // benchmark.
  return {time_per_call([&] { (void)ref(a.data(), 64, b.data(), 64); }),
          time_per_call([&] { (void)mem(a.data(), 64, b.data(), 64); })};
}
std::pair<double, double> hpel_bench(hpel_fn ref, hpel_fn mem) {
  // Seventeen rows, because the vertical half reads one row below the 16x16 block. The calls use
  // dxy 3, where each output sample averages four inputs.
  std::vector<uint8_t> a(64 * 17);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  alignas(16) uint8_t o[256];
  return {time_per_call([&] { ref(o, 16, a.data(), 64, 16, 3, 0); }),
          time_per_call([&] { mem(o, 16, a.data(), 64, 16, 3, 0); })};
}
std::pair<double, double> dct_bench(dct_fn ref, dct_fn mem) {
  alignas(16) int16_t b[64], w[64];
  std::mt19937 r(1);
  fill_block(r, b, 300, 30);
  return {time_per_call([&] {
            // The transform overwrites w, so without this copy later calls would work on their own
            // output. Both timings include the copy, which draws the ratio slightly towards 1.
            std::memcpy(w, b, sizeof b);
            ref(w);
          }),
          time_per_call([&] {
            std::memcpy(w, b, sizeof b);
            mem(w);
          })};
}
// A quantiser's timings on one block, copied afresh before every call: the members change it.
template <class Fn, class... Args>
std::pair<double, double> quantiser_bench(Fn ref, Fn mem, Args... args) {
  // `args` go between the coefficients and the distortion pointer, so the same body fits both
  // parameter lists: four values for the H.263 members, three for the MPEG ones.
  alignas(16) int16_t c[64], l[64], w[64];
  std::mt19937 r(1);
  fill_block(r, c, 400, 60);
  int32_t d;
  return {time_per_call([&] {
            std::memcpy(w, c, sizeof c);
            ref(l, w, args..., &d);
          }),
          time_per_call([&] {
            std::memcpy(w, c, sizeof c);
            mem(l, w, args..., &d);
          })};
}
std::pair<double, double> quant_bench(quant_h263_fn ref, quant_h263_fn mem) {
  // The arguments quant_check derives for QP 8; the intra and inter families are both timed with
  // them.
  return quantiser_bench(ref, mem, qp_reciprocal[8], 16, 7, 4);
}
std::pair<double, double> quant_mpeg_bench(quant_mpeg_fn ref, quant_mpeg_fn mem) {
  // The intra arguments of quant_mpeg_check for QP 8, where (3 * 8 + 2) >> 2 = 6.
  return quantiser_bench(ref, mem, qp_reciprocal[8], 6, 8);
}
std::pair<double, double> activity_bench(activity_fn ref, activity_fn mem) {
  std::vector<uint8_t> a(64 * 16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  return {time_per_call([&] { (void)ref(a.data(), 64); }), time_per_call([&] { (void)mem(a.data(), 64); })};
}
std::pair<double, double> packed_bench(packed_fn ref, packed_fn mem) {
  const int w = 1920, h = 16;
  std::vector<uint8_t> src(size_t(w) * 2 * h, 77), planes(size_t(w) * h * 2);
  // The second plane starts after the w * h = 30720 luma bytes and the third a quarter of that
  // further on, at 38400. It ends at 46080, inside the 61440 allocated.
  uint8_t* const p[3] = {planes.data(), planes.data() + size_t(w) * h, planes.data() + size_t(w) * h * 5 / 4};
  return {time_per_call([&] { ref(src.data(), 2 * w, w, p, w, h); }),
          time_per_call([&] { mem(src.data(), 2 * w, w, p, w, h); })};
}

std::pair<double, double> hpel_sad_bench(hpel_sad_fn ref, hpel_sad_fn mem) {
  // Both buffers have 17 rows, though only the second is read beyond row 15, for the vertical
  // half.
  std::vector<uint8_t> a(64 * 17), b(64 * 17);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13);
  return {time_per_call([&] { (void)ref(a.data(), 64, b.data(), 64, 16, 3, 0); }),
          time_per_call([&] { (void)mem(a.data(), 64, b.data(), 64, 16, 3, 0); })};
}
std::pair<double, double> qpel_bench(qpel_fn ref, qpel_fn mem) {
  std::vector<uint8_t> a(64 * 17);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  alignas(16) uint8_t o[256];
  // A fraction in each direction (fx 1, fy 3), so the timing includes both the horizontal and the
  // vertical work.
  return {time_per_call([&] { ref(o, 16, a.data(), 64, 16, 1, 3, 0); }),
          time_per_call([&] { mem(o, 16, a.data(), 64, 16, 1, 3, 0); })};
}
std::pair<double, double> residual_bench(residual_fn ref, residual_fn mem) {
  alignas(16) uint8_t a[128], b[128];
  alignas(16) int16_t r[64];
  for (int i = 0; i < 128; ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13);
  return {time_per_call([&] { ref(r, a, 16, b, 16); }), time_per_call([&] { mem(r, a, 16, b, 16); })};
}
std::pair<double, double> add_clip_bench(add_clip_fn ref, add_clip_fn mem) {
  alignas(16) uint8_t p[128], o[128];
  alignas(16) int16_t r[64];
  for (int i = 0; i < 128; ++i) p[i] = uint8_t(i * 7);
  // Residuals from -160 to 155, enough to take some sums below 0 and others above 255.
  for (int i = 0; i < 64; ++i) r[i] = int16_t(i * 5 - 160);
  return {time_per_call([&] { ref(o, 16, r, p, 16); }), time_per_call([&] { mem(o, 16, r, p, 16); })};
}
std::pair<double, double> store_clip_bench(store_clip_fn ref, store_clip_fn mem) {
  alignas(16) uint8_t o[128];
  alignas(16) int16_t r[64];
  // Values from -160 to 407, so some of the stored samples are clipped at either end.
  for (int i = 0; i < 64; ++i) r[i] = int16_t(i * 9 - 160);
  return {time_per_call([&] { ref(o, 16, r); }), time_per_call([&] { mem(o, 16, r); })};
}
std::pair<double, double> load_bench(load_fn ref, load_fn mem) {
  alignas(16) uint8_t s[128];
  alignas(16) int16_t b[64];
  for (int i = 0; i < 128; ++i) s[i] = uint8_t(i * 7);
  return {time_per_call([&] { ref(b, s, 16); }), time_per_call([&] { mem(b, s, 16); })};
}
std::pair<double, double> average_bench(average_fn ref, average_fn mem) {
  alignas(16) uint8_t a[256], b[256], o[256];
  for (int i = 0; i < 256; ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13);
  return {time_per_call([&] { ref(o, 16, a, 16, b, 16, 16); }),
          time_per_call([&] { mem(o, 16, a, 16, b, 16, 16); })};
}
std::pair<double, double> copy_bench(copy_fn ref, copy_fn mem) {
  std::vector<uint8_t> a(64 * 16), o(64 * 16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  return {time_per_call([&] { ref(o.data(), 64, a.data(), 64, 16); }),
          time_per_call([&] { mem(o.data(), 64, a.data(), 64, 16); })};
}
std::pair<double, double> deblock_bench(deblock_fn ref, deblock_fn mem) {
  std::vector<uint8_t> a(32 * 12);
  // Samples of 100 to 102 left of column 4 and 110 to 112 from it on, a step of 10 at the edge the
  // calls point to.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(100 + (i % 32 >= 4 ? 10 : 0) + i % 3);
  return {time_per_call([&] { ref(a.data() + 4 * 32 + 4, 32, 8); }),
          time_per_call([&] { mem(a.data() + 4 * 32 + 4, 32, 8); })};
}
std::pair<double, double> sse_bench(sse_fn ref, sse_fn mem) {
  std::vector<uint8_t> a(64 * 16), b(64 * 16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13);
  return {time_per_call([&] { (void)ref(a.data(), 64, b.data(), 64, 64, 16); }),
          time_per_call([&] { (void)mem(a.data(), 64, b.data(), 64, 64, 16); })};
}
std::pair<double, double> field_bench(field_decision_fn ref, field_decision_fn mem) {
  alignas(16) int16_t mb[256];
  // The remainder keeps the values within -255 to 255, the span of field_check's noise pattern.
  for (int i = 0; i < 256; ++i) mb[i] = int16_t((i * 37) % 511 - 255);
  return {time_per_call([&] { (void)ref(mb); }), time_per_call([&] { (void)mem(mb); })};
}

// One case per member above the portable level that differs from its reference. The reference
// is the portable member, or for the inverse transform the portable rendering of the same
// transform (the levels' inverse transforms differ by design).
template <class Fn, class Check, class Bench>
void add_family(std::vector<check_case>& out, const char* family, const Fn (&members)[level_count],
                std::type_identity_t<Fn (*)(Fn member)> reference_of, Check check, Bench bench) {
  // reference_of stays out of template deduction, which lets callers pass nullptr for it; the
  // reference is then the portable member.
  for (int lv = 1; lv < level_count; ++lv) {
    const Fn mem = members[lv];
    if (!mem) continue;
    const Fn ref = reference_of ? reference_of(mem) : members[level_portable];
    // A function compared with itself would prove nothing. The reference functions below use this
    // to leave a member out: they return the member itself.
    if (ref == mem) continue;
    check_case c;
    c.engine = "m4v";
    c.family = family;
    c.level = level_name(lv);
    // Captured by value, so a case stays valid after this function and its arguments are gone.
    c.check = [=](std::mt19937& rng, int trials) { return check(ref, mem, rng, trials); };
    c.bench = [=] { return bench(ref, mem); };
    out.push_back(std::move(c));
  }
}

// Only the one named SSE2 member is compared with its portable rendering; any other comes back
// unchanged, so add_family makes no case for it.
dct_fn idct_reference(dct_fn member) { return member == sse2::idct_ap922_b ? idct_ap922_b : member; }
// The processor levels' forward transform differs from the portable one by design: its vector
// member is checked against its portable rendering, any other member against the portable one.
dct_fn fdct_reference(dct_fn member) {
  if (member == sse2::fdct) return fdct_ap922;
  // fdct_ap922 is the reference of the vector member and differs from fdct_c by design, so it is
  // returned as its own reference and gets no case.
  return member == fdct_ap922 ? member : fdct_c;
}

}  // namespace

// Base 0 lets the variable hold a decimal number or a hexadecimal one with 0x. Without it the seed
// is fixed, so plain runs repeat the same trials.
uint32_t run_seed() {
  const char* s = std::getenv("MP4VKERNELS_SEED");
  return s ? uint32_t(std::strtoul(s, nullptr, 0)) : 0x4d345653u;
}

// Checks that need a block size or a direction are wrapped in a lambda that supplies it, while the
// others already have the form add_family calls. The generator passes through by reference, so its
// state moves on from trial to trial. Cases keep the order of these calls.
std::vector<check_case> catalogue_cases(const kernel_catalogue& k) {
  std::vector<check_case> out;
  // The registry: one line per family.
  add_family(
      out, "sad16", k.sad16, nullptr,
      [](auto r, auto m, auto& g, int n) { return sad_check(r, m, 16, g, n); }, sad_bench);
  add_family(
      out, "sad8", k.sad8, nullptr, [](auto r, auto m, auto& g, int n) { return sad_check(r, m, 8, g, n); },
      sad_bench);
  add_family(out, "hpel", k.hpel, nullptr, hpel_check, hpel_bench);
  add_family(
      out, "fdct", k.fdct, fdct_reference,
      [](auto r, auto m, auto& g, int n) { return dct_check(r, m, false, g, n); }, dct_bench);
  add_family(
      out, "idct", k.idct, idct_reference,
      [](auto r, auto m, auto& g, int n) { return dct_check(r, m, true, g, n); }, dct_bench);
  add_family(
      out, "quant_intra", k.quant_intra, nullptr,
      [](auto r, auto m, auto& g, int n) { return quant_check(r, m, false, g, n); }, quant_bench);
  add_family(
      out, "quant_inter", k.quant_inter, nullptr,
      [](auto r, auto m, auto& g, int n) { return quant_check(r, m, true, g, n); }, quant_bench);
  add_family(
      out, "quant_mpeg_intra", k.quant_mpeg_intra, nullptr,
      [](auto r, auto m, auto& g, int n) { return quant_mpeg_check(r, m, false, g, n); }, quant_mpeg_bench);
  add_family(
      out, "quant_mpeg_inter", k.quant_mpeg_inter, nullptr,
      [](auto r, auto m, auto& g, int n) { return quant_mpeg_check(r, m, true, g, n); }, quant_mpeg_bench);
  add_family(out, "activity16", k.activity16, nullptr, activity_check, activity_bench);
  add_family(out, "yuy2_to_i420", k.yuy2_to_i420, nullptr, packed_check, packed_bench);
  add_family(out, "uyvy_to_i420", k.uyvy_to_i420, nullptr, packed_check, packed_bench);
  add_family(out, "hpel_sad", k.hpel_sad, nullptr, hpel_sad_check, hpel_sad_bench);
  add_family(out, "qpel", k.qpel, nullptr, qpel_check, qpel_bench);
  add_family(out, "residual", k.residual, nullptr, residual_check, residual_bench);
  add_family(out, "add_clip", k.add_clip, nullptr, add_clip_check, add_clip_bench);
  add_family(out, "store_clip", k.store_clip, nullptr, store_clip_check, store_clip_bench);
  add_family(out, "load", k.load, nullptr, load_check, load_bench);
  add_family(out, "average", k.average, nullptr, average_check, average_bench);
  add_family(
      out, "copy8", k.copy8, nullptr,
      [](auto r, auto m, auto& g, int n) { return copy_check(r, m, 8, g, n); }, copy_bench);
  add_family(
      out, "copy16", k.copy16, nullptr,
      [](auto r, auto m, auto& g, int n) { return copy_check(r, m, 16, g, n); }, copy_bench);
  add_family(
      out, "deblock_h", k.deblock_h, nullptr,
      [](auto r, auto m, auto& g, int n) { return deblock_check(r, m, false, g, n); }, deblock_bench);
  add_family(
      out, "deblock_v", k.deblock_v, nullptr,
      [](auto r, auto m, auto& g, int n) { return deblock_check(r, m, true, g, n); }, deblock_bench);
  add_family(out, "sse", k.sse, nullptr, sse_check, sse_bench);
  add_family(out, "field_decision", k.field_decision, nullptr, field_check, field_bench);
  return out;
}

// Dropping the cases the processor lacks instructions for matters because calling such a member
// would end the whole run with an illegal instruction.
std::vector<check_case> all_cases() {
  const uint32_t have = cpu_detect();
  std::vector<check_case> runnable;
  for (auto& c : catalogue_cases(kernel_tables())) {
    // A case holds its level's name, not its number, so the needs are found by matching the name
    // against every level.
    uint32_t need = 0;
    for (int lv = 0; lv < level_count; ++lv)
      if (c.level == level_name(lv)) need = level_needs[lv];
    // Every needed bit must be present: with bits 0111 available, a need of 0011 passes, while
    // 1001 leaves 0001 and is dropped.
    if ((have & need) == need) runnable.push_back(std::move(c));
  }
  return runnable;
}

}  // namespace m4k::check
