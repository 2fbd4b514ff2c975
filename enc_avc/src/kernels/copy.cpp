#include "avc_kernels/copy.h"

#include <atomic>
#include <cstring>

#include "avc_kernels/cpu.h"

namespace avc {

namespace {

void* runtime_copy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }

constinit const fast_copy_kernel k_runtime = {copy_level::runtime, runtime_copy};
// A 64-byte or 128-byte block copy through vector registers measured 1.6 times slower
// than the runtime's copy on x86-64, so the MMX and SSE levels keep the runtime copy.
constinit const fast_copy_kernel k_mmx = {copy_level::mmx, runtime_copy};
constinit const fast_copy_kernel k_sse = {copy_level::sse, runtime_copy};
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

void fast_copy_publish(uint32_t flags) {
  g_copy.store(copy_select_kernel(flags).copy, std::memory_order_release);
}

}  // namespace avc
