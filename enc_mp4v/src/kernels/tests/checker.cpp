#include "checker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace m4k::check {

namespace {

using clock_type = std::chrono::steady_clock;

template <typename F>
double time_per_call(F&& f) {
  int n = 64;
  for (;;) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) f();
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (s > 0.02 || n > (1 << 24)) return s / n;
    n *= 4;
  }
}

// A picture area with a border, filled at random or with extremes.
struct area {
  std::vector<uint8_t> buf;
  int stride = 64;
  uint8_t* at() { return buf.data() + 16 * stride + 16; }
  void fill(std::mt19937& rng, int mode) {
    buf.resize(static_cast<size_t>(stride) * 64);
    for (auto& v : buf) v = mode == 0 ? static_cast<uint8_t>(rng()) : mode == 1 ? 255 : (rng() & 1) ? 255 : 0;
  }
};

void fill_block(std::mt19937& rng, int16_t* b, int range, int density) {
  for (int i = 0; i < 64; ++i)
    b[i] = static_cast<int16_t>(
        static_cast<int>(rng() % 100) < density ? static_cast<int>(rng() % (2 * range + 1)) - range : 0);
}

std::string sad_check(sad_fn ref, sad_fn mem, int size, std::mt19937& rng, int trials) {
  area a, b;
  for (int t = 0; t < trials; ++t) {
    a.fill(rng, t % 3);
    b.fill(rng, (t / 3) % 3);
    const int ox = static_cast<int>(rng() % 16) - 8, oy = static_cast<int>(rng() % 16) - 8;
    const uint32_t r = ref(a.at(), a.stride, b.at() + oy * b.stride + ox, b.stride);
    const uint32_t m = mem(a.at(), a.stride, b.at() + oy * b.stride + ox, b.stride);
    if (r != m) {
      std::ostringstream os;
      os << "sad" << size << " trial " << t << ": " << m << " != " << r;
      return os.str();
    }
  }
  return "";
}

std::string hpel_check(hpel_fn ref, hpel_fn mem, std::mt19937& rng, int trials) {
  area a;
  for (int t = 0; t < trials; ++t) {
    a.fill(rng, t % 3);
    const int size = (t & 1) ? 16 : 8, dxy = (t >> 1) & 3, rnd = (t >> 3) & 1;
    alignas(16) uint8_t o1[16 * 16], o2[16 * 16];
    ref(o1, 16, a.at(), a.stride, size, dxy, rnd);
    mem(o2, 16, a.at(), a.stride, size, dxy, rnd);
    for (int y = 0; y < size; ++y)
      if (std::memcmp(o1 + 16 * y, o2 + 16 * y, static_cast<size_t>(size))) {
        std::ostringstream os;
        os << "hpel size " << size << " dxy " << dxy << " rounding " << rnd << " trial " << t << " row " << y;
        return os.str();
      }
  }
  return "";
}

std::string dct_check(dct_fn ref, dct_fn mem, bool inverse, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    alignas(16) int16_t a[64], b[64];
    if (inverse)
      fill_block(rng, a, t % 4 == 0 ? 2048 : 300, t % 2 ? 20 : 90);
    else
      for (auto& v : a) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
    std::memcpy(b, a, sizeof a);
    ref(a);
    mem(b);
    if (std::memcmp(a, b, sizeof a)) {
      std::ostringstream os;
      os << (inverse ? "idct" : "fdct") << " trial " << t;
      return os.str();
    }
  }
  return "";
}

std::string quant_check(quant_h263_fn ref, quant_h263_fn mem, bool inter, std::mt19937& rng, int trials) {
  for (int t = 0; t < trials; ++t) {
    const int qp = 2 + static_cast<int>(rng() % 30);
    alignas(16) int16_t c1[64], c2[64], l1[64], l2[64];
    fill_block(rng, c1, t % 5 == 0 ? 2047 : 400, 60);
    if (t % 7 == 0) c1[static_cast<size_t>(rng() % 64)] = static_cast<int16_t>((rng() & 1) ? 2047 : -2048);
    if (!inter) c1[0] = 0;
    std::memcpy(c2, c1, sizeof c1);
    std::fill(l1, l1 + 64, int16_t(7));
    std::fill(l2, l2 + 64, int16_t(7));
    int32_t d1 = 0, d2 = 0;
    const int step = 2 * qp, add = (qp & 1) ? qp : qp - 1;
    const int r1 = ref(l1, c1, qp_reciprocal[qp], step, add, qp >> 1, &d1);
    const int r2 = mem(l2, c2, qp_reciprocal[qp], step, add, qp >> 1, &d2);
    if (r1 != r2 || d1 != d2 || std::memcmp(c1, c2, sizeof c1) || std::memcmp(l1, l2, sizeof l1)) {
      std::ostringstream os;
      os << (inter ? "quant_inter" : "quant_intra") << " qp " << qp << " trial " << t << " result " << r2
         << "/" << r1 << " distortion " << d2 << "/" << d1;
      return os.str();
    }
  }
  return "";
}

std::string activity_check(activity_fn ref, activity_fn mem, std::mt19937& rng, int trials) {
  area a;
  for (int t = 0; t < trials; ++t) {
    a.fill(rng, t % 3);
    if (ref(a.at(), a.stride) != mem(a.at(), a.stride)) return "activity trial " + std::to_string(t);
  }
  return "";
}

// The reference of a member: the portable member, except the SSE2 inverse transform, whose
// rounding set differs from every other member and has its own portable rendering.
dct_fn idct_reference(const kernel_level_table& t) {
  return t.required & cpu_sse2 ? idct_ap922_b : idct_ap922_a;
}

}  // namespace

uint32_t run_seed() {
  const char* s = std::getenv("MP4VKERNELS_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 0x4d345653u;
}

std::vector<check_case> table_cases(const kernel_level_table& t) {
  std::vector<check_case> out;
  const kernel_slots& p = portable_table().slots;
  const kernel_slots& m = t.slots;
  const std::string level = t.name;
  if (m.sad16)
    out.push_back({"sad16", level,
                   [=](std::mt19937& r, int n) { return sad_check(p.sad16, m.sad16, 16, r, n); },
                   [=] {
                     area a, b;
                     std::mt19937 r(1);
                     a.fill(r, 0);
                     b.fill(r, 0);
                     return std::make_pair(time_per_call([&] { (void)p.sad16(a.at(), 64, b.at(), 64); }),
                                           time_per_call([&] { (void)m.sad16(a.at(), 64, b.at(), 64); }));
                   }});
  if (m.sad8)
    out.push_back({"sad8", level, [=](std::mt19937& r, int n) { return sad_check(p.sad8, m.sad8, 8, r, n); },
                   [=] {
                     area a, b;
                     std::mt19937 r(1);
                     a.fill(r, 0);
                     b.fill(r, 0);
                     return std::make_pair(time_per_call([&] { (void)p.sad8(a.at(), 64, b.at(), 64); }),
                                           time_per_call([&] { (void)m.sad8(a.at(), 64, b.at(), 64); }));
                   }});
  if (m.hpel)
    out.push_back({"hpel", level, [=](std::mt19937& r, int n) { return hpel_check(p.hpel, m.hpel, r, n); },
                   [=] {
                     area a;
                     std::mt19937 r(1);
                     a.fill(r, 0);
                     alignas(16) uint8_t o[256];
                     return std::make_pair(time_per_call([&] { p.hpel(o, 16, a.at(), 64, 16, 3, 0); }),
                                           time_per_call([&] { m.hpel(o, 16, a.at(), 64, 16, 3, 0); }));
                   }});
  if (m.fdct)
    out.push_back(
        {"fdct", level, [=](std::mt19937& r, int n) { return dct_check(p.fdct, m.fdct, false, r, n); },
         [=] {
           alignas(16) int16_t b[64] = {};
           return std::make_pair(time_per_call([&] { p.fdct(b); }), time_per_call([&] { m.fdct(b); }));
         }});
  if (m.idct) {
    const dct_fn ref = idct_reference(t);
    if (ref != m.idct)
      out.push_back({"idct", level,
                     [=](std::mt19937& r, int n) { return dct_check(ref, m.idct, true, r, n); },
                     [=] {
                       alignas(16) int16_t b[64] = {};
                       std::mt19937 r(1);
                       fill_block(r, b, 300, 30);
                       alignas(16) int16_t w[64];
                       return std::make_pair(time_per_call([&] {
                                               std::memcpy(w, b, sizeof b);
                                               ref(w);
                                             }),
                                             time_per_call([&] {
                                               std::memcpy(w, b, sizeof b);
                                               m.idct(w);
                                             }));
                     }});
  }
  auto quant_case = [&](const char* fam, quant_h263_fn pr, quant_h263_fn mr, bool inter) {
    out.push_back({fam, level, [=](std::mt19937& r, int n) { return quant_check(pr, mr, inter, r, n); },
                   [=] {
                     alignas(16) int16_t c[64], l[64], w[64];
                     std::mt19937 r(1);
                     fill_block(r, c, 400, 60);
                     int32_t d;
                     return std::make_pair(time_per_call([&] {
                                             std::memcpy(w, c, sizeof c);
                                             pr(l, w, qp_reciprocal[8], 16, 7, 4, &d);
                                           }),
                                           time_per_call([&] {
                                             std::memcpy(w, c, sizeof c);
                                             mr(l, w, qp_reciprocal[8], 16, 7, 4, &d);
                                           }));
                   }});
  };
  if (m.quant_intra) quant_case("quant_intra", p.quant_intra, m.quant_intra, false);
  if (m.quant_inter) quant_case("quant_inter", p.quant_inter, m.quant_inter, true);
  if (m.activity16)
    out.push_back({"activity16", level,
                   [=](std::mt19937& r, int n) { return activity_check(p.activity16, m.activity16, r, n); },
                   [=] {
                     area a;
                     std::mt19937 r(1);
                     a.fill(r, 0);
                     return std::make_pair(time_per_call([&] { (void)p.activity16(a.at(), 64); }),
                                           time_per_call([&] { (void)m.activity16(a.at(), 64); }));
                   }});
  return out;
}

std::vector<check_case> all_cases() {
  const uint32_t have = cpu_detect();
  std::vector<check_case> out;
  for (const kernel_level_table* t : {&mmxext_table(), &sse2_table()}) {
    if ((have & t->required) != t->required) continue;
    auto c = table_cases(*t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace m4k::check
