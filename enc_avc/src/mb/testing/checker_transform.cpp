// Checker cases of the macroblock coder's transform stages (residual, forward and inverse
// transforms, quantisation, reconstruction): every SIMD member against its portable member.
#include <algorithm>
#include <cstring>

#include "avc_mb/transform.h"
#include "checker.h"
#include "transform_checker.h"

namespace avc::check {
namespace {

using checkasm::fail;
using checkasm::first_diff;
using checkasm::guarded;
using checkasm::input;
using checkasm::params;

// Quantisation tables: the H.264 flat values scaled by random weights, or fully random.
struct qtables {
  // Each table row holds eight entries. The 4x4 layout uses the first four rows, with the block's
  // four columns laid out twice across the eight. The pointers in q4 and q8 lead into these arrays
  // of the same object, so a copied qtables would still refer to the source's tables.
  alignas(16) uint16_t mult[2][64];
  alignas(16) int16_t deq[2][64];
  alignas(16) int32_t rnd[2][64];
  quant4x4_params q4{};
  quant8x8_params q8{};

  // Fills both table rows from rng and points q4 and q8 at them; field_scan and cabac keep their
  // initial values, so a case that varies them sets them itself. An entry takes two draws, or four
  // with random_all, so a change in the draws here shifts all later random values of a case.
  void fill(std::mt19937& rng, bool eight, int qp_div6, bool random_all) {
    static const int m4[3] = {13107, 5243, 8066}, v4[3] = {10, 16, 13};
    for (int r = 0; r < 2; ++r)
      for (int i = 0; i < 64; ++i) {
        const int x = i % 8, y = i / 8;
        // Class 0 has both coordinates even, class 1 both odd, class 2 one of each; i = 9 gives x
        // = 1, y = 1 and so class 1. The 8x8 tables reuse these three 4x4 classes, which is enough
        // here because both members under comparison read the same tables.
        const int cls = eight ? ((x % 2 == 0 && y % 2 == 0) ? 0
                                 : (x % 2 && y % 2)         ? 1
                                                            : 2)
                              : ((x % 4) % 2 == 0 && y % 2 == 0 ? 0
                                 : ((x % 4) % 2 && y % 2)       ? 1
                                                                : 2);
        const int w = 4 + int(rng() % 60);
        // A weight of 16 gives back the flat multiplier. The smallest weight, 4, gives 13107 * 16
        // / 4 = 52428, which still fits 16 bits; a weight of 3 would give 69904 and be held at
        // 65535.
        mult[r][i] = random_all ? uint16_t(rng()) : uint16_t(std::min(65535, m4[cls] * 16 / w));
        deq[r][i] = random_all ? int16_t(rng()) : int16_t(w * v4[cls]);
        // The quantiser's right shift: 15 + qp_div6 for 4x4 and 16 + qp_div6 for 8x8. It bounds
        // the rounding term below.
        const int s = qp_div6 + (eight ? 16 : 15);
        // The table-like rounding stays below half a quantiser step, 1 << (s - 1). The fully
        // random one is masked to 31 bits so that it is not negative.
        rnd[r][i] = random_all ? int32_t(rng() & 0x7FFFFFFF) : int32_t(rng() % (1u << (s - 1)));
      }
    q4.qp_div6 = q8.qp_div6 = qp_div6;
    for (int r = 0; r < 2; ++r) {
      q4.mult[r] = q8.mult[r] = mult[r];
      q4.dequant[r] = q8.dequant[r] = deq[r];
      q4.rounding[r] = q8.rounding[r] = rnd[r];
    }
  }
};

template <class C>
void fill_coef(std::mt19937& rng, C* c, size_t n, int range) {
  // Both ends are included, so range itself must fit C: 32767 is the most an int16_t buffer can
  // take, and -32768 has to be written by hand where a case wants it.
  std::uniform_int_distribution<int> u(-range, range);
  for (size_t i = 0; i < n; ++i) c[i] = C(u(rng));
}

template <class T>
void append(std::vector<int64_t>& out, const T* p, size_t n) {
  // Widening to int64_t lets samples, levels, 32-bit coefficients and masks share one result list.
  // The order of the append calls is part of the result, as values are told apart by position
  // alone.
  for (size_t i = 0; i < n; ++i) out.push_back(int64_t(p[i]));
}

// Walks the 8-bit and then the 16-bit tables from level 1 up, with level 0 as the reference, and
// registers one case per slot whose pointer differs from the reference. Nothing is filtered by
// processor here; transform_cases() does that through runnable().
void add_transforms(std::vector<check_case>& out) {
  const transform_catalogue& cat = transform_tables();
  const transform_kernels* R = cat.t8[0];
  for (int lv = 1; lv < kernel_levels; ++lv) {
    const transform_kernels* T = cat.t8[lv];
    if (!T) continue;
    // A slot equal to the reference would be compared with itself, so it is skipped. The test
    // looks at level 0 alone: a member shared by two higher levels is registered at both.
    auto add = [&](const char* slot, bool differs, auto fn) {
      if (differs) out.push_back(stage_case({"transform_kernels", slot, kernel_level(lv), fn}));
    };
    // The shape of all the cases: draw the sizes, build the inputs, call T when v is set and R
    // otherwise, then append the output. Only the call may depend on v; a draw that depended on it
    // would give the two members different inputs. R and T are captured by value because the
    // closure outlives the loop pass.
    add("residual4x4", T->residual4x4 != R->residual4x4,
        [R, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
               int reps) -> std::string {
          const int bw = 1 << (rng() % 3), bh = 1 << (rng() % 3), ss = 4 * bw + int(rng() % 40),
                    ps = 4 * bw + int(rng() % 40);
          // The last row ends at its last sample instead of a full stride, so an over-long read
          // there leaves the block. With bh = 2, bw = 1 and ss = 10 the size is 7 * 10 + 4 = 74.
          input<uint8_t> s(size_t(4 * bh - 1) * ss + 4 * bw, rng() % 16),
              pr(size_t(4 * bh - 1) * ps + 4 * bw, rng() % 16);
          // s.p may lie some way into s.v, so the count runs from s.p to the end of the storage
          // and not over the whole vector.
          fill_samples(rng, s.p, s.v.size() - (s.p - s.v.data()), 255, i % 3);
          fill_samples(rng, pr.p, pr.v.size() - (pr.p - pr.v.data()), 255, i % 3);
          guarded<int16_t> c(size_t(16 * bw * bh));
          p("blocks_w", bw)("blocks_h", bh)("src_stride", ss)("pred_stride", ps);
          for (int rep = 0; rep < reps; ++rep) (v ? T : R)->residual4x4(s.p, ss, pr.p, ps, bw, bh, c.p);
          append(o, c.p, c.n);
          return c.guards_intact() ? "" : "wrote outside the coefficients";
        });
    add("residual8x8", T->residual8x8 != R->residual8x8,
        [R, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
               int reps) -> std::string {
          const int bw = 1 << (rng() % 2), bh = 1 << (rng() % 2), ss = 8 * bw + int(rng() % 40),
                    ps = 8 * bw + int(rng() % 40);
          input<uint8_t> s(size_t(8 * bh - 1) * ss + 8 * bw, rng() % 16),
              pr(size_t(8 * bh - 1) * ps + 8 * bw, rng() % 16);
          fill_samples(rng, s.p, s.v.size() - (s.p - s.v.data()), 255, i % 3);
          fill_samples(rng, pr.p, pr.v.size() - (pr.p - pr.v.data()), 255, i % 3);
          guarded<int16_t> c(size_t(64 * bw * bh));
          p("blocks_w", bw)("blocks_h", bh)("src_stride", ss)("pred_stride", ps);
          for (int rep = 0; rep < reps; ++rep) (v ? T : R)->residual8x8(s.p, ss, pr.p, ps, bw, bh, c.p);
          append(o, c.p, c.n);
          return c.guards_intact() ? "" : "wrote outside the coefficients";
        });
    // Forward transforms: residuals of 8-bit samples, extremes included.
    auto fwd = [](bool eight, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int N = eight ? 64 : 16;
            // At most one macroblock of coefficients: 16 blocks of 16 or 4 blocks of 64, both 256.
            const int n = 1 + int(rng() % (eight ? 4 : 16));
            guarded<int16_t> c(size_t(N * n));
            // Pattern 0 is uniform over the residual range, pattern 1 takes nothing but its two
            // extremes, which drives the sums to their largest values, and pattern 2 stays within
            // 8 of zero.
            if (i % 3 == 1) {
              for (size_t k = 0; k < c.n; ++k) c.p[k] = int16_t((rng() & 1) ? 255 : -255);
            } else {
              fill_coef(rng, c.p, c.n, i % 3 == 0 ? 255 : 8);
            }
            p("blocks", n)("pattern", i % 3);
            // The transform works in place, so a second repetition transforms the first one's
            // output. Results can be compared only between runs with the same reps.
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(n, c.p);
            append(o, c.p, c.n);
            return c.guards_intact() ? "" : "wrote outside the coefficients";
          };
    };
    add("fwd4x4", T->fwd4x4 != R->fwd4x4, fwd(false, R->fwd4x4, T->fwd4x4));
    add("fwd8x8", T->fwd8x8 != R->fwd8x8, fwd(true, R->fwd8x8, T->fwd8x8));
    // Inverse transforms: dequantised levels of real residuals, and bounded random values
    // (the standard keeps every intermediate inside 16 bits for 8-bit video).
    auto inv = [](bool eight, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int N = eight ? 64 : 16;
            const int n = 1 + int(rng() % (eight ? 4 : 16));
            guarded<int16_t> c(size_t(N * n));
            // Odd cases run a residual through the forward transform and the quantiser, which
            // leaves the dequantised coefficients in c.p. These calls do not depend on v, so both
            // members start from the same coefficients.
            if (i % 2) {
              fill_coef(rng, c.p, c.n, 255);
              qtables q;
              q.fill(rng, eight, int(rng() % 9), false);
              if (eight) {
                fwd8x8(n, c.p);
                // The levels are scratch here; what matters is what the quantiser writes back to
                // c.p. This lv hides the loop's level index.
                std::vector<int16_t> lv(size_t(64 * n));
                quant8x8(0, &q.q8, c.p, lv.data(), n);
              } else {
                fwd4x4(n, c.p);
                std::vector<int16_t> lv(size_t(16 * n));
                quant4x4(n, 0, c.p, lv.data(), &q.q4, 0);
              }
            } else {
              // An inverse 4x4 pass can grow a value by up to 1 + 1 + 1 + 1/2 = 3.5, two passes by
              // 12.25, so 2000 reaches at most 24500 and stays inside 16 bits. The 8x8 passes grow
              // values more, hence the smaller 300.
              fill_coef(rng, c.p, c.n, eight ? 300 : 2000);
            }
            p("blocks", n)("pattern", i % 2);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(n, c.p);
            append(o, c.p, c.n);
            return c.guards_intact() ? "" : "wrote outside the coefficients";
          };
    };
    add("inv4x4", T->inv4x4 != R->inv4x4, inv(false, R->inv4x4, T->inv4x4));
    add("inv8x8", T->inv8x8 != R->inv8x8, inv(true, R->inv8x8, T->inv8x8));
    add("quant4x4", T->quant4x4 != R->quant4x4,
        [R, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
               int reps) -> std::string {
          const int n = 1 + int(rng() % 16), row = int(rng() % 2), first = int(rng() % 2),
                    qd = int(rng() % 9);
          qtables q;
          // One case in four uses fully random tables, which reach multipliers and negative
          // dequantisers that the weighted tables cannot give.
          q.fill(rng, false, qd, i % 4 == 3);
          q.q4.field_scan = int(rng() % 2);
          guarded<int16_t> c(size_t(16 * n)), lv(size_t(16 * n));
          // The 16-bit extremes matter for the magnitude step: the absolute value of -32768 does
          // not fit int16_t.
          if (i % 4 == 2) {
            for (size_t k = 0; k < c.n; ++k) c.p[k] = int16_t((rng() & 1) ? 32767 : -32768);
          } else {
            // 9180 is 255 * 6 * 6, the largest 4x4 forward output for 8-bit residuals. The range
            // of 40 gives small levels: at qp_div6 8 even the largest multiplier yields 40 * 52428
            // / 2^23 = 0.25, and rounding adds less than half, so the level is 0.
            fill_coef(rng, c.p, c.n, i % 4 == 1 ? 40 : 9180);
          }
          // A known filler makes an unwritten level visible: if one member skips a position that
          // the other writes, the lists differ unless the level happens to equal the filler.
          std::fill(lv.p, lv.p + lv.n, int16_t(0x1234));
          p("blocks", n)("row", row)("first", first)("qp_div6", qd)("field", q.q4.field_scan)("pattern",
                                                                                              i % 4);
          uint32_t mask = 0;
          for (int rep = 0; rep < reps; ++rep) mask = (v ? T : R)->quant4x4(n, row, c.p, lv.p, &q.q4, first);
          // The mask, the coefficients rewritten by the quantiser and the levels are all compared,
          // so a member that gets the levels right but the dequantised values wrong still fails.
          o.push_back(mask);
          append(o, c.p, c.n);
          append(o, lv.p, lv.n);
          return c.guards_intact() && lv.guards_intact() ? "" : "wrote outside its buffers";
        });
    add("quant8x8", T->quant8x8 != R->quant8x8,
        [R, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
               int reps) -> std::string {
          const int n = 1 + int(rng() % 4), row = int(rng() % 2), qd = int(rng() % 9);
          qtables q;
          q.fill(rng, true, qd, i % 4 == 3);
          q.q8.field_scan = int(rng() % 2);
          q.q8.cabac = int(rng() % 2);
          guarded<int16_t> c(size_t(64 * n)), lv(size_t(64 * n));
          if (i % 4 == 2) {
            for (size_t k = 0; k < c.n; ++k) c.p[k] = int16_t((rng() & 1) ? 32767 : -32768);
          } else {
            // 16320 is 255 * 8 * 8, the largest 8x8 forward output for 8-bit residuals.
            fill_coef(rng, c.p, c.n, i % 4 == 1 ? 60 : 16320);
          }
          std::fill(lv.p, lv.p + lv.n, int16_t(0x1234));
          p("blocks", n)("row", row)("qp_div6", qd)("field", q.q8.field_scan)("cabac", q.q8.cabac)("pattern",
                                                                                                   i % 4);
          uint32_t mask = 0;
          for (int rep = 0; rep < reps; ++rep) mask = (v ? T : R)->quant8x8(row, &q.q8, c.p, lv.p, n);
          o.push_back(mask);
          append(o, c.p, c.n);
          append(o, lv.p, lv.n);
          return c.guards_intact() && lv.guards_intact() ? "" : "wrote outside its buffers";
        });
    auto recon = [](bool eight, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int N = eight ? 8 : 4;
            const int bw = 1 << (rng() % (eight ? 2 : 3)), bh = 1 << (rng() % (eight ? 2 : 3));
            const int ps = N * bw + int(rng() % 40), rs = N * bw + int(rng() % 40);
            input<uint8_t> pr(size_t(N * bh - 1) * ps + N * bw, rng() % 16);
            fill_samples(rng, pr.p, pr.v.size() - (pr.p - pr.v.data()), 255, i % 3);
            std::vector<int16_t> c(size_t(N * N * bw * bh));
            fill_coef(rng, c.data(), c.size(), i % 2 ? 32767 : 2000);
            // fill_coef() draws from a symmetric range and cannot produce -32768, so some cases
            // place both 16-bit limits by hand.
            if (i % 5 == 4) c[0] = 32767, c[1] = -32768;
            guarded<uint8_t> rec(size_t(N * bh - 1) * rs + N * bw);
            // The filler also covers the gaps between rows when rs exceeds the block width. The
            // whole buffer is appended, so a write into a gap shows as a difference even though
            // the guards stay intact.
            std::fill(rec.p, rec.p + rec.n, uint8_t(0x77));
            p("blocks_w", bw)("blocks_h", bh)("pred_stride", ps)("rec_stride", rs);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(pr.p, ps, c.data(), rec.p, rs, bw, bh);
            append(o, rec.p, rec.n);
            return rec.guards_intact() ? "" : "wrote outside the reconstruction";
          };
    };
    add("recon4x4", T->recon4x4 != R->recon4x4, recon(false, R->recon4x4, T->recon4x4));
    add("recon8x8", T->recon8x8 != R->recon8x8, recon(true, R->recon8x8, T->recon8x8));
  }

  const transform_kernels_hbd* RH = cat.t16[0];
  // The same walk for the 16-bit sample tables, where coefficients are 32 bits wide. The separate
  // table name keeps these cases apart from the 8-bit slots of the same name.
  for (int lv = 1; lv < kernel_levels; ++lv) {
    const transform_kernels_hbd* T = cat.t16[lv];
    if (!T) continue;
    auto add = [&](const char* slot, bool differs, auto fn) {
      if (differs) out.push_back(stage_case({"transform_kernels_hbd", slot, kernel_level(lv), fn}));
    };
    auto resid = [](int N, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int bw = 1 << (rng() % (N == 8 ? 2 : 3)), bh = 1 << (rng() % (N == 8 ? 2 : 3));
            const int ss = N * bw + int(rng() % 40), ps = N * bw + int(rng() % 40);
            input<uint16_t> s(size_t(N * bh - 1) * ss + N * bw, rng() % 8),
                pr(size_t(N * bh - 1) * ps + N * bw, rng() % 8);
            fill_samples(rng, s.p, s.v.size() - (s.p - s.v.data()), 1023, i % 3);
            fill_samples(rng, pr.p, pr.v.size() - (pr.p - pr.v.data()), 1023, i % 3);
            guarded<int32_t> c(size_t(N * N * bw * bh));
            p("blocks_w", bw)("blocks_h", bh)("src_stride", ss)("pred_stride", ps);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(s.p, ss, pr.p, ps, bw, bh, c.p);
            append(o, c.p, c.n);
            return c.guards_intact() ? "" : "wrote outside the coefficients";
          };
    };
    add("residual4x4", T->residual4x4 != RH->residual4x4, resid(4, RH->residual4x4, T->residual4x4));
    add("residual8x8", T->residual8x8 != RH->residual8x8, resid(8, RH->residual8x8, T->residual8x8));
    auto xf = [](int range, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int n = 1 + int(rng() % 16);
            guarded<int32_t> c(size_t(16 * n));
            // Even cases keep to the 10-bit residual range; odd ones use the caller's range, which
            // is wider for the inverse transforms.
            fill_coef(rng, c.p, c.n, i % 2 ? range : 1023);
            p("blocks", n)("pattern", i % 2);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(n, c.p);
            append(o, c.p, c.n);
            return c.guards_intact() ? "" : "wrote outside the coefficients";
          };
    };
    add("fwd4x4", T->fwd4x4 != RH->fwd4x4, xf(1023, RH->fwd4x4, T->fwd4x4));
    auto xf8 = [](int range, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            const int n = 1 + int(rng() % 4);
            guarded<int32_t> c(size_t(64 * n));
            fill_coef(rng, c.p, c.n, i % 2 ? range : 1023);
            p("blocks", n)("pattern", i % 2);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(n, c.p);
            append(o, c.p, c.n);
            return c.guards_intact() ? "" : "wrote outside the coefficients";
          };
    };
    add("fwd8x8", T->fwd8x8 != RH->fwd8x8, xf8(1023, RH->fwd8x8, T->fwd8x8));
    // The 32-bit inverse transforms get inputs far beyond 16 bits, so a member that narrows an
    // intermediate to 16 bits would give itself away.
    add("inv8x8", T->inv8x8 != RH->inv8x8, xf8(1 << 16, RH->inv8x8, T->inv8x8));
    // Quantisers of the 16-bit path: coefficients of 10-bit residuals, tables as the
    // engine builds them (weights 4..63), qp_div6 up to 10.
    add("quant4x4", T->quant4x4 != RH->quant4x4,
        [RH, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
                int reps) -> std::string {
          const int n = 1 + int(rng() % 16), row = int(rng() % 2), first = int(rng() % 2),
                    qd = int(rng() % 11);
          qtables q;
          q.fill(rng, false, qd, false);
          q.q4.field_scan = int(rng() % 2);
          guarded<int32_t> c(size_t(16 * n));
          guarded<int16_t> lv(size_t(16 * n));
          // 36828 is 1023 * 36, the largest 4x4 output for 10-bit residuals, and 73656 is twice
          // that. With the largest multiplier, 73656 * 52428 is about 3.86e9: too big for a signed
          // 32-bit product, but it fits an unsigned one.
          fill_coef(rng, c.p, c.n, i % 3 == 0 ? 73656 : i % 3 == 1 ? 60 : 36828);
          std::fill(lv.p, lv.p + lv.n, int16_t(0x1234));
          p("blocks", n)("row", row)("first", first)("qp_div6", qd)("field", q.q4.field_scan)("pattern",
                                                                                              i % 3);
          uint32_t mask = 0;
          for (int rep = 0; rep < reps; ++rep) mask = (v ? T : RH)->quant4x4(n, row, c.p, lv.p, &q.q4, first);
          o.push_back(mask);
          append(o, c.p, c.n);
          append(o, lv.p, lv.n);
          return c.guards_intact() && lv.guards_intact() ? "" : "wrote outside its buffers";
        });
    add("quant8x8", T->quant8x8 != RH->quant8x8,
        [RH, T](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p,
                int reps) -> std::string {
          const int n = 1 + int(rng() % 4), row = int(rng() % 2), qd = int(rng() % 11);
          qtables q;
          q.fill(rng, true, qd, false);
          q.q8.field_scan = int(rng() % 2);
          q.q8.cabac = int(rng() % 2);
          guarded<int32_t> c(size_t(64 * n));
          guarded<int16_t> lv(size_t(64 * n));
          // 65472 is 1023 * 64 and 130944 twice that. Here 130944 * 52428 is about 6.87e9, beyond
          // even an unsigned 32-bit product.
          fill_coef(rng, c.p, c.n, i % 3 == 0 ? 130944 : i % 3 == 1 ? 60 : 65472);
          std::fill(lv.p, lv.p + lv.n, int16_t(0x1234));
          p("blocks", n)("row", row)("qp_div6", qd)("field", q.q8.field_scan)("cabac", q.q8.cabac)("pattern",
                                                                                                   i % 3);
          uint32_t mask = 0;
          for (int rep = 0; rep < reps; ++rep) mask = (v ? T : RH)->quant8x8(row, &q.q8, c.p, lv.p, n);
          o.push_back(mask);
          append(o, c.p, c.n);
          append(o, lv.p, lv.n);
          return c.guards_intact() && lv.guards_intact() ? "" : "wrote outside its buffers";
        });
    add("inv4x4", T->inv4x4 != RH->inv4x4, xf(1 << 20, RH->inv4x4, T->inv4x4));
    auto recon = [](int N, auto R_, auto T_) {
      return
          [=](std::mt19937& rng, int i, bool v, std::vector<int64_t>& o, params& p, int reps) -> std::string {
            static const int maxes[3] = {255, 511, 1023};
            const int maxv = maxes[i % 3];
            const int bw = 1 << (rng() % (N == 8 ? 2 : 3)), bh = 1 << (rng() % (N == 8 ? 2 : 3));
            const int ps = N * bw + int(rng() % 40), rs = N * bw + int(rng() % 40);
            input<uint16_t> pr(size_t(N * bh - 1) * ps + N * bw, rng() % 8);
            fill_samples(rng, pr.p, pr.v.size() - (pr.p - pr.v.data()), maxv, i % 3);
            std::vector<int32_t> c(size_t(N * N * bw * bh));
            // Both ranges exceed 16 bits. Dropping the high half of 70000 would leave 4464, so a
            // member that narrows coefficients without saturating differs from the reference.
            fill_coef(rng, c.data(), c.size(), i % 2 ? (1 << 22) : 70000);
            guarded<uint16_t> rec(size_t(N * bh - 1) * rs + N * bw);
            // 0x7777 is above the largest maxv used here, 1023, so it cannot be mistaken for a
            // clipped sample.
            std::fill(rec.p, rec.p + rec.n, uint16_t(0x7777));
            p("blocks_w", bw)("blocks_h", bh)("pred_stride", ps)("rec_stride", rs)("max", maxv);
            for (int rep = 0; rep < reps; ++rep) (v ? T_ : R_)(pr.p, ps, c.data(), rec.p, rs, bw, bh, maxv);
            append(o, rec.p, rec.n);
            return rec.guards_intact() ? "" : "wrote outside the reconstruction";
          };
    };
    add("recon4x4", T->recon4x4 != RH->recon4x4, recon(4, RH->recon4x4, T->recon4x4));
    add("recon8x8", T->recon8x8 != RH->recon8x8, recon(8, RH->recon8x8, T->recon8x8));
  }
}

}  // namespace

std::vector<check_case> transform_cases() {
  std::vector<check_case> cases;
  add_transforms(cases);
  return runnable(std::move(cases));
}

std::vector<check_case> engine_cases() {
  std::vector<check_case> cases = all_cases();
  // The temporary list lives until the loop ends, so its cases can be moved out. The pixel
  // kernels' cases come first, then the transform stages'.
  for (check_case& c : transform_cases()) cases.push_back(std::move(c));
  return cases;
}

}  // namespace avc::check
