// Deblocking edge kernels: the SSE2 set equals the portable one on every edge direction,
// with random samples, samples near the thresholds and every alpha/beta/tC0 of the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "avc_kernels/deblock.h"

using namespace avc;

TEST(avc_intra_kernels, deblock_sse2_equals_portable) {
  const deblock_edge_kernels& ref = deblock_kernels_portable();
  const deblock_edge_kernels& vec = deblock_kernels_sse2();
  std::mt19937 rng(77);
  const int stride = 40;
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint8_t> a(size_t(stride) * 40);
    // Smooth areas with small steps make most lines pass the filter conditions.
    const int base = int(rng() % 256), spread = 1 + int(rng() % (iter % 3 == 0 ? 255 : 12));
    for (auto& v : a) v = uint8_t(std::clamp(base + int(rng() % spread) - spread / 2, 0, 255));
    if (iter % 5 == 0)
      for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i % stride < 20 ? 0 : 255);
    std::vector<uint8_t> b = a;
    const int index_a = int(rng() % 52), index_b = int(rng() % 52);
    const int alpha = deblock_alpha_table[index_a], beta = deblock_beta_table[index_b];
    int8_t tc0[4];
    for (auto& t : tc0) t = int8_t(rng() % 5 == 0 ? -1 : deblock_tc0_table[index_a][rng() % 3]);
    const bool vertical = iter & 1;
    const int step = vertical ? 1 : stride, line = vertical ? stride : 1;
    const int off = 12 * stride + 12;
    switch ((iter >> 1) % 4) {
      case 0:
        ref.luma_normal(a.data() + off, step, line, alpha, beta, tc0);
        vec.luma_normal(b.data() + off, step, line, alpha, beta, tc0);
        break;
      case 1:
        ref.luma_strong(a.data() + off, step, line, alpha, beta);
        vec.luma_strong(b.data() + off, step, line, alpha, beta);
        break;
      case 2:
        ref.chroma_normal(a.data() + off, step, line, alpha, beta, tc0);
        vec.chroma_normal(b.data() + off, step, line, alpha, beta, tc0);
        break;
      default:
        ref.chroma_strong(a.data() + off, step, line, alpha, beta);
        vec.chroma_strong(b.data() + off, step, line, alpha, beta);
    }
    ASSERT_EQ(a, b) << "iteration " << iter;
  }
}
