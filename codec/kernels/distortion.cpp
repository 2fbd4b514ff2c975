// Portable block distortion kernels (SAD, SSD, SATD) for both sample sizes.
#include <array>

#include "internal/kernels_internal.h"

namespace avc {

namespace {

// Each table has 2 * 1023 + 1 entries, one for every difference from -1023 to 1023, the span of
// two 10-bit samples.
struct diff_tables {
  int32_t abs_v[2047];
  int32_t sq_v[2047];
};

constexpr diff_tables make_diff_tables() {
  diff_tables t{};
  for (int d = 0; d <= 1023; ++d) {
    t.abs_v[1023 + d] = t.abs_v[1023 - d] = d;
    t.sq_v[1023 + d] = t.sq_v[1023 - d] = d * d;
  }
  return t;
}

// Constant initialisation puts the tables in place before any dynamic initialiser runs, so kernels
// can be used from other static constructors.
constinit const diff_tables g_diff = make_diff_tables();

}  // namespace

// Both pointers aim at the entry for zero, so negative indices are valid: abs_diff_table[-5] reads
// abs_v[1018], which is 5. Samples above 1023 could index past the ends.
const int32_t* const abs_diff_table = g_diff.abs_v + 1023;
const int32_t* const sq_diff_table = g_diff.sq_v + 1023;

// The tables are computed at compile time, so a call has no work to do.
void build_difference_tables() {}

namespace {

template <class T>
struct abs_op {
  static int32_t of(int d) { return abs_diff_table[d]; }
};
template <class T>
struct sq_op {
  static int32_t of(int d) { return sq_diff_table[d]; }
};

template <template <class> class Op, class P>
int32_t pointwise(const P* a, const P* b, int sa, int sb, int w, int rows) {
  // The sum fits: a 16x16 block of squared 10-bit differences reaches at most 256 * 1046529 =
  // 267911424.
  int32_t sum = 0;
  for (int y = 0; y < rows; ++y, a += sa, b += sb)
    for (int x = 0; x < w; ++x) sum += Op<P>::of(int(a[x]) - int(b[x]));
  return sum;
}

// Sum of |Y| of the H.264 forward 4x4 core transform of one 4x4 difference.
inline int32_t satd4x4_of(const int* d) {
  // The sum is not normalised. A difference of 1 in all sixteen places gives 16, from the first
  // output alone, while a single 1 in the corner spreads over every output and gives 25.
  int t[16];
  for (int i = 0; i < 4; ++i) {  // columns
    int s0 = d[i] + d[12 + i], d0 = d[i] - d[12 + i];
    int s1 = d[4 + i] + d[8 + i], d1 = d[4 + i] - d[8 + i];
    t[i] = s0 + s1;
    t[4 + i] = 2 * d0 + d1;
    t[8 + i] = s0 - s1;
    t[12 + i] = d0 - 2 * d1;
  }
  int32_t sum = 0;
  for (int r = 0; r < 4; ++r) {  // rows
    const int* x = t + 4 * r;
    int s0 = x[0] + x[3], d0 = x[0] - x[3];
    int s1 = x[1] + x[2], d1 = x[1] - x[2];
    int y0 = s0 + s1, y1 = 2 * d0 + d1, y2 = s0 - s1, y3 = d0 - 2 * d1;
    sum += (y0 < 0 ? -y0 : y0) + (y1 < 0 ? -y1 : y1) + (y2 < 0 ? -y2 : y2) + (y3 < 0 ? -y3 : y3);
  }
  return sum;
}

template <class P>
int32_t satd_blocks(const P* a, const P* b, int sa, int sb, int w, int rows) {
  int32_t sum = 0;
  // Just complete groups of four rows count: rows = 6 measures the first four. The width has no
  // such test and must be a multiple of 4.
  for (int by = 0; by + 4 <= rows; by += 4)
    for (int bx = 0; bx < w; bx += 4) {
      int d[16];
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          d[4 * y + x] = int(a[(by + y) * sa + bx + x]) - int(b[(by + y) * sb + bx + x]);
      sum += satd4x4_of(d);
    }
  return sum;
}

// The three metric types share one run signature, so the packed, strided and averaged wrappers are
// written once and take the metric as a parameter.
struct sad_m {
  template <class P>
  static int32_t run(const P* a, const P* b, int sa, int sb, int w, int rows) {
    return pointwise<abs_op>(a, b, sa, sb, w, rows);
  }
};
struct ssd_m {
  template <class P>
  static int32_t run(const P* a, const P* b, int sa, int sb, int w, int rows) {
    return pointwise<sq_op>(a, b, sa, sb, w, rows);
  }
};
struct satd_m {
  template <class P>
  static int32_t run(const P* a, const P* b, int sa, int sb, int w, int rows) {
    return satd_blocks(a, b, sa, sb, w, rows);
  }
};

// Both blocks are W x W with rows W apart, so no strides are passed.
template <class M, class P, int W>
int32_t packed(const P* a, const P* b) {
  return M::run(a, b, W, W, W, W);
}
template <class M, class P, int W>
int32_t strided(const P* a, const P* b, int sa, int sb, int rows) {
  return M::run(a, b, sa, sb, W, rows);
}
template <class M, class P, int W>
int32_t averaged(const P* src, const P* r0, const P* r1, int ss, int rs, int rows) {
  // The buffer holds 16 rows, so rows must not exceed 16. The mean rounds up, 3 and 4 giving 4,
  // and is stored W apart, hence the stride W passed on.
  P avg[16 * 16];
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < W; ++x) avg[y * W + x] = P((r0[y * rs + x] + r1[y * rs + x] + 1) >> 1);
  return M::run(src, avg, ss, W, W, rows);
}

// In each group the slots are ordered by width 4, 8, 16; code that indexes the table depends on
// that order.
template <class M, class P, class Table>
constexpr Table make_table() {
  return Table{kernel_level::portable,
               {packed<M, P, 4>, packed<M, P, 8>, packed<M, P, 16>},
               {strided<M, P, 4>, strided<M, P, 8>, strided<M, P, 16>},
               {averaged<M, P, 4>, averaged<M, P, 8>, averaged<M, P, 16>}};
}

}  // namespace

namespace detail {
constinit const dist_kernels sad_portable = make_table<sad_m, uint8_t, dist_kernels>();
constinit const dist_kernels ssd_portable = make_table<ssd_m, uint8_t, dist_kernels>();
constinit const dist_kernels satd_portable = make_table<satd_m, uint8_t, dist_kernels>();
constinit const dist_kernels_hbd sad_hbd_portable = make_table<sad_m, uint16_t, dist_kernels_hbd>();
constinit const dist_kernels_hbd ssd_hbd_portable = make_table<ssd_m, uint16_t, dist_kernels_hbd>();
constinit const dist_kernels_hbd satd_hbd_portable = make_table<satd_m, uint16_t, dist_kernels_hbd>();
}  // namespace detail

}  // namespace avc
