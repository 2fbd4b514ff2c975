/*
 * Builds test cases that compare the faster variants of pixel kernels with the portable member of
 * the same family, and times the two. all_cases hands the per-level tables to the add_ functions,
 * which skip a member that is the same function as the one at level 0 and wrap the others in a
 * check closure and a bench closure. A check draws its inputs from the generator it is given,
 * calls both members and returns an empty string or the first failure; a bench returns the
 * portable time first, then the variant's. runnable then drops the cases whose level the processor
 * lacks, and check_family runs one family of what is left. Some closures keep pointers to the
 * kernel tables, so the tables must outlive the cases.
 */
#include "checker.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "avc_kernels/copy.h"
#include "avc_kernels/cpu.h"

namespace avc::check {

// The comparison holds only if `run` draws the same numbers from its generator whichever variant
// it is asked for. A draw that depends on `variant` would give the two members different inputs
// and show up as a false mismatch.
check_case stage_case(stage s) {
  check_case c;
  c.family = s.family;
  c.slot = s.slot;
  c.level = kernel_level_name(s.level);
  // The closures below hold their own copy of `run`, because `s` is gone once this function
  // returns.
  auto run = s.run;
  const int R = s.bench_reps;
  c.check = [run](std::mt19937& rng, int trials) -> std::string {
    for (int i = 0; i < trials; ++i) {
      // One draw per trial seeds both generators, so the amount of randomness a trial uses does
      // not shift the seeds of the trials after it.
      const uint32_t seed = rng();
      std::mt19937 r0(seed), r1(seed);
      std::vector<int64_t> o0, o1;
      params p0, p1;
      std::string e = run(r0, i, false, o0, p0, 1);
      if (e.empty()) e = run(r1, i, true, o1, p1, 1);
      // Only the common length is compared, which keeps the read inside the shorter list. With 16
      // and 17 outputs whose first 16 agree, this finds nothing and the size test below reports
      // the trial.
      if (e.empty()) e = checkasm::first_diff(o0.data(), o1.data(), std::min(o0.size(), o1.size()));
      if (e.empty() && o0.size() != o1.size()) e = "output sizes differ";
      // The parameters printed are those recorded by the portable run, also when the error came
      // from the variant.
      if (!e.empty()) return checkasm::fail(i, p0, e);
    }
    return {};
  };
  c.bench = [run, R]() {
    // Each trial repeats its kernel call; the cost of preparing the inputs cancels out.
    std::vector<int64_t> o;
    params p;
    // Reseeding with the same constant and passing trial 0 gives every timed batch the same
    // inputs, so batches differ only in the variant and the number of calls.
    auto t = [&](bool v, int reps) {
      return checkasm::time_per_call([&] {
        std::mt19937 r(9);
        o.clear();
        run(r, 0, v, o, p, reps);
      });
    };
    // A batch of zero calls measures the preparation alone. If it takes 2000 units and a batch of
    // 1024 calls takes 12240, one call costs (12240 - 2000) / 1024 = 10. The clamp to 0 covers
    // timing noise that makes a very cheap batch look faster than the empty one.
    const double base = t(false, 0);
    return std::make_pair(std::max(0.0, t(false, R) - base) / R, std::max(0.0, t(true, R) - base) / R);
  };
  return c;
}

uint32_t run_seed() {
  // Base 0 lets strtoul pick the base from the prefix: "16" and "0x10" both give 16, while "010"
  // is octal and gives 8. Text that does not start with a number gives 0.
  if (const char* s = std::getenv("AVCKERNELS_SEED")) return uint32_t(std::strtoul(s, nullptr, 0));
  return 0x5EED2026u;
}

std::vector<std::string> families(const std::vector<check_case>& cases) {
  std::vector<std::string> out;
  // A linear search rather than a sorted set, since a set would lose the order of first
  // appearance.
  for (const auto& c : cases)
    if (std::find(out.begin(), out.end(), c.family) == out.end()) out.push_back(c.family);
  return out;
}

std::string check_family(const std::vector<check_case>& cases, const std::string& family, int trials) {
  // A family name that matches no case also ends with an empty string, the same result as a family
  // that passed.
  std::string failures;
  for (const auto& c : cases) {
    if (c.family != family) continue;
    // A fresh generator for each case, seeded from the run seed and the case, means a case sees
    // the same numbers whether it runs alone or after others. The rerun command printed below
    // relies on this.
    std::mt19937 rng(checkasm::case_seed(run_seed(), c));
    const std::string err = c.check(rng, trials);
    if (!err.empty())
      failures += c.name() + ": " + err + " (rerun: checkasm --seed " + std::to_string(run_seed()) + " " +
                  c.name() + ")\n";
  }
  return failures;
}

namespace {

using checkasm::fail;
using checkasm::first_diff;
using checkasm::guarded;
using checkasm::input;
using checkasm::params;
using checkasm::time_per_call;

// ---------------------------------------------------------------------------------
// Distortion.

template <class P, class Table>
void add_distortion(std::vector<check_case>& out, const char* family,
                    const Table* const (&tabs)[kernel_levels], int maxv, bool satd) {
  // Level 0 is the portable table and the reference for all other levels, so it must be present;
  // higher levels may be null and are skipped.
  const Table* ref = tabs[0];
  static const int widths[3] = {4, 8, 16};
  static const char* forms[3] = {"packed", "strided", "avg"};
  for (int lv = 1; lv < kernel_levels; ++lv) {
    const Table* t = tabs[lv];
    if (!t) continue;
    for (int wc = 0; wc < 3; ++wc)
      for (int form = 0; form < 3; ++form) {
        // The three forms have different function types, so their pointers are cast to a common
        // type just to be compared.
        const void* a = form == 0   ? (const void*)t->packed[wc]
                        : form == 1 ? (const void*)t->strided[wc]
                                    : (const void*)t->avg[wc];
        const void* b = form == 0   ? (const void*)ref->packed[wc]
                        : form == 1 ? (const void*)ref->strided[wc]
                                    : (const void*)ref->avg[wc];
        // An entry equal to the portable one would be compared with itself. Equality with the
        // level below is not tested, so a member shared by two higher levels gets a case at each.
        if (a == b) continue;
        const int W = widths[wc];
        // Hides the three signatures behind one call. The packed form takes neither strides nor
        // rows, so `make` must give it the fixed shape it implies. All three returns must have the
        // same type, or the lambda's return type cannot be deduced.
        auto run = [=](const Table& fn, int rows, int sa, int sb, input<P>& A, input<P>& B, input<P>& B1) {
          if (form == 0) return fn.packed[wc](A.p, B.p);
          if (form == 1) return fn.strided[wc](A.p, B.p, sa, sb, rows);
          return fn.avg[wc](A.p, B.p, B1.p, sa, sb, rows);
        };
        auto make = [=](std::mt19937& rng, int trial, int& rows, int& sa, int& sb, size_t& oa, size_t& ob,
                        int& mode) {
          mode = trial % 4;
          // The 4-wide averaging form is tried with up to 8 rows, the other strided and averaging
          // shapes with up to 16.
          const int lim = (form == 2 && W == 4) ? 8 : 16;
          if (form == 0) {
            rows = W;
          } else {
            // SATD gets whole groups of four rows: a limit of 16 gives 4, 8, 12 or 16 and a limit
            // of 8 gives 4 or 8. The other metrics take any count from 1 to the limit.
            if (satd)
              rows = 4 * (1 + int(rng() % (lim / 4)));
            else
              rows = 1 + int(rng() % lim);
          }
          sa = form == 0 ? W : W + int(rng() % 48);
          sb = form == 0 ? W : W + int(rng() % 48);
          // Holds for trials 4 to 7 of every 16, a full run of the four patterns. The row count
          // snaps to the limit or half of it: with limit 16, 11 rows become 16 and 5 become 8.
          // Both results are multiples of four, so the SATD rule above still holds.
          if (form != 0 && trial / 4 % 4 == 1) {  // the callers' shape: source rows 16 apart, full heights
            sa = 16;
            rows = rows > lim / 2 ? lim : lim / 2;
          }
          oa = rng() % 16;
          ob = rng() % 16;
        };
        check_case c;
        c.family = family;
        c.slot = std::string(forms[form]) + std::to_string(W);
        c.level = kernel_level_name(kernel_level(lv));
        c.check = [=](std::mt19937& rng, int trials) -> std::string {
          for (int i = 0; i < trials; ++i) {
            int rows, sa, sb, mode;
            size_t oa, ob;
            make(rng, i, rows, sa, sb, oa, ob, mode);
            // The last row counts only its W samples, not a full stride, so the buffer ends with
            // the last sample a kernel may read. With 4 rows, stride 20 and width 8 that is 3 * 20
            // + 8 = 68 samples.
            const size_t na = size_t(rows - 1) * sa + W, nb = size_t(rows - 1) * sb + W;
            // The second prediction gets another offset than the first, for example 1 when `ob` is
            // 12, so a member cannot depend on both having the same alignment.
            input<P> A(na, oa), B(nb, ob), B1(nb, (ob + 5) % 16);
            // Pattern 3 starts from random samples too, because the loop below writes only the W
            // samples of each row. The gaps between rows stay random, and a kernel that reads into
            // them is likely to give a different sum.
            fill_samples(rng, A.p, na, maxv, mode == 3 ? 0 : mode);
            fill_samples(rng, B.p, nb, maxv, mode == 3 ? 0 : mode);
            fill_samples(rng, B1.p, nb, maxv, mode == 3 ? 0 : mode);
            if (mode == 3) {  // the largest SATD: sign pattern of magnitude maxv
              static const int sg[4][4] = {{1, 1, -1, 1}, {-1, -1, 1, -1}, {-1, -1, 1, 1}, {-1, -1, 1, -1}};
              for (int y = 0; y < rows; ++y)
                for (int x = 0; x < W; ++x) {
                  // Each sample pair is (maxv, 0) or (0, maxv), so every absolute difference is
                  // maxv. That also strains the sums of SAD and SSD: a 16x16 block adds up to 256
                  // * 255 = 65280 at 8 bits, but 256 * 1023 = 261888 at 10 bits, more than 16 bits
                  // can hold.
                  const bool pos = sg[y & 3][x & 3] > 0;
                  A.p[y * sa + x] = P(pos ? maxv : 0);
                  B.p[y * sb + x] = B1.p[y * sb + x] = P(pos ? 0 : maxv);
                }
            }
            const int32_t r0 = run(*ref, rows, sa, sb, A, B, B1);
            const int32_t r1 = run(*t, rows, sa, sb, A, B, B1);
            if (r0 != r1) {
              params p;
              p("rows", rows)("stride_a", sa)("stride_b", sb)("offset_a", oa)("offset_b", ob)("pattern",
                                                                                              mode);
              return fail(i, p, "portable " + std::to_string(r0) + ", variant " + std::to_string(r1));
            }
          }
          return {};
        };
        c.bench = [=]() {
          std::mt19937 rng(1);
          const int rows = form == 0 ? W : 16 - (form == 2 && W == 4 ? 8 : 0);
          const int stride = 64;
          input<P> A(size_t(rows) * stride, 0), B(size_t(rows) * stride, 3), B1(size_t(rows) * stride, 7);
          fill_samples(rng, A.p, A.v.size(), maxv, 0);
          fill_samples(rng, B.p, size_t(rows) * stride, maxv, 0);
          fill_samples(rng, B1.p, size_t(rows) * stride, maxv, 0);
          const int sa = form == 0 ? W : 16, sb = form == 0 ? W : stride;  // the callers' source rows
          // Storing each result in a volatile keeps the compiler from dropping the timed calls as
          // unused.
          volatile uint32_t sink = 0;
          double tp = time_per_call([&] { sink = sink + uint32_t(run(*ref, rows, sa, sb, A, B, B1)); });
          double tv = time_per_call([&] { sink = sink + uint32_t(run(*t, rows, sa, sb, A, B, B1)); });
          return std::make_pair(tp, tv);
        };
        out.push_back(std::move(c));
      }
  }
}

// ---------------------------------------------------------------------------------
// Intra prediction: neighbour arrays of exactly their extents, output with guards.

template <class P>
struct intra_io {
  input<P> top, left;
  guarded<P> out;
  // Each neighbour array has one extra sample in front for the corner. The accessors step over it,
  // so index -1 is the corner and valid indices run from -1 to the extent minus 1.
  intra_io(int top_ext, int left_ext, int n) : top(top_ext + 1, 0), left(left_ext + 1, 0), out(n) {}
  P* t() { return top.p + 1; }
  P* l() { return left.p + 1; }
};

template <class P>
void fill_neighbours(std::mt19937& rng, intra_io<P>& io, int top_ext, int left_ext, int maxv, int mode) {
  if (mode == 3) {  // the plane extremes: low half 0, high half max
    // The corner, index -1, falls in the first half. With an extent of 16, samples -1 to 7 are 0
    // and 8 to 15 are maxv.
    for (int i = -1; i < top_ext; ++i) io.t()[i] = P(i < top_ext / 2 ? 0 : maxv);
    for (int i = -1; i < left_ext; ++i) io.l()[i] = P(i < left_ext / 2 ? 0 : maxv);
  } else if (mode == 4) {  // and the reverse
    for (int i = -1; i < top_ext; ++i) io.t()[i] = P(i < top_ext / 2 ? maxv : 0);
    for (int i = -1; i < left_ext; ++i) io.l()[i] = P(i < left_ext / 2 ? maxv : 0);
  } else {
    fill_samples(rng, io.top.p, io.top.v.size(), maxv, mode);
    fill_samples(rng, io.left.p, io.left.v.size(), maxv, mode);
  }
  // Must come after the fills: the random ones draw the two corners independently, and kernels
  // that take the corner from different arrays would then disagree without being wrong.
  io.l()[-1] = io.t()[-1];  // the corner is the same in both arrays
}

// fn(out, top, left, max) -> calls one member; shape of the family's arrays.
template <class P, class Call>
check_case intra_case(std::string family, std::string slot, kernel_level lv, int top_ext, int left_ext, int n,
                      bool hbd, Call call_ref, Call call_var) {
  check_case c;
  c.family = std::move(family);
  c.slot = std::move(slot);
  c.level = kernel_level_name(lv);
  c.check = [=](std::mt19937& rng, int trials) -> std::string {
    static const int maxes[3] = {255, 511, 1023};
    for (int i = 0; i < trials; ++i) {
      // The three maxima and five patterns have no common factor, so 15 trials cover every pair of
      // them for the high bit depth families. The 8-bit ones stay at 255.
      const int maxv = hbd ? maxes[i % 3] : 255;
      const int mode = i % 5;
      intra_io<P> a(top_ext, left_ext, n), b(top_ext, left_ext, n);
      fill_neighbours(rng, a, top_ext, left_ext, maxv, mode);
      // Both sides get the same neighbours before either call, because a kernel may write to its
      // arrays, as the neighbour filter does. Sharing one set would feed the variant the portable
      // member's results.
      std::copy(a.top.v.begin(), a.top.v.end(), b.top.v.begin());
      std::copy(a.left.v.begin(), a.left.v.end(), b.left.v.begin());
      call_ref(a.out.p, a.t(), a.l(), maxv);
      call_var(b.out.p, b.t(), b.l(), maxv);
      params p;
      p("max", maxv)("pattern", mode);
      std::string d = first_diff(a.out.p, b.out.p, size_t(n));
      // The neighbour arrays are compared as well, so a member that changes its inputs differently
      // from the portable one fails even when its block is right.
      if (d.empty()) d = first_diff(a.top.p, b.top.p, a.top.v.size());
      if (d.empty()) d = first_diff(a.left.p, b.left.p, a.left.v.size());
      if (!d.empty()) return fail(i, p, d);
      if (!b.out.guards_intact()) return fail(i, p, "wrote outside the block");
    }
    return {};
  };
  c.bench = [=]() {
    std::mt19937 rng(2);
    intra_io<P> a(top_ext, left_ext, n);
    fill_neighbours(rng, a, top_ext, left_ext, hbd ? 1023 : 255, 0);
    const int m = hbd ? 1023 : 255;
    double tp = time_per_call([&] { call_ref(a.out.p, a.t(), a.l(), m); });
    double tv = time_per_call([&] { call_var(a.out.p, a.t(), a.l(), m); });
    return std::make_pair(tp, tv);
  };
  return c;
}

using call8 = std::function<void(uint8_t*, uint8_t*, uint8_t*, int)>;
using call16 = std::function<void(uint16_t*, uint16_t*, uint16_t*, int)>;

call8 wrap(intra_fn f) {
  // The 8-bit members have no maximum parameter, so the value passed by intra_case is dropped
  // here.
  return [f](uint8_t* o, uint8_t* t, uint8_t* l, int) { f(o, t, l); };
}
call16 wrap(intra_hbd_fn f) {
  return [f](uint16_t* o, uint16_t* t, uint16_t* l, int m) { f(o, t, l, uint16_t(m)); };
}
// The 8x8 filter writes its arrays: the "output" is a copy of both arrays after filtering.
template <class P, class F>
std::function<void(P*, P*, P*, int)> wrap_filter(F f, int masks) {
  return [f, masks](P* o, P* t, P* l, int) {
    // Each of the low three bits of `masks` becomes an all-ones or all-zeros argument: 5 is binary
    // 101 and passes -1, 0, -1.
    f(t, l, (masks & 1) ? -1 : 0, (masks & 2) ? -1 : 0, (masks & 4) ? -1 : 0);
    // 17 top samples with the corner, then 9 left samples with theirs, 26 in all. add_filter must
    // pass exactly this output size, along with extents of 16 and 8.
    std::copy(t - 1, t + 16, o);
    std::copy(l - 1, l + 8, o + 17);
  };
}
template <class P, class F>
std::function<void(P*, P*, P*, int)> wrap_dc(F f, int second) {
  // The DC values come from the top array (random samples of the path's range).
  return [f, second](P* o, P* t, P*, int m) {
    // The high bit depth member takes the maximum as a fourth argument. The choice is made at
    // compile time, since only one of the two calls fits the type of `f`.
    if constexpr (sizeof(P) == 1)
      f(o, t, t + second);
    else
      f(o, t, t + second, uint16_t(m));
  };
}

template <class Tab, class P>
void add_nxn(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels], int N,
             bool hbd) {
  // The names follow the index order of the table's `mode` array. They only label the slots, but a
  // wrong order would make a failure point to the wrong mode.
  static const char* modes[9] = {"V", "H", "DC", "DDL", "DDR", "VR", "HD", "VL", "HU"};
  for (int lv = 1; lv < kernel_levels; ++lv) {
    if (!tabs[lv]) continue;
    for (int m = 0; m < 9; ++m) {
      if (tabs[lv]->mode[m] == tabs[0]->mode[m]) continue;
      // The top array covers twice the block width and the left one its height: N = 4 gives 8 top
      // samples, 4 left samples and 16 outputs.
      out.push_back(intra_case<P>(family, modes[m], kernel_level(lv), 2 * N, N, N * N, hbd,
                                  wrap(tabs[0]->mode[m]), wrap(tabs[lv]->mode[m])));
    }
  }
}

template <class Tab, class P>
void add_i16(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
             bool hbd) {
  static const char* modes[4] = {"V", "H", "DC", "plane"};
  for (int lv = 1; lv < kernel_levels; ++lv) {
    if (!tabs[lv]) continue;
    for (int m = 0; m < 4; ++m) {
      if (tabs[lv]->mode[m] == tabs[0]->mode[m]) continue;
      out.push_back(intra_case<P>(family, modes[m], kernel_level(lv), 16, 16, 256, hbd,
                                  wrap(tabs[0]->mode[m]), wrap(tabs[lv]->mode[m])));
    }
  }
}

template <class Tab, class P>
void add_chroma(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                int W, int H, bool hbd) {
  static const char* modes[4] = {"DC", "H", "V", "plane"};
  // Distance between the two groups of DC values that wrap_dc passes: 4 for the 8x16 block, 2 for
  // 8x8 and 16x16.
  const int second = H == 16 && W == 8 ? 4 : 2;
  for (int lv = 1; lv < kernel_levels; ++lv) {
    if (!tabs[lv]) continue;
    // DC has its own table entry and call shape, so it is added apart and the loop below starts at
    // 1. Its top array is 16 long whatever the block width, because it holds the DC values and not
    // neighbours.
    if (tabs[lv]->dc != tabs[0]->dc)
      out.push_back(intra_case<P>(family, modes[0], kernel_level(lv), 16, H, W * H, hbd,
                                  wrap_dc<P>(tabs[0]->dc, second), wrap_dc<P>(tabs[lv]->dc, second)));
    for (int m = 1; m < 4; ++m) {
      if (tabs[lv]->mode[m] == tabs[0]->mode[m]) continue;
      out.push_back(intra_case<P>(family, modes[m], kernel_level(lv), W, H, W * H, hbd,
                                  wrap(tabs[0]->mode[m]), wrap(tabs[lv]->mode[m])));
    }
  }
}

template <class Tab, class P>
void add_filter(std::vector<check_case>& out, const char* family, const Tab* const (&tabs)[kernel_levels],
                bool hbd) {
  for (int lv = 1; lv < kernel_levels; ++lv) {
    if (!tabs[lv] || tabs[lv]->filter == tabs[0]->filter) continue;
    // One case per mask combination, with the combination in the slot name, so a failure shows at
    // once which masks trigger it.
    for (int masks = 0; masks < 8; ++masks)
      out.push_back(intra_case<P>(family, "masks" + std::to_string(masks), kernel_level(lv), 16, 8, 26, hbd,
                                  wrap_filter<P>(tabs[0]->filter, masks),
                                  wrap_filter<P>(tabs[lv]->filter, masks)));
  }
}

// The SSSE3 4x4 mode cost steps against the portable 4x4 kernels and a plain SAD.
void add_mode_sad(std::vector<check_case>& out) {
  static uint32_t (*const steps[9])() = {intra4x4_mode_sad_0, intra4x4_mode_sad_1, nullptr,
                                         intra4x4_mode_sad_3, intra4x4_mode_sad_4, intra4x4_mode_sad_5,
                                         intra4x4_mode_sad_6, intra4x4_mode_sad_7, intra4x4_mode_sad_8};
  for (int m = 0; m < 9; ++m) {
    // Mode 2 has no step function and gets no case.
    if (!steps[m]) continue;
    check_case c;
    c.family = "intra4x4_mode_sad";
    c.slot = std::to_string(m);
    // These cases are added without asking the processor; the level name is what lets runnable
    // drop them where SSSE3 is missing.
    c.level = kernel_level_name(kernel_level::ssse3);
    c.check = [m](std::mt19937& rng, int trials) -> std::string {
      const intra_nxn_kernels_t* ref = kernel_tables().intra4x4[0];
      for (int i = 0; i < trials; ++i) {
        intra_io<uint8_t> io(8, 4, 16);
        fill_neighbours(rng, io, 8, 4, 255, i % 5);
        guarded<uint8_t> src(16), pred(16);
        fill_samples(rng, src.p, 16, 255, i % 3);
        ref->mode[m](pred.p, io.t(), io.l());
        uint32_t sad = 0;
        for (int k = 0; k < 16; ++k) sad += uint32_t(std::abs(int(pred.p[k]) - int(src.p[k])));
        // The marker must be in place before the steps run: they may only return a cost, and the
        // check after the call looks for any of these 16 bytes having changed.
        std::fill(io.out.p, io.out.p + 16, uint8_t(0x5A));
        // The steps take no arguments and work on what this call set up, so the order is begin,
        // step, store. The store writes the prediction of the step just run, which is then
        // compared with the portable block.
        intra4x4_mode_sad_begin(io.t(), io.l(), src.p, io.out.p);
        const uint32_t got = steps[m]();
        params p;
        p("pattern", i % 5);
        if (got != sad)
          return fail(i, p, "SAD portable " + std::to_string(sad) + ", step " + std::to_string(got));
        for (int k = 0; k < 16; ++k)
          if (io.out.p[k] != 0x5A) return fail(i, p, "a mode step wrote the output block");
        intra4x4_mode_sad_store();
        std::string d = first_diff(pred.p, io.out.p, 16);
        if (!d.empty()) return fail(i, p, "stored prediction: " + d);
        if (!io.out.guards_intact()) return fail(i, p, "wrote outside the block");
      }
      return {};
    };
    c.bench = [m]() {
      std::mt19937 rng(3);
      const intra_nxn_kernels_t* ref = kernel_tables().intra4x4[0];
      intra_io<uint8_t> io(8, 4, 16);
      fill_neighbours(rng, io, 8, 4, 255, 0);
      guarded<uint8_t> src(16), pred(16);
      fill_samples(rng, src.p, 16, 255, 0);
      volatile uint32_t sink = 0;
      const dist_kernels* sad = kernel_tables().sad[0];
      // The portable time covers prediction plus SAD, since one step does the work of both. The
      // setup call is outside the variant's timing.
      double tp = time_per_call([&] {
        ref->mode[m](pred.p, io.t(), io.l());
        sink = sink + uint32_t(sad->packed[0](pred.p, src.p));
      });
      intra4x4_mode_sad_begin(io.t(), io.l(), src.p, io.out.p);
      double tv = time_per_call([&] { sink = sink + steps[m](); });
      return std::make_pair(tp, tv);
    };
    out.push_back(std::move(c));
  }
}

// The memory copy: every length up to 4 KiB, any alignment of either buffer.
void add_copy(std::vector<check_case>& out) {
  static const char* names[3] = {"runtime", "mmx", "sse"};
  const fast_copy_kernel* const* t = fast_copy_tables();
  for (int l = 1; l < 3; ++l) {
    if (t[l]->copy == t[0]->copy) continue;
    check_case c;
    c.family = "fast_copy";
    c.slot = names[l];
    // The MMX member is checked with the MMX-extensions level, the SSE one with SSE2.
    c.level = l == 1 ? "mmx" : "sse";
    const fast_copy_fn ref = t[0]->copy, var = t[l]->copy;
    c.check = [ref, var](std::mt19937& rng, int trials) -> std::string {
      for (int i = 0; i < trials; ++i) {
        // Every fourth trial takes a length from 0 to 4096, the rest from 0 to 299, where short
        // copies and leftover bytes matter most. Zero is a valid length and is tested.
        const size_t n = (i % 4 == 0) ? rng() % 4097 : rng() % 300;
        input<uint8_t> src(n, rng() % 16);
        fill_samples(rng, src.p, n, 255, 0);
        // The 16 spare bytes make room for a destination offset of up to 15. They hold the same
        // filler on both sides, and the whole buffer is compared, so a stray write just before or
        // after the copied range is found too.
        guarded<uint8_t> a(n + 16), b(n + 16);
        const size_t off = rng() % 16;
        std::fill(a.p, a.p + a.n, uint8_t(0x3C));
        std::fill(b.p, b.p + b.n, uint8_t(0x3C));
        ref(a.p + off, src.p, n);
        // As with memcpy, the copy must return its destination pointer.
        if (var(b.p + off, src.p, n) != b.p + off) return "wrong result pointer";
        params p;
        p("bytes", n)("dst_offset", off);
        std::string d = first_diff(a.p, b.p, a.n);
        if (!d.empty()) return fail(i, p, d);
        if (!b.guards_intact()) return fail(i, p, "wrote outside the destination");
      }
      return {};
    };
    c.bench = [ref, var]() {
      std::vector<uint8_t> s(64 * 1024, 7), d(64 * 1024);
      // Odd offsets on both sides time an unaligned copy; 60000 bytes plus the offset stay within
      // the 65536-byte buffers.
      double tp = time_per_call([&] { ref(d.data() + 1, s.data() + 3, 60000); });
      double tv = time_per_call([&] { var(d.data() + 1, s.data() + 3, 60000); });
      return std::make_pair(tp, tv);
    };
    out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<check_case> distortion_cases(const std::string& family,
                                         const dist_kernels* const (&tables)[kernel_levels]) {
  std::vector<check_case> v;
  add_distortion<uint8_t>(v, family.c_str(), tables, 255, false);
  // These lists do not pass through runnable, so the engine is set here. No processor check is
  // made either: the caller must supply tables whose members can run.
  for (auto& c : v) c.engine = "avc";
  return v;
}
std::vector<check_case> intra4x4_cases(const std::string& family,
                                       const intra_nxn_kernels_t* const (&tables)[kernel_levels]) {
  std::vector<check_case> v;
  add_nxn<intra_nxn_kernels_t, uint8_t>(v, family.c_str(), tables, 4, false);
  for (auto& c : v) c.engine = "avc";
  return v;
}

// The macroblock coder's and the input conversion's vector kernels (checker_mbcode.cpp).
void add_mbcode_cases(std::vector<check_case>& out);

std::vector<check_case> runnable(std::vector<check_case> cases) {
  const uint32_t have = cpu_decode_identity(cpu_read_identity()).flags;
  std::vector<check_case> out;
  for (auto& c : cases) {
    // Flag bits each level name needs (the copy family's levels test MMX and SSE).
    uint32_t need = 0;
    // A level name found neither here nor below leaves `need` at 0, and such a case is always
    // kept. A new level name therefore needs an entry, or its kernels would run on processors
    // without the instructions.
    for (int l = 1; l < kernel_levels; ++l)
      if (c.level == kernel_level_name(kernel_level(l))) need = kernel_level_needs[l];
    if (c.level == "mmx" || c.level == "vector") need = CPU_MMX;
    if (c.level == "sse" || c.level == "streaming") need = CPU_SSE;
    c.engine = "avc";
    // All needed bits must be present, not just one: a need of binary 110 with only 010 available
    // drops the case.
    if ((have & need) == need) out.push_back(std::move(c));
  }
  return out;
}

std::vector<check_case> all_cases() {
  const kernel_catalogue& k = kernel_tables();
  std::vector<check_case> cases;

  // The registry: one line per family.
  add_distortion<uint8_t>(cases, "sad_kernels", k.sad, 255, false);
  add_distortion<uint8_t>(cases, "ssd_kernels", k.ssd, 255, false);
  // The last argument restricts the row counts to multiples of four and is set only for the SATD
  // families.
  add_distortion<uint8_t>(cases, "satd_kernels", k.satd, 255, true);
  add_distortion<uint16_t>(cases, "sad_kernels_hbd", k.sad_hbd, 1023, false);
  add_distortion<uint16_t>(cases, "ssd_kernels_hbd", k.ssd_hbd, 1023, false);
  add_distortion<uint16_t>(cases, "satd_kernels_hbd", k.satd_hbd, 1023, true);
  // The sample type appears in no function parameter, so it cannot be deduced and has to be named,
  // and with it the table type that comes first.
  add_i16<intra16x16_kernels_t, uint8_t>(cases, "intra16x16_kernels", k.intra16x16, false);
  add_nxn<intra_nxn_kernels_t, uint8_t>(cases, "intra8x8_kernels", k.intra8x8, 8, false);
  add_nxn<intra_nxn_kernels_t, uint8_t>(cases, "intra4x4_kernels", k.intra4x4, 4, false);
  add_filter<intra8x8_filter_t, uint8_t>(cases, "intra8x8_filter_neighbours", k.intra8x8_filter, false);
  add_i16<intra16x16_kernels_hbd_t, uint16_t>(cases, "intra16x16_kernels_hbd", k.intra16x16_hbd, true);
  add_nxn<intra_nxn_kernels_hbd_t, uint16_t>(cases, "intra8x8_kernels_hbd", k.intra8x8_hbd, 8, true);
  add_nxn<intra_nxn_kernels_hbd_t, uint16_t>(cases, "intra4x4_kernels_hbd", k.intra4x4_hbd, 4, true);
  add_filter<intra8x8_filter_hbd_t, uint16_t>(cases, "intra8x8_filter_neighbours_hbd", k.intra8x8_filter_hbd,
                                              true);
  add_chroma<chroma_pred_kernels_t, uint8_t>(cases, "chroma420_pred_kernels", k.chroma420, 8, 8, false);
  add_chroma<chroma_pred_kernels_t, uint8_t>(cases, "chroma422_pred_kernels", k.chroma422, 8, 16, false);
  add_chroma<chroma_pred_kernels_t, uint8_t>(cases, "chroma444_pred_kernels", k.chroma444, 16, 16, false);
  add_chroma<chroma_pred_kernels_hbd_t, uint16_t>(cases, "chroma420_pred_kernels_hbd", k.chroma420_hbd, 8, 8,
                                                  true);
  add_chroma<chroma_pred_kernels_hbd_t, uint16_t>(cases, "chroma422_pred_kernels_hbd", k.chroma422_hbd, 8, 16,
                                                  true);
  add_chroma<chroma_pred_kernels_hbd_t, uint16_t>(cases, "chroma444_pred_kernels_hbd", k.chroma444_hbd, 16,
                                                  16, true);
  add_mode_sad(cases);
  add_copy(cases);
  add_mbcode_cases(cases);
  add_inter_cases(cases);
  // Filtering comes last so that it covers all the families added above, including those
  // registered from other files.
  return runnable(std::move(cases));
}

}  // namespace avc::check
