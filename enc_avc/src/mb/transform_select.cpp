// Transform family tables, their selection and the engine's kernel initialisation.
#include <atomic>
#include <map>
#include <mutex>

#include "avc_kernels/copy.h"
#include "avc_kernels/cpu.h"
#include "avc_mb/init.h"
#include "internal/transform_internal.h"

namespace avc {

namespace {

constexpr transform_kernels make8(kernel_level l) {
  return {l,
          residual4x4_8bit,
          residual8x8_8bit,
          fwd4x4,
          fwd8x8,
          dc_hadamard4x4,
          quant_dc4x4,
          dequant_dc4x4,
          quant4x4,
          quant8x8,
          inv4x4,
          inv8x8,
          recon4x4_8bit,
          recon8x8_8bit,
          chroma_dc2x2_8bit,
          chroma_dc2x4_8bit};
}
constexpr transform_kernels make8_simd(kernel_level l) {
  namespace s = detail::sse2;
  transform_kernels t = make8(l);
  t.residual4x4 = s::residual4x4;
  t.residual8x8 = s::residual8x8;
  t.fwd4x4 = s::fwd4x4;
  t.fwd8x8 = s::fwd8x8;
  t.quant4x4 = s::quant4x4;
  t.quant8x8 = s::quant8x8;
  t.inv4x4 = s::inv4x4;
  t.inv8x8 = s::inv8x8;
  t.recon4x4 = s::recon4x4;
  t.recon8x8 = s::recon8x8;
  return t;
}
constexpr transform_kernels_hbd make16(kernel_level l) {
  return {l,
          residual4x4_16bit,
          residual8x8_16bit,
          fwd4x4_wide,
          fwd8x8_wide,
          dc_hadamard4x4_wide,
          quant_dc4x4_wide,
          dequant_dc4x4_wide,
          quant4x4_wide,
          quant8x8_wide,
          inv4x4_wide,
          inv8x8_wide,
          recon4x4_16bit,
          recon8x8_16bit,
          chroma_dc2x2_16bit,
          chroma_dc2x4_16bit};
}
constexpr transform_kernels_hbd make16_simd(kernel_level l) {
  namespace s = detail::sse2;
  transform_kernels_hbd t = make16(l);
  // The 16-bit residual loops vectorise well as plain code; they stay portable.
  t.fwd4x4 = s::fwd4x4_hbd;
  t.inv4x4 = s::inv4x4_hbd;
  t.quant4x4 = s::quant4x4_hbd;
  t.quant8x8 = s::quant8x8_hbd;
  t.recon4x4 = s::recon4x4_hbd;
  t.recon8x8 = s::recon8x8_hbd;
  return t;
}

// The MMX-extensions level has no registers of its own on x86-64: it runs the SSE2 code.
constinit const transform_kernels t8_portable = make8(kernel_level::portable);
constinit const transform_kernels t8_mmxext = make8_simd(kernel_level::mmxext);
constinit const transform_kernels t8_sse2 = make8_simd(kernel_level::sse2);
constinit const transform_kernels_hbd t16_portable = make16(kernel_level::portable);
constinit const transform_kernels_hbd t16_sse2 = make16_simd(kernel_level::sse2);

constinit const transform_catalogue g_catalogue = {{&t8_portable, &t8_mmxext, &t8_sse2, nullptr, nullptr},
                                                   {&t16_portable, nullptr, &t16_sse2, nullptr, nullptr}};

template <class T>
const T* pick(const T* const (&t)[5], uint32_t flags) {
  const T* r = t[0];
  if ((flags & CPU_MMXEXT) && t[1]) r = t[1];
  if ((flags & CPU_SSE2) && t[2]) r = t[2];
  if ((flags & CPU_SSSE3) && t[3]) r = t[3];
  if ((flags & CPU_SSE42) && t[4]) r = t[4];
  return r;
}

std::atomic<const transform_set*> g_current{nullptr};

void transforms_publish(uint32_t flags) {
  static std::mutex mu;
  static std::map<uint32_t, transform_set> sets;
  const transform_set* p;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sets.find(flags);
    if (it == sets.end()) it = sets.emplace(flags, transforms_select(flags)).first;
    p = &it->second;
  }
  g_current.store(p, std::memory_order_release);
}

}  // namespace

const transform_catalogue& transform_tables() { return g_catalogue; }

transform_set transforms_select(uint32_t flags) {
  return {pick(g_catalogue.t8, flags), pick(g_catalogue.t16, flags)};
}

const transform_set& transforms() {
  const transform_set* p = g_current.load(std::memory_order_acquire);
  if (p) return *p;
  static const transform_set portable = transforms_select(0);
  return portable;
}

void kernels_init(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  // Detection and publication are serialised so that concurrent initialisations at
  // different levels cannot interleave their flag words and selections.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // cpu_detect overwrites the flag word and the count in one step each, so readers never
  // see the all-clear word that a separate reset would leave for a moment.
  cpu_detect(cpu_level_masks[level]);
  const uint32_t flags = cpu_features.load(std::memory_order_relaxed);
  kernels_publish(flags);
  fast_copy_publish(flags);
  transforms_publish(flags);
}

}  // namespace avc
