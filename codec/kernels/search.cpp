// Portable search, activity and row kernels, and the timed choice between the two vector
// search-SAD members.
#include <x86intrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "internal/kernels_internal.h"

namespace avc {

// Perceptual weights by (vertical, horizontal) frequency; symmetric, DC 0.
const int32_t activity_weight_table[64] = {
    0,    858,  2327,  2538, 3638,  4239,  6936,  6072,  858,  1780, 3387, 3318, 4239, 4661, 7589,  6658,
    2327, 3387, 5709,  5332, 7175,  7739,  12414, 8442,  2538, 3318, 5332, 4713, 5832, 6611, 9442,  8110,
    3638, 4239, 7175,  5832, 7327,  7930,  11239, 9884,  4239, 4661, 7739, 6611, 7930, 8130, 11984, 9438,
    6936, 7589, 12414, 9442, 11239, 11984, 18482, 13573, 6072, 6658, 8442, 8110, 9884, 9438, 13573, 11108};

namespace detail {
namespace {

// Sum of absolute differences over W x H samples. Source rows are 16 apart whatever W is;
// reference rows are rs apart. Both samples become int before the subtraction, so a negative
// difference keeps its sign until std::abs.
template <int W, int H, class P>
int32_t sad_block(const P* src, const P* ref, int rs) {
  int32_t s = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) s += std::abs(int(src[y * 16 + x]) - int(ref[y * rs + x]));
  return s;
}
template <int W, int H, class P>
int32_t search_sad(const P* src, const P* ref, int rs) {
  return sad_block<W, H>(src, ref, rs);
}
// Visits the quadrants in the order top left, top right, bottom left, bottom right: k = 2 gives ox
// = 0 and oy = 8. partition_min relies on that order when it forms the halves.
template <class P>
int32_t search_sad_quad(const P* src, const P* ref, int rs, quad_sad* q) {
  int32_t t = 0;
  for (int k = 0; k < 4; ++k) {
    const int ox = 8 * (k & 1), oy = 8 * (k >> 1);
    const int32_t s = sad_block<8, 8>(src + oy * 16 + ox, ref + oy * rs + ox, rs);
    // The 16-bit slot holds a quadrant exactly while sample differences stay within 1,023, since
    // 64 x 1,023 = 65,472; 8-bit samples reach at most 64 x 255 = 16,320. The total adds the uncut
    // 32-bit value.
    q->sad[k] = uint16_t(s);
    t += s;
  }
  return t;
}

void partition_min(const quad_sad* quad, partition_best* best) {
  const uint32_t q[4] = {quad->sad[0], quad->sad[1], quad->sad[2], quad->sad[3]};
  // Candidates are the four quadrants, then the left, right, top and bottom halves; best->cost has
  // the same order. The sums stay in 32 bits, so 40,000 + 30,000 = 70,000 fails the comparison
  // instead of wrapping to 4,464 and passing as a low cost. Equal costs leave the entry alone.
  const uint32_t v[8] = {q[0], q[1], q[2], q[3], q[0] + q[2], q[1] + q[3], q[0] + q[1], q[2] + q[3]};
  for (int i = 0; i < 8; ++i)
    if (v[i] < best->cost[i]) best->cost[i] = uint16_t(v[i]);
}

// Sum of |sample - floor(mean)| over the N x N sub-blocks of a 16x16 block (16 per row).
template <int N, class P>
int32_t activity(const P* b) {
  int32_t total = 0;
  for (int by = 0; by < 16; by += N)
    for (int bx = 0; bx < 16; bx += N) {
      int32_t sum = 0;
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) sum += b[(by + y) * 16 + bx + x];
      const int32_t mean = sum / (N * N);
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) total += std::abs(int(b[(by + y) * 16 + bx + x]) - mean);
    }
  return total;
}

}  // namespace

// One pass of the 8-point integer transform (arithmetic shifts).
void aq_transform8(const int* x, int* y) {
  const int s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
  const int d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
  // The even outputs come only from the sums, the odd ones only from the differences. Eight equal
  // inputs of 10 give a0 = a1 = 40, hence y[0] = 80 and zeros elsewhere.
  const int a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int a4 = d16 + d25 + d07 + (d07 >> 1), a5 = d07 - d34 - d25 - (d25 >> 1);
  const int a6 = d07 + d34 - d16 - (d16 >> 1), a7 = d16 - d25 + d34 + (d34 >> 1);
  y[0] = a0 + a1, y[1] = a4 + (a7 >> 2), y[2] = a2 + (a3 >> 1), y[3] = a5 + (a6 >> 2);
  y[4] = a0 - a1, y[5] = a6 - (a5 >> 2), y[6] = (a2 >> 1) - a3, y[7] = (a4 >> 2) - a7;
}

namespace {

int32_t aq_activity(const uint8_t* b) {
  int c[64];
  for (int i = 0; i < 64; ++i) c[i] = b[(i >> 3) * 16 + (i & 7)];
  int in[8], out[8];
  // The SSE2 member runs the passes in this order too. The shifts round, so swapping the passes
  // could change coefficients and make the levels disagree.
  for (int x = 0; x < 8; ++x) {  // columns first
    for (int y = 0; y < 8; ++y) in[y] = c[y * 8 + x];
    aq_transform8(in, out);
    for (int y = 0; y < 8; ++y) c[y * 8 + x] = out[y];
  }
  for (int y = 0; y < 8; ++y) {
    aq_transform8(c + y * 8, out);
    std::memcpy(c + y * 8, out, sizeof out);
  }
  int32_t total = 0;
  for (int i = 0; i < 64; ++i) {
    const int a = std::abs(c[i]);
    // Magnitudes of 3 or less are dropped, and each remaining term is floored by itself before it
    // is added. For i = 1 and a = 100 the term is 8 x 100 x 858 = 686,400, shifted down to 10. The
    // 64-bit product leaves room for the largest weight, 18,482.
    if (a > 3) total += int32_t((int64_t(8) * a * activity_weight_table[i]) >> 16);
  }
  return total;
}

// Four candidates, each against the same source rows.
template <int W>
void sad_x4(const uint8_t* src, const uint8_t* const ref[4], int ss, int rs, int rows, int32_t sad[4]) {
  for (int k = 0; k < 4; ++k) {
    int32_t s = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < W; ++x) s += std::abs(int(src[y * ss + x]) - int(ref[k][y * rs + x]));
    sad[k] = s;
  }
}
template <int W>
void sad_x4_avg(const uint8_t* src, const uint8_t* const r0[4], const uint8_t* const r1[4], int ss, int rs,
                int rows, int32_t sad[4]) {
  // The two references are averaged with halves rounded up, as in (1 + 2 + 1) >> 1 = 2, which is
  // also what _mm_avg_epu8 computes in the SSE2 member.
  for (int k = 0; k < 4; ++k) {
    int32_t s = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < W; ++x)
        s += std::abs(int(src[y * ss + x]) - ((int(r0[k][y * rs + x]) + r1[k][y * rs + x] + 1) >> 1));
    sad[k] = s;
  }
}

template <class P>
int32_t row_dev(const P* row, int v, int len) {
  int32_t s = 0;
  for (int i = 0; i < len; ++i) s += std::abs(int(row[i]) - v);
  return s;
}
void row_weight8(const uint8_t* src, uint8_t* dst, int w, int o, int r, int sh, int len) {
  // The offset is added after the shift, so it counts in whole sample steps, and the clamp comes
  // last. With w = 32, r = 16, sh = 5, o = 3 and a sample of 100, 3,216 >> 5 = 100, plus 3 is 103.
  for (int i = 0; i < len; ++i) dst[i] = uint8_t(std::clamp(o + ((r + w * src[i]) >> sh), 0, 255));
}
void row_weight16(const uint16_t* src, uint16_t* dst, int w, int o, int r, int sh, int len, int max) {
  for (int i = 0; i < len; ++i) dst[i] = uint16_t(std::clamp(o + ((r + w * src[i]) >> sh), 0, max));
}

}  // namespace

int32_t block_activity_8x8_portable(const uint8_t* b) { return activity<8>(b); }
int32_t block_activity_16x16_portable(const uint8_t* b) { return activity<16>(b); }
int32_t block_activity_8x8_hbd_portable(const uint16_t* b) { return activity<8>(b); }
int32_t block_activity_16x16_hbd_portable(const uint16_t* b) { return activity<16>(b); }

constinit const sad_x4_kernels_t sad_x4_portable = {
    kernel_level::portable, {sad_x4<8>, sad_x4<16>}, {sad_x4_avg<8>, sad_x4_avg<16>}};
constinit const search_sad_kernels_t search_sad_portable = {
    kernel_level::portable,
    {search_sad<8, 8, uint8_t>, search_sad<8, 16, uint8_t>, search_sad<16, 8, uint8_t>},
    search_sad_quad<uint8_t>};
constinit const search_sad_kernels_hbd_t search_sad_hbd_portable = {
    kernel_level::portable,
    {search_sad<8, 8, uint16_t>, search_sad<8, 16, uint16_t>, search_sad<16, 8, uint16_t>},
    search_sad_quad<uint16_t>};
constinit const partition_cost_min_t partition_cost_min_portable = {kernel_level::portable, partition_min};
constinit const block_activity_kernels_t block_activity_portable = {
    kernel_level::portable,
    {activity<4, uint8_t>, block_activity_8x8_portable, block_activity_16x16_portable}};
constinit const block_activity_kernels_hbd_t block_activity_hbd_portable = {
    kernel_level::portable,
    {activity<4, uint16_t>, block_activity_8x8_hbd_portable, block_activity_16x16_hbd_portable}};
constinit const aq_activity_kernel_t aq_activity_portable = {kernel_level::portable, aq_activity};
constinit const row_abs_dev_t row_abs_dev_portable = {kernel_level::portable, row_dev<uint8_t>};
constinit const row_abs_dev_hbd_t row_abs_dev_hbd_portable = {kernel_level::portable, row_dev<uint16_t>};
constinit const row_weight_t row_weight_portable = {kernel_level::portable, row_weight8};
constinit const row_weight_hbd_t row_weight_hbd_portable = {kernel_level::portable, row_weight16};

}  // namespace detail

// ---------------------------------------------------------------------------------
// The timed choice.

namespace {

uint64_t tsc() { return __rdtsc(); }

}  // namespace

// Returns true when second is no slower than first, so a tie goes to second. Slots 0 to 2 index
// sad[] (8x8, 8x16, 16x8) and slot 3 is the 16x16 member; both tables need a non-null entry there
// because both are run. A null ticks means the time stamp counter.
bool kernel_pick_faster(const search_sad_kernels_t& first, const search_sad_kernels_t& second, int slot,
                        uint64_t (*ticks)()) {
  if (!ticks) ticks = tsc;
  alignas(64) uint8_t block[256];
  // Reference rows are 64 apart and the tallest block has 16 rows, so 64 x 16 = 1,024 bytes cover
  // every slot.
  alignas(64) uint8_t area[1024];
  std::minstd_rand gen(0x2026u);  // private generator: the runtime's is left alone
  for (auto& b : block) b = uint8_t(gen());
  for (auto& b : area) b = uint8_t(gen());
  quad_sad q;
  // Writing each result to a volatile keeps the compiler from dropping the timed calls.
  volatile int32_t sink = 0;
  auto run = [&](const search_sad_kernels_t& k) {
    if (slot == 3)
      sink = sink + k.sad16x16(block, area, 64, &q);
    else
      sink = sink + k.sad[slot](block, area, 64);
  };
  auto timed = [&](const search_sad_kernels_t& k) {
    run(k);  // warm-up, not timed
    const uint64_t t0 = ticks();
    for (int i = 0; i < 100; ++i) run(k);
    return ticks() - t0;
  };
  const uint64_t d1 = timed(first);
  const uint64_t d2 = timed(second);
  return d2 <= d1;
}

}  // namespace avc
