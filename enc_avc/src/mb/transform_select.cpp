// Transform family tables, their selection and the engine's kernel initialisation.
#include <mutex>

#include "avc_kernels/cpu.h"
#include "avc_mb/init.h"
#include "codec_kernels/dispatch.h"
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
// AVX2 members where checkasm --bench showed them faster than the SSE2 ones. The 4x4 residual
// (no gain on the small grids), the inverse transforms and reconstruction stay SSE2.
constexpr transform_kernels make8_avx2(kernel_level l) {
  namespace a = detail::avx2;
  transform_kernels t = make8_simd(l);
  t.residual8x8 = a::residual8x8;
  t.fwd4x4 = a::fwd4x4;
  t.fwd8x8 = a::fwd8x8;
  t.quant4x4 = a::quant4x4;
  t.quant8x8 = a::quant8x8;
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
constinit const transform_kernels t8_avx2 = make8_avx2(kernel_level::avx2);
constinit const transform_kernels_hbd t16_portable = make16(kernel_level::portable);
constinit const transform_kernels_hbd t16_sse2 = make16_simd(kernel_level::sse2);

constinit const transform_catalogue g_catalogue = {
    {&t8_portable, &t8_mmxext, &t8_sse2, nullptr, nullptr, &t8_avx2},
    {&t16_portable, nullptr, &t16_sse2, nullptr, nullptr, nullptr}};

kernel_selection build_selection(uint32_t flags) {
  return {flags, kernels_select(flags), transforms_select(flags)};
}

codec::selections<kernel_selection>& all_selections() {
  static codec::selections<kernel_selection> s(build_selection);
  return s;
}

}  // namespace

const transform_catalogue& transform_tables() { return g_catalogue; }

transform_set transforms_select(uint32_t flags) {
  return {codec::pick(g_catalogue.t8, kernel_level_needs, flags),
          codec::pick(g_catalogue.t16, kernel_level_needs, flags)};
}

const kernel_selection& kernel_selection_for(uint32_t flags) { return all_selections().get(flags); }

const kernel_selection& current_kernel_selection() { return all_selections().current(); }
const kernel_set& kernels() { return all_selections().current().pixel; }
const transform_set& transforms() { return all_selections().current().transform; }

const kernel_selection& kernels_init(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  // Detection is serialised so that the process-wide flag word and count always come from
  // one call; the selection itself depends only on the masked word.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const uint32_t flags = cpu_detect(cpu_level_masks[level]);
  return all_selections().publish(flags);
}

}  // namespace avc
