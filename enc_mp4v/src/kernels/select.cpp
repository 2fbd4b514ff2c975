// Processor features and kernel selection.
#include <cpuid.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "m4_kernels.h"
#include "win32/profile.h"

namespace m4k {

kernel_slots slots = portable_table().slots;

uint32_t cpu_detect() {
  unsigned a, b, c, d;
  uint32_t flags = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (d & (1u << 23)) flags |= cpu_mmx;
    if (d & (1u << 25)) flags |= cpu_mmxext;  // SSE implies the MMX extensions
    if (d & (1u << 26)) flags |= cpu_sse2;
  }
  return flags;
}

int64_t parse_cpu_tokens(const char* text) {
  int64_t mask = 0;
  bool any = false;
  std::string tok;
  for (const char* p = text;; ++p) {
    if (*p && !std::isspace(static_cast<unsigned char>(*p)) && *p != ',') {
      tok += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      continue;
    }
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

namespace {
void merge(kernel_slots& s, const kernel_slots& t) {
  if (t.sad16) s.sad16 = t.sad16;
  if (t.sad8) s.sad8 = t.sad8;
  if (t.hpel) s.hpel = t.hpel;
  if (t.fdct) s.fdct = t.fdct;
  if (t.idct) s.idct = t.idct;
  if (t.quant_intra) s.quant_intra = t.quant_intra;
  if (t.quant_inter) s.quant_inter = t.quant_inter;
  if (t.activity16) s.activity16 = t.activity16;
}
}  // namespace

uint32_t kernels_init(uint32_t limit_mask) {
  uint32_t flags = cpu_detect() & limit_mask;
  char text[128] = {0};
  GetProfileStringA("mpeg4_encoder", "CPUFeatures", "", text, sizeof text);
  if (text[0]) {
    const int64_t m = parse_cpu_tokens(text);
    if (m >= 0) flags &= static_cast<uint32_t>(m);
  }
  kernel_slots s = portable_table().slots;
  for (const kernel_level_table* t : {&mmxext_table(), &sse2_table()})
    if ((flags & t->required) == t->required) merge(s, t->slots);
  slots = s;
  return flags;
}

}  // namespace m4k
