/*
 * Offers three interchangeable memory copies and picks one from a CPU flag word through
 * `codec::pick`. Each returns `dst`, as memcpy does, and accepts any alignment and length,
 * including zero.
 */
#include "avc_kernels/copy.h"

#include <emmintrin.h>

#include <cstring>

#include "avc_kernels/cpu.h"
#include "codec_kernels/dispatch.h"

namespace avc {

void* fast_copy_runtime(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }

// Each 64-byte block passes through a local buffer, and the tail goes byte by byte: 200 bytes make
// three blocks and 8 single bytes.
void* fast_copy_mmx(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (size_t b = n >> 6; b; --b, d += 64, s += 64) {
    uint64_t t[8];
    std::memcpy(t, s, 64);
    std::memcpy(d, t, 64);
  }
  for (size_t i = 0; i < (n & 63); ++i) d[i] = s[i];
  return dst;
}

// Works in falling sizes: 200 bytes make one 128-byte block, four 16-byte moves and 8 single
// bytes.
void* fast_copy_sse(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (size_t b = n >> 7; b; --b, d += 128, s += 128) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), r[i]);
  }
  for (size_t b = (n & 127) >> 4; b; --b, d += 16, s += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  for (size_t i = 0; i < (n & 15); ++i) d[i] = s[i];
  return dst;
}

namespace {

constinit const fast_copy_kernel k_runtime = {copy_level::runtime, fast_copy_runtime};
constinit const fast_copy_kernel k_mmx = {copy_level::mmx, fast_copy_mmx};
constinit const fast_copy_kernel k_sse = {copy_level::sse, fast_copy_sse};
constinit const fast_copy_kernel* const k_all[3] = {&k_runtime, &k_mmx, &k_sse};
constexpr uint32_t k_needs[3] = {0, CPU_MMX, CPU_SSE};

}  // namespace

// The dereference is valid because entry 0 is non-null and needs no flags. SSE wins over MMX when
// both are allowed.
const fast_copy_kernel& copy_select_kernel(uint32_t flags) { return *codec::pick(k_all, k_needs, flags); }

const fast_copy_kernel* const* fast_copy_tables() { return k_all; }

}  // namespace avc
