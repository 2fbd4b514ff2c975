// SSE2 kernel members (intrinsics); each gives the same results as its portable member.
#include <emmintrin.h>

#include "m4_kernels.h"

namespace m4k {

const kernel_level_table& sse2_table() {
  static const kernel_level_table t = {"sse2", cpu_sse2, {}};
  return t;
}

} // namespace m4k
