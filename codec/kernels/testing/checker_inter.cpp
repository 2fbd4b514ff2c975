// The checker's cases of the inter prediction, search, activity and row families: every member
// that differs from its portable member, on random, extreme and nearly flat samples, with guard
// bytes around what it writes. Trial 0 has the callers' usual sizes (it is the one timed).
#include <algorithm>
#include <cstring>

#include "avc_kernels/inter.h"
#include "checker.h"

namespace avc::check {
namespace {

using checkasm::guarded;
using checkasm::input;

// Adds one case per slot of every level whose member differs from the portable one. `slots`
// lists (name, pointer-to-member getter) pairs through `member(table, k)`.
template <class Tab, class Make>
void add_family(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                int nslots, const char* const* names, Make make, int bench_reps = 16384) {
  // Level 0 holds the portable members and is what the higher levels are compared with, not the
  // level just below. A member that two higher levels share therefore gets a case at both. The
  // table at level 0 is dereferenced without a test, so it has to be present.
  const Tab* ref = tabs[0];
  for (int lv = 1; lv < kernel_levels; ++lv) {
    const Tab* t = tabs[lv];
    // A level may have no table for a family; it then adds no cases.
    if (!t) continue;
    for (int k = 0; k < nslots; ++k) {
      // make looks at one slot and gives back the function that runs it, or an empty one when both
      // tables hold the same pointer, since comparing a member with itself would prove nothing.
      auto run = make(*ref, *t, k);
      if (!run) continue;  // same member as the portable one
      // A family with a single member passes null names and gets an empty slot name. Otherwise
      // names needs at least nslots entries in slot order, because nothing here checks that a name
      // fits its member.
      out.push_back(stage_case({family, names ? names[k] : "", kernel_level(lv), run, bench_reps}));
    }
  }
}

using run_fn = std::function<std::string(std::mt19937&, int, bool, std::vector<int64_t>&, params&, int)>;

// The order is that of the table's slot array, as the index k picks both the name and the member.
const char* const luma_names[9] = {"G", "a_c", "b", "d_n", "e_g_p_r", "f_q", "h", "i_k", "j"};
// Index k stands for the width 2 << k.
const char* const width3_names[3] = {"w2", "w4", "w8"};
// The index is 3 * form + width index, which add_copy takes apart again, so an entry can't be
// moved without changing that arithmetic.
const char* const copy_names[9] = {"packed4",   "packed8", "packed16", "strided4", "strided8",
                                   "strided16", "avg4",    "avg8",     "avg16"};
const char* const weight_names[3] = {"w4", "w8", "w16"};
// Names are width x height: bit 1 of the index gives the width and bit 0 the height, so index 1 is
// 8 wide and 16 high.
const char* const search_names[4] = {"8x8", "8x16", "16x8", "16x16"};
const char* const activity_names[3] = {"4x4", "8x8", "16x16"};

// P is the sample type and can't be deduced from the arguments, so callers name it; it has to
// agree with the sample type of the table's members. maxv is the largest sample value the inputs
// are filled with.
template <class P, class Tab>
void add_luma(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
              int maxv) {
  add_family(out, family, tabs, 9, luma_names, [maxv](const Tab& r, const Tab& t, int k) -> run_fn {
    if (r.slot[k] == t.slot[k]) return nullptr;
    auto R = r.slot[k], T = t.slot[k];
    // The lambda outlives this call, so it copies the two member pointers. v picks the member
    // under test or the portable one, and no draw from rng depends on v: from the same generator
    // state both members get the same sizes, flags and samples. Keep it so when adding a
    // parameter.
    return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
      const int rows = i == 0 ? 16 : 1 + int(rng() % 16);
      const int stride = 24 + int(rng() % 40);
      const int xf = int(rng() & 1), yf = int(rng() & 1);
      // The six-tap filters reach two samples before and three after a position. The plane has
      // five rows more than the block: with 16 rows it has 21, the block lies in rows 2 to 17, and
      // rows 18 to 20 are the reach below. A stride of at least 24 leaves room for the same reach
      // sideways.
      input<P> plane(size_t(rows + 5) * stride, rng() % 16);
      // p may lie some samples into the storage v, so the count is what remains from p to its end.
      // The trial number modulo 3 picks the kind of samples.
      fill_samples(rng, plane.p, plane.v.size() - (plane.p - plane.v.data()), maxv, i % 3);
      // The output is taken as 16 samples a row; the member gets no output stride. All of it is
      // recorded, with whatever lies beside the predicted columns.
      guarded<P> dst(size_t(rows) * 16);
      alignas(16) uint8_t scratch[512];
      p("rows", rows)("stride", stride)("x_flag", xf)("y_flag", yf);
      const P* src = plane.p + 2 * stride + 2;
      // Source and output are separate, so repeating the call for timing gives the same block
      // again.
      for (int n = 0; n < reps; ++n) (v ? T : R)(dst.p, src, scratch, rows, stride, xf, yf);
      append_outputs(o, dst.p, dst.n);
      // The returned text reports writes into the guards and is empty when they are intact. The
      // block's values go out through o, to be compared with the other member's.
      return dst.guards_intact() ? std::string() : std::string("wrote outside the block");
    };
  });
}

// Works like add_luma, with one member per block width and a fraction in place of the half-sample
// flags.
template <class P, class Tab>
void add_chroma_interp(std::vector<check_case>& out, const char* family,
                       const Tab* const (&tabs)[kernel_levels], int maxv) {
  add_family(
      out, family, tabs, 3, width3_names,
      [maxv](const Tab& r, const Tab& t, int k) -> run_fn {
        if (r.width[k] == t.width[k]) return nullptr;
        auto R = r.width[k], T = t.width[k];
        // The width is fixed by the member chosen and is not passed to it; here it serves the
        // failure report.
        const int w = 2 << k;
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          const int rows = i == 0 ? 8 : 1 + int(rng() % 16);
          const int stride = 16 + int(rng() % 40);
          // Chroma positions are in eighths of a sample, so 0 to 7 covers the full range, with 0
          // for a position that needs no interpolation in that direction.
          const int dx = int(rng() % 8), dy = int(rng() % 8);
          // Interpolation between rows also needs the row below the block, hence one row more than
          // is predicted. The extra column to the right fits as the stride is at least 16 and the
          // widest block is 8.
          input<P> plane(size_t(rows + 1) * stride, rng() % 16);
          fill_samples(rng, plane.p, plane.v.size() - (plane.p - plane.v.data()), maxv, i % 3);
          // Rows of the output are 8 samples apart for the three widths, so with w2 and w4 the
          // samples beside the block are recorded too.
          guarded<P> dst(size_t(rows) * 8);
          p("rows", rows)("stride", stride)("dx", dx)("dy", dy)("width", w);
          for (int n = 0; n < reps; ++n) (v ? T : R)(dst.p, plane.p, rows, stride, dx, dy);
          append_outputs(o, dst.p, dst.n);
          return dst.guards_intact() ? std::string() : std::string("wrote outside the block");
        };
      },
      262144);
}

// The input holds exactly the kernel's reach (rows -3..h+2, columns -3..w+3) at the end of its
// allocation, so a read beyond it leaves the allocation; the output buffer starts filled, so
// writes outside the planes' valid samples show as differences.
template <class P, class Tab>
void add_halfpel(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                 int maxv) {
  add_family(
      out, family, tabs, 1, nullptr,
      [maxv](const Tab& r, const Tab& t, int) -> run_fn {
        if (r.build == t.build) return nullptr;
        // r and t are references, and a copy capture of a reference copies the object it refers
        // to. The run therefore holds its own copies of both tables.
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          const int w = i == 0 ? 18 : 1 + int(rng() % 30), h = i == 0 ? 16 : 1 + int(rng() % 16);
          // The stride may be one less than the w + 7 columns of the reach: the last column read
          // in one row is then the first of the next, which does no harm to reads.
          const int stride = w + 6 + int(rng() % 24);
          // The 16-bit member takes its clipping limit as an argument, so even trials run it at
          // 255 and odd ones at maxv. For 8-bit samples the limit stays 255.
          const int max = sizeof(P) == 1 ? 255 : (i % 2 ? maxv : 255);
          // For w = 18, h = 16 and stride 24 this is 21 * 24 + 25 = 529 samples. The origin is at
          // 3 * 24 + 3 = 75, and the last sample of the reach, 18 rows down and 21 columns right,
          // is 75 + 432 + 21 = 528, the final one.
          const size_t n = size_t(h + 5) * stride + size_t(w + 7);
          input<P> src(n, rng() % 16);
          fill_samples(rng, src.p, n, max, i % 3);
          guarded<P> planes(size_t(h + 6) * halfpel_row);
          std::fill(planes.p, planes.p + planes.n, P(7));
          alignas(16) uint8_t scratch[4096];
          p("w", w)("h", h)("stride", stride)("max", max);
          const P* origin = src.p + 3 * stride + 3;
          for (int k = 0; k < reps; ++k) {
            // The 8-bit build has no limit parameter, so the two calls differ in form. if
            // constexpr keeps the call that doesn't fit P from being instantiated; a plain if
            // would not compile.
            if constexpr (sizeof(P) == 2)
              (v ? t : r).build(origin, planes.p, scratch, w, h, stride, max);
            else
              (v ? t : r).build(origin, planes.p, scratch, w, h, stride);
          }
          append_outputs(o, planes.p, planes.n);
          return planes.guards_intact() ? std::string() : std::string("wrote outside the planes");
        };
      },
      65536);
}

// Whole rows: the input ends right after the kernel's reach (rows -2..rows+2, columns
// -2..width+2), widths and row counts from 1 (narrow ones take the members' short paths) to wider
// than a run of their columns; each plane starts filled, so a sample written between rows shows.
// Trial 0 is a band of a reference picture's rows.
void add_halfpel_rows(std::vector<check_case>& out) {
  add_family(
      out, "halfpel_rows_kernels", kernel_tables().halfpel_rows, 1, nullptr,
      [](const halfpel_rows_kernels_t& r, const halfpel_rows_kernels_t& t, int) -> run_fn {
        if (r.build == t.build) return nullptr;
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          // Most of these widths lie on a multiple of 8 or one beside it, where the change between
          // whole vectors and a short tail is likely to go wrong.
          static const int widths[] = {1,   7,   8,   9,   15,  16,  17,  31, 33,
                                       255, 256, 263, 264, 271, 272, 300, 600};
          // Trials 1 to 39 go through the 17 listed widths at least twice, with other row counts
          // and sample kinds the second time; later trials draw widths from 1 to 700.
          const int w = i == 0 ? 400 : i < 40 ? widths[i % 17] : 1 + int(rng() % 700);
          const int rows = i == 0 ? 16 : 1 + int(rng() % 12);
          // The reach is w + 5 columns wide, so with the smallest stride the rows of the input
          // touch without overlapping.
          const int stride = w + 5 + int(rng() % 40);
          const size_t n = size_t(rows + 4) * stride + size_t(w) + 5;
          input<uint8_t> src(n, rng() % 16);
          fill_samples(rng, src.p, n, 255, i % 3);
          // Each plane uses the source's stride but stops after the w samples of its last row, so
          // a write past the end of that row falls into the guards at once.
          const size_t plane = size_t(rows - 1) * stride + size_t(w);
          guarded<uint8_t> h(plane), vv(plane), hv(plane);
          for (auto* g : {&h, &vv, &hv}) std::fill(g->p, g->p + plane, uint8_t(7));
          uint8_t* const planes[3] = {h.p, vv.p, hv.p};
          p("w", w)("rows", rows)("stride", stride);
          const uint8_t* origin = src.p + 2 * stride + 2;
          for (int k = 0; k < reps; ++k) (v ? t : r).build(origin, planes, stride, w, rows);
          // The gaps between rows are recorded along with the samples and must still hold the fill
          // value in both runs.
          for (auto* g : {&h, &vv, &hv}) append_outputs(o, g->p, plane);
          return h.guards_intact() && vv.guards_intact() && hv.guards_intact()
                     ? std::string()
                     : std::string("wrote outside the planes");
        };
      },
      64);
}

// Covers three kinds of member under one index: packed copies of square blocks, copies between two
// strides, and averages of two blocks.
template <class P, class Tab>
void add_copy(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
              int maxv) {
  add_family(
      out, family, tabs, 9, copy_names,
      [maxv](const Tab& r, const Tab& t, int k) -> run_fn {
        // For k = 7 this gives width index 1, form 2 and w = 8, which is the slot named avg8.
        const int wc = k % 3, form = k / 3, w = 4 << wc;
        if (form == 0) {
          if (r.packed[wc] == t.packed[wc]) return nullptr;
          auto R = r.packed[wc], T = t.packed[wc];
          return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params&, int reps) {
            // Packed members take two pointers and nothing else: the block is w x w with no gaps,
            // so there are no sizes to vary or to report.
            guarded<P> src(size_t(w) * w), dst(size_t(w) * w);
            fill_samples(rng, src.p, src.n, maxv, i % 3);
            for (int n = 0; n < reps; ++n) (v ? T : R)(dst.p, src.p);
            append_outputs(o, dst.p, dst.n);
            return dst.guards_intact() ? std::string() : std::string("wrote outside the block");
          };
        }
        if (form == 1) {
          if (r.strided[wc] == t.strided[wc]) return nullptr;
          auto R = r.strided[wc], T = t.strided[wc];
          return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
            // The row count is a multiple of 4, from 4 to 16, and no other count is tried.
            const int rows = i == 0 ? 16 : 4 * (1 + int(rng() % 4));
            // The source stride takes any value from w to w + 39, while the output stride grows in
            // steps of 16 from w, so the output rows keep the same alignment relative to w.
            const int ss = w + int(rng() % 40), ds = w + 16 * int(rng() % 3);
            // The last row has no padding after its w samples, so the memory ends where the block
            // does.
            input<P> src(size_t(rows - 1) * ss + w, rng() % 16);
            fill_samples(rng, src.p, size_t(rows - 1) * ss + w, maxv, i % 3);
            guarded<P> dst(size_t(rows - 1) * ds + w);
            p("rows", rows)("src_stride", ss)("dst_stride", ds);
            for (int n = 0; n < reps; ++n) (v ? T : R)(dst.p, src.p, ds, ss, rows);
            append_outputs(o, dst.p, dst.n);
            return dst.guards_intact() ? std::string() : std::string("wrote outside the block");
          };
        }
        if (r.avg[wc] == t.avg[wc]) return nullptr;
        auto R = r.avg[wc], T = t.avg[wc];
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          // Averages are tried with even row counts from 2 to 16.
          const int rows = i == 0 ? 16 : 2 * (1 + int(rng() % 8));
          const int ss = w + 16 * int(rng() % 3);
          // Every fourth trial writes over its first input. As 4 and 3 have no common factor,
          // these trials still meet the three sample kinds: trials 3, 7 and 11 have kinds 0, 1 and
          // 2.
          const bool in_place = i % 4 == 3;  // the second list averaged into the first
          const size_t n = size_t(rows - 1) * ss + w;
          guarded<P> a(n), dst(n);
          input<P> b(n, rng() % 16);
          fill_samples(rng, a.p, n, maxv, i % 3);
          fill_samples(rng, b.p, n, maxv, i % 3);
          p("rows", rows)("stride", ss)("in_place", in_place);
          // In place, each repetition averages b into the result of the one before, so the outcome
          // depends on reps. The two members can be compared only after the same number of
          // repetitions.
          for (int k2 = 0; k2 < reps; ++k2) (v ? T : R)(in_place ? a.p : dst.p, a.p, b.p, ss, ss, rows);
          append_outputs(o, in_place ? a.p : dst.p, n);
          // Both buffers are tested because either may be the output.
          return a.guards_intact() && dst.guards_intact() ? std::string()
                                                          : std::string("wrote outside the block");
        };
      },
      262144);
}

// max_offset is the largest offset; the smallest is -max_offset - 1.
template <class P, class Tab>
void add_weighted(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                  int maxv, int max_offset) {
  add_family(out, family, tabs, 3, weight_names, [=](const Tab& r, const Tab& t, int k) -> run_fn {
    // A level's table may leave a width empty; such a slot has nothing to check.
    if (!t.width[k] || r.width[k] == t.width[k]) return nullptr;
    auto R = r.width[k], T = t.width[k];
    const int w = 4 << k;
    return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
      const int rows = i == 0 ? 16 : 2 * (1 + int(rng() % 8));
      const int stride = w + int(rng() % 24);
      int weight = int(rng() % 256) - 128, shift = int(rng() % 8);
      // The rounding term stays below 1 << shift, and is 0 when nothing is shifted out.
      int rounding = shift ? int(rng() % (1u << shift)) : 0;
      // With max_offset 127 the draw is 0 to 255 and the offset -128 to 127; with 511 it is -512
      // to 511.
      int offset = int(rng() % (2 * max_offset + 2)) - max_offset - 1;
      // The fixed settings replace the drawn ones. The largest 8-bit product, 255 * 127 = 32385,
      // still fits a signed 16-bit lane, but adding more than 382 would overflow it; at 1023 the
      // product is 129921 and needs 32 bits.
      if (i % 5 == 1) weight = 127, offset = max_offset, shift = 0, rounding = 0;  // the widest products
      // The other end: 255 * -128 = -32640 leaves 128 before the 16-bit minimum, here with the
      // largest shift and rounding term.
      if (i % 5 == 2) weight = -128, offset = -max_offset - 1, shift = 7, rounding = 127;
      if (i == 0) weight = 40, offset = 3, shift = 5, rounding = 16;
      // The block is weighted in place, so repetitions build on each other and both members need
      // the same reps. The samples between rows are recorded too and show a write beyond the
      // width.
      guarded<P> blk(size_t(rows - 1) * stride + w);
      fill_samples(rng, blk.p, blk.n, maxv, i % 3);
      p("rows", rows)("stride", stride)("weight", weight)("offset", offset)("rounding", rounding)("shift",
                                                                                                  shift);
      for (int n = 0; n < reps; ++n) (v ? T : R)(blk.p, rows, stride, weight, offset, rounding, shift);
      append_outputs(o, blk.p, blk.n);
      return blk.guards_intact() ? std::string() : std::string("wrote outside the block");
    };
  });
}

template <class P, class Tab>
void add_search(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                int maxv) {
  add_family(
      out, family, tabs, 4, search_names,
      [maxv](const Tab& r, const Tab& t, int k) -> run_fn {
        const int w = k >= 2 ? 16 : 8, h = (k & 1) || k == 3 ? 16 : 8;
        // The three smaller sizes share an array, while 16x16 is a member of its own as it also
        // fills the sums of the four quadrants.
        if (k < 3 && r.sad[k] == t.sad[k]) return nullptr;
        if (k == 3 && r.sad16x16 == t.sad16x16) return nullptr;
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          const int rs = w + int(rng() % 64);
          // The source has no stride argument. All 256 samples are filled whatever the block size,
          // so the array serves the four shapes.
          alignas(16) P src[256];
          input<P> ref(size_t(h - 1) * rs + w, rng() % 16);
          fill_samples(rng, src, 256, maxv, i % 3);
          fill_samples(rng, ref.p, size_t(h - 1) * rs + w, maxv, i % 3);
          // Replaces the samples just drawn. For 16x16 a quadrant sums to 64 * 255 = 16320, or 64
          // * 1023 = 65472 at 10 bits, which still fits an unsigned 16-bit value; the total of
          // 261888 does not.
          if (i % 7 == 6)  // all maximum against all zero: the largest quadrant sums
            std::fill(src, src + 256, P(maxv)), std::fill(ref.p, ref.p + size_t(h - 1) * rs + w, P(0));
          p("ref_stride", rs);
          // Cleared because the smaller sizes don't receive it: both runs then record four zeros,
          // and the outputs have the same layout for the four slots.
          quad_sad q{};
          int32_t s = 0;
          const Tab& f = v ? t : r;
          for (int n = 0; n < reps; ++n)
            s = k == 3 ? f.sad16x16(src, ref.p, rs, &q) : f.sad[k](src, ref.p, rs);
          o.push_back(s);
          append_outputs(o, q.sad, 4);
          return std::string();
        };
      },
      262144);
}

// Four candidates at distinct places of one plane (strided) or of two (averaged), as the
// refinement's neighbours lie; rows 1..16, the callers' 16 in trial 0.
void add_sad_x4(std::vector<check_case>& out) {
  const kernel_catalogue& c = kernel_tables();
  const char* const names[4] = {"w8", "w16", "avg_w8", "avg_w16"};
  add_family(
      out, "sad_x4_kernels", c.sad_x4, 4, names,
      [](const sad_x4_kernels_t& r, const sad_x4_kernels_t& t, int k) -> run_fn {
        // Bit 1 of the slot index picks the averaging members and bit 0 the width, as in the list
        // of names.
        const bool avg = k >= 2;
        const int w = k & 1 ? 16 : 8;
        if (avg ? r.avg[k & 1] == t.avg[k & 1] : r.strided[k & 1] == t.strided[k & 1]) return nullptr;
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          const int rows = i == 0 ? 16 : 1 + int(rng() % 16);
          // The reference stride is at least w + 2 because one candidate starts at column 2 and
          // has to fit within a row.
          const int ss = w + int(rng() % 24), rs = w + 2 + int(rng() % 48);
          const size_t plane = size_t(rows + 3) * rs;
          input<uint8_t> src(size_t(rows - 1) * ss + w, rng() % 16);
          input<uint8_t> ref(2 * plane, rng() % 16);
          fill_samples(rng, src.p, size_t(rows - 1) * ss + w, 255, i % 3);
          fill_samples(rng, ref.p, 2 * plane, 255, i % 3);
          if (i % 7 == 6)  // all maximum against all zero: the largest sums
            std::fill(src.p, src.p + size_t(rows - 1) * ss + w, uint8_t(255)),
                std::fill(ref.p, ref.p + 2 * plane, uint8_t(0));
          // Candidates at odd offsets; the last ends where its plane ends, the second plane at
          // the end of the memory (a read beyond it leaves the allocation).
          const size_t span = size_t(rows - 1) * rs + w;
          // The offsets are column 0, column 1, row 1 column 2, and the last place that fits. With
          // w = 16 and a stride of 40 that last one is 4 * 40 - 16 = 144, which is row 3, column
          // 24, for whatever number of rows.
          const size_t at[4] = {0, 1, size_t(rs) + 2, plane - span};
          const uint8_t* r0[4];
          const uint8_t* r1[4];
          // The second list points at the same places one plane further on; the strided members
          // don't get it.
          for (int n = 0; n < 4; ++n) r0[n] = ref.p + at[n], r1[n] = r0[n] + plane;
          p("rows", rows)("src_stride", ss)("ref_stride", rs);
          // No sum of absolute differences is negative, so an entry that a member leaves unwritten
          // stands out against the portable result.
          int32_t sad[4] = {-1, -1, -1, -1};
          const auto& f = v ? t : r;
          for (int n = 0; n < reps; ++n) {
            if (avg)
              f.avg[k & 1](src.p, r0, r1, ss, rs, rows, sad);
            else
              f.strided[k & 1](src.p, r0, ss, rs, rows, sad);
          }
          append_outputs(o, sad, 4);
          return std::string();
        };
      },
      262144);
}

void add_partition(std::vector<check_case>& out) {
  const kernel_catalogue& c = kernel_tables();
  add_family(
      out, "partition_cost_min", c.partition_cost_min, 1, nullptr,
      [](const partition_cost_min_t& r, const partition_cost_min_t& t, int) -> run_fn {
        if (r.update == t.update) return nullptr;
        return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
          partition_best best;
          // The start value is the largest 16-bit number, so a candidate with a smaller cost can
          // replace it.
          for (auto& b : best.cost) b = 65535;
          // Several candidates in turn; 16-bit quadrant SADs reach 65,472 (pair sums overflow).
          const int top = i % 2 ? 65472 : 16320;
          // The two limits are 64 * 255 and 64 * 1023, the largest sums of an 8x8 quadrant at 8
          // and at 10 bits.
          p("largest", top);
          // best is carried from one candidate to the next, as in a search, and recorded after
          // each of the six, so a wrong replacement shows even if a later candidate covers it.
          for (int cand = 0; cand < 6; ++cand) {
            quad_sad q;
            for (auto& s : q.sad) s = uint16_t(rng() % (top + 1));
            // Two quadrants at the limit force the overflow that random values may miss: in trial
            // 3 their sum is 2 * 65472 = 130944, about twice what 16 bits hold.
            if (cand == 5 && i % 3 == 0) q.sad[0] = q.sad[2] = uint16_t(top);
            // At least one update has to run, or best would keep its start values and the
            // comparison would show nothing.
            for (int n = 0; n < std::max(reps, 1); ++n) (v ? t : r).update(&q, &best);
            append_outputs(o, best.cost, 8);
          }
          return std::string();
        };
      },
      262144);
}

template <class P, class Tab>
void add_activity(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                  int maxv) {
  add_family(out, family, tabs, 3, activity_names, [maxv](const Tab& r, const Tab& t, int k) -> run_fn {
    if (r.slot[k] == t.slot[k]) return nullptr;
    auto R = r.slot[k], T = t.slot[k];
    return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params&, int reps) {
      // The members take a bare pointer, so the block is an aligned array of 256 samples for the
      // three sizes.
      alignas(16) P blk[256];
      fill_samples(rng, blk, 256, maxv, i % 3);
      int32_t s = 0;
      for (int n = 0; n < reps; ++n) s = (v ? T : R)(blk);
      o.push_back(s);
      return std::string();
    };
  });
}

void add_aq(std::vector<check_case>& out) {
  const kernel_catalogue& c = kernel_tables();
  add_family(out, "aq_activity_kernel", c.aq_activity, 1, nullptr,
             [](const aq_activity_kernel_t& r, const aq_activity_kernel_t& t, int) -> run_fn {
               if (r.activity == t.activity) return nullptr;
               return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params&, int reps) {
                 // The activity member takes no stride; the block is 8x8 with rows 16 apart. Its
                 // last sample is 7 * 16 + 7 = 119, the final one of the 120, so a full 16-sample
                 // read of the last row would leave the memory.
                 input<uint8_t> blk(7 * 16 + 8, rng() % 16);
                 fill_samples(rng, blk.p, blk.v.size() - (blk.p - blk.v.data()), 255, i % 3);
                 int32_t s = 0;
                 for (int n = 0; n < reps; ++n) s = (v ? t : r).activity(blk.p);
                 o.push_back(s);
                 return std::string();
               };
             });
}

template <class P, class Tab>
void add_row_dev(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                 int maxv) {
  add_family(out, family, tabs, 1, nullptr, [maxv](const Tab& r, const Tab& t, int) -> run_fn {
    if (r.sum == t.sum) return nullptr;
    return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
      // Lengths of every kind: whole picture rows and short tails.
      const int len = i == 0 ? 1920 : i % 2 ? 8 * (8 + int(rng() % 250)) : 1 + int(rng() % 300);
      // One trial in four measures the distance from the largest value. Odd trials have lengths in
      // multiples of 8 up to 2056, so a sum may reach 2056 * 1023 = 2103288 and has to be gathered
      // in more than 16 bits.
      const int val = i % 4 == 1 ? maxv : int(rng() % (maxv + 1));
      input<P> row(size_t(len), rng() % 16);
      fill_samples(rng, row.p, size_t(len), maxv, i % 3);
      p("len", len)("v", val);
      int32_t s = 0;
      for (int n = 0; n < reps; ++n) s = (v ? t : r).sum(row.p, val, len);
      o.push_back(s);
      return std::string();
    };
  });
}

template <class P, class Tab>
void add_row_weight(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                    bool hbd) {
  add_family(out, family, tabs, 1, nullptr, [hbd](const Tab& r, const Tab& t, int) -> run_fn {
    if (r.weight == t.weight) return nullptr;
    return [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) {
      const int len = i == 0 ? 1920 : i % 2 ? 8 * (4 + int(rng() % 250)) : 1 + int(rng() % 300);
      // The limit may be lower than the samples: 16-bit inputs are filled up to 1023 while max is
      // 1023, 255 or 511 in turn, which exercises the clipping.
      const int max = hbd ? (i % 3 == 0 ? 1023 : i % 3 == 1 ? 255 : 511) : 255;
      // Weights are not negative here, unlike in add_weighted: 0 to 508 for 16-bit samples and 0
      // to 127 for 8-bit ones.
      const int weight = int(rng() % (hbd ? 509 : 128));
      const int offset = hbd ? int(rng() % 1021) - 512 : int(rng() % 256) - 128;
      const int shift = int(rng() % 8), rounding = shift ? int(rng() % (1u << shift)) : 0;
      input<P> src(size_t(len), rng() % 16);
      fill_samples(rng, src.p, size_t(len), hbd ? 1023 : 255, i % 3);
      // The braces matter: with parentheses this line would declare a function taking a size_t
      // named len.
      guarded<P> dst{size_t(len)};
      p("len", len)("weight", weight)("offset", offset)("rounding", rounding)("shift", shift)("max", max);
      for (int n = 0; n < reps; ++n) {
        if constexpr (sizeof(P) == 2)
          (v ? t : r).weight(src.p, dst.p, weight, offset, rounding, shift, len, max);
        else
          (v ? t : r).weight(src.p, dst.p, weight, offset, rounding, shift, len);
      }
      append_outputs(o, dst.p, dst.n);
      return dst.guards_intact() ? std::string() : std::string("wrote outside the row");
    };
  });
}

}  // namespace

// Each call pairs a family's name with its tables and sample type by hand, so the three have to be
// kept in step. The 16-bit families run with samples up to 1023, the 10-bit maximum.
void add_inter_cases(std::vector<check_case>& out) {
  const kernel_catalogue& c = kernel_tables();
  add_luma<uint8_t>(out, "luma_interp_w8", c.luma_interp, 255);
  add_luma<uint16_t>(out, "luma_interp_w8_hbd", c.luma_interp_hbd, 1023);
  add_chroma_interp<uint8_t>(out, "chroma_interp_kernels", c.chroma_interp, 255);
  add_chroma_interp<uint16_t>(out, "chroma_interp_kernels_hbd", c.chroma_interp_hbd, 1023);
  add_halfpel<uint8_t>(out, "halfpel_plane_kernels", c.halfpel_plane, 255);
  add_halfpel<uint16_t>(out, "halfpel_plane_kernels_hbd", c.halfpel_plane_hbd, 1023);
  add_halfpel_rows(out);
  add_copy<uint8_t>(out, "block_copy_kernels", c.block_copy, 255);
  add_copy<uint16_t>(out, "block_copy_kernels_hbd", c.block_copy_hbd, 1023);
  add_weighted<uint8_t>(out, "weighted_pred_kernels", c.weighted_pred, 255, 127);
  add_weighted<uint16_t>(out, "weighted_pred_kernels_hbd", c.weighted_pred_hbd, 1023, 511);
  add_search<uint8_t>(out, "search_sad_kernels", c.search_sad, 255);
  add_search<uint16_t>(out, "search_sad_kernels_hbd", c.search_sad_hbd, 1023);
  add_sad_x4(out);
  add_partition(out);
  add_activity<uint8_t>(out, "block_activity_kernels", c.block_activity, 255);
  add_activity<uint16_t>(out, "block_activity_kernels_hbd", c.block_activity_hbd, 1023);
  add_aq(out);
  add_row_dev<uint8_t>(out, "row_abs_dev", c.row_abs_dev, 255);
  add_row_dev<uint16_t>(out, "row_abs_dev_hbd", c.row_abs_dev_hbd, 1023);
  add_row_weight<uint8_t>(out, "row_weight", c.row_weight, false);
  add_row_weight<uint16_t>(out, "row_weight_hbd", c.row_weight_hbd, true);
}

}  // namespace avc::check
