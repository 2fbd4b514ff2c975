#include "avc_kernels/copy.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "avc_kernels/cpu.h"

namespace avc {

namespace {

void* runtime_copy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }

// Blocks of B bytes through 16-byte registers, the tail through the runtime copy.
template <size_t B>
void* block_copy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (; n >= B; n -= B, d += B, s += B) {
    __m128i r[B / 16];
    for (size_t i = 0; i < B / 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
    for (size_t i = 0; i < B / 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), r[i]);
  }
  if (n) std::memcpy(d, s, n);
  return dst;
}

// On x86-64 the MMX-level member moves its 64-byte blocks through SSE2 registers.
constinit const fast_copy_kernel k_runtime = {copy_level::runtime, runtime_copy};
constinit const fast_copy_kernel k_mmx = {copy_level::mmx, block_copy<64>};
constinit const fast_copy_kernel k_sse = {copy_level::sse, block_copy<128>};
constinit const fast_copy_kernel* const k_all[3] = {&k_runtime, &k_mmx, &k_sse};

std::atomic<fast_copy_fn> g_copy{runtime_copy};

}  // namespace

const fast_copy_kernel& copy_select_kernel(uint32_t flags) {
  const fast_copy_kernel* k = &k_runtime;
  if (flags & CPU_MMX) k = &k_mmx;
  if (flags & CPU_SSE) k = &k_sse;
  return *k;
}

const fast_copy_kernel* const* fast_copy_tables() { return k_all; }

fast_copy_fn fast_copy() { return g_copy.load(std::memory_order_acquire); }

void fast_copy_publish(uint32_t flags) { g_copy.store(copy_select_kernel(flags).copy, std::memory_order_release); }

}  // namespace avc
