// Processor features and kernel selection.
#include <cctype>
#include <string>

#include "avc_colour/colour.h"
#include "codec_kernels/dispatch.h"
#include "m4_kernels.h"
#include "win32/profile.h"

namespace m4k {

// Gathers the kernel functions by processor level into one catalogue and picks from it one
// function per kernel for a given set of feature flags. Control enters at kernels_init, which
// masks the detected features first with the caller's limit and then with a profile setting, and
// asks kernels_for for the slots that kernels_select fills from kernel_tables. The flags are only
// narrowed on that path, so a setting cannot switch on a feature the processor did not report. The
// catalogue and the store of selections are function-local statics shared by later callers.
const char* level_name(int level) {
  static const char* const names[level_count] = {"portable", "mmx", "mmxext", "sse2"};
  return level >= 0 && level < level_count ? names[level] : "?";
}

const kernel_catalogue& kernel_tables() {
  // Built at first use: the packed converters come from the colour library's sets.
  static const kernel_catalogue c = [] {
    const auto& packed_c = avc::packed_kernels_portable();
    const auto& packed_v = avc::packed_kernels_sse2();
    // The empty braces clear the levels that no line below assigns, such as sad16 at the two MMX
    // levels. Only fdct and idct have a member at all four levels.
    kernel_catalogue k{};
    k.sad16[level_portable] = sad16_c, k.sad16[level_sse2] = sse2::sad16;
    k.sad8[level_portable] = sad8_c, k.sad8[level_sse2] = sse2::sad8;
    k.hpel[level_portable] = hpel_c, k.hpel[level_sse2] = sse2::hpel;
    // The forward transform: the portable algorithm, and one shared bit for bit by every processor
    // level.
    k.fdct[level_portable] = fdct_c, k.fdct[level_mmx] = fdct_ap922, k.fdct[level_mmxext] = fdct_ap922;
    k.fdct[level_sse2] = sse2::fdct;
    // The inverse transform differs by level: Chen-Wang, then AP-922 with rounding set A at the
    // MMX levels (what decoders using the XviD inverse transform reproduce exactly), then set B.
    k.idct[level_portable] = idct_chen_wang, k.idct[level_mmx] = idct_ap922_a;
    k.idct[level_mmxext] = idct_ap922_a;
    k.idct[level_sse2] = sse2::idct_ap922_b;
    k.quant_intra[level_portable] = quant_h263_intra_c, k.quant_intra[level_sse2] = sse2::quant_h263_intra;
    k.quant_inter[level_portable] = quant_h263_inter_c, k.quant_inter[level_sse2] = sse2::quant_h263_inter;
    k.quant_mpeg_intra[level_portable] = quant_mpeg_intra_c;
    k.quant_mpeg_intra[level_sse2] = sse2::quant_mpeg_intra;
    k.quant_mpeg_inter[level_portable] = quant_mpeg_inter_c;
    k.quant_mpeg_inter[level_sse2] = sse2::quant_mpeg_inter;
    k.activity16[level_portable] = activity16_c, k.activity16[level_sse2] = sse2::activity16;
    // The packed converters' vector members are SSE2 code: an MMX limit keeps the portable ones.
    k.yuy2_to_i420[level_portable] = packed_c.plain[avc::pk_yuy2_i420_frame];
    k.yuy2_to_i420[level_sse2] = packed_v.plain[avc::pk_yuy2_i420_frame];
    k.uyvy_to_i420[level_portable] = packed_c.plain[avc::pk_uyvy_i420_frame];
    k.uyvy_to_i420[level_sse2] = packed_v.plain[avc::pk_uyvy_i420_frame];
    k.hpel_sad[level_portable] = hpel_sad_c, k.hpel_sad[level_sse2] = sse2::hpel_sad;
    k.qpel[level_portable] = qpel_c, k.qpel[level_sse2] = sse2::qpel;
    k.residual[level_portable] = residual_c, k.residual[level_sse2] = sse2::residual;
    k.add_clip[level_portable] = add_clip_c, k.add_clip[level_sse2] = sse2::add_clip;
    k.store_clip[level_portable] = store_clip_c, k.store_clip[level_sse2] = sse2::store_clip;
    k.load[level_portable] = load_c, k.load[level_sse2] = sse2::load;
    k.average[level_portable] = average_c, k.average[level_sse2] = sse2::average;
    k.copy8[level_portable] = copy8_c, k.copy8[level_sse2] = sse2::copy8;
    k.copy16[level_portable] = copy16_c, k.copy16[level_sse2] = sse2::copy16;
    k.deblock_h[level_portable] = deblock_h_c, k.deblock_h[level_sse2] = sse2::deblock_h;
    k.deblock_v[level_portable] = deblock_v_c, k.deblock_v[level_sse2] = sse2::deblock_v;
    k.sse[level_portable] = sse_c, k.sse[level_sse2] = sse2::sse;
    k.field_decision[level_portable] = field_decision_c, k.field_decision[level_sse2] = sse2::field_decision;
    return k;
  }();
  return c;
}

kernel_slots kernels_select(uint32_t flags) {
  const kernel_catalogue& c = kernel_tables();
  // Table of needs and flags are the same for each slot, so a whole record is chosen under one
  // rule.
  auto pick = [flags](const auto& members) { return codec::pick(members, level_needs, flags); };
  // A kernel added to the catalogue also needs a line here, or its slot keeps this initial value.
  kernel_slots s{};
  s.sad16 = pick(c.sad16);
  s.sad8 = pick(c.sad8);
  s.hpel = pick(c.hpel);
  s.fdct = pick(c.fdct);
  s.idct = pick(c.idct);
  s.quant_intra = pick(c.quant_intra);
  s.quant_inter = pick(c.quant_inter);
  s.quant_mpeg_intra = pick(c.quant_mpeg_intra);
  s.quant_mpeg_inter = pick(c.quant_mpeg_inter);
  s.activity16 = pick(c.activity16);
  s.yuy2_to_i420 = pick(c.yuy2_to_i420);
  s.uyvy_to_i420 = pick(c.uyvy_to_i420);
  s.hpel_sad = pick(c.hpel_sad);
  s.qpel = pick(c.qpel);
  s.residual = pick(c.residual);
  s.add_clip = pick(c.add_clip);
  s.store_clip = pick(c.store_clip);
  s.load = pick(c.load);
  s.average = pick(c.average);
  s.copy8 = pick(c.copy8);
  s.copy16 = pick(c.copy16);
  s.deblock_h = pick(c.deblock_h);
  s.deblock_v = pick(c.deblock_v);
  s.sse = pick(c.sse);
  s.field_decision = pick(c.field_decision);
  return s;
}

const kernel_slots& kernels_for(uint32_t flags) {
  static codec::selections<kernel_slots> records(kernels_select);
  return records.get(flags);
}

uint32_t cpu_detect() { return codec::m4_cpu::decode(codec::cpu_this_processor()); }

// Splits at white space and commas and ignores case. The result is -1 when no token is known,
// which the caller must tell apart from 0, the answer for "none": "MMX, sse2" gives both bits,
// "none mmx" just the MMX bit, "foo" -1. The 64-bit type keeps -1 outside the 32-bit masks.
int64_t parse_cpu_tokens(const char* text) {
  int64_t mask = 0;
  bool any = false;
  std::string tok;
  for (const char* p = text;; ++p) {
    // The casts matter: isspace and tolower are undefined for negative char values.
    if (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != ',') {
      tok += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      continue;
    }
    // Runs on the terminating zero too, before the loop is left, so the last token counts without
    // a separator after it.
    if (!tok.empty()) {
      if (tok == "none")
        any = true;
      else if (tok == "mmx")
        mask |= cpu_mmx, any = true;
      else if (tok == "mmxext")
        mask |= cpu_mmxext, any = true;
      else if (tok == "sse2")
        mask |= cpu_sse2, any = true;
      tok.clear();
    }
    if (!*p) break;
  }
  return any ? mask : -1;
}

kernel_choice kernels_init(uint32_t limit_mask) {
  uint32_t flags = cpu_detect() & limit_mask;
  char text[128] = {0};
  // At most 127 characters and a terminator are copied; a longer setting is cut, perhaps within a
  // token.
  GetProfileStringA("mpeg4_encoder", "CPUFeatures", "", text, sizeof text);
  if (text[0]) {
    const int64_t m = parse_cpu_tokens(text);
    // A setting without a known token leaves the flags as they are, while 0 clears them all.
    if (m >= 0) flags &= static_cast<uint32_t>(m);
  }
  return {flags, &kernels_for(flags)};
}

}  // namespace m4k
