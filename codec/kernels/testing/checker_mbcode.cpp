// Checker cases of the input and preview conversion's vector kernels (packed YUV and RGB to
// planar, vector and streaming sets; preview converters) and of the deblocking edge kernels.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "avc_colour/colour.h"
#include "avc_kernels/deblock.h"
#include "checker.h"

namespace avc::check {
namespace {

double seconds_per_call(const std::function<void()>& f) { return checkasm::time_per_call(f); }

// The order follows the member numbers: three outputs for each input format, with the four-byte
// format last. add_packed relies on that order when it derives the bytes per pixel from m.
const char* const packed_names[packed_member_count] = {
    "yuy2_to_i420_frame", "yuy2_to_i420_field", "yuy2_to_i422",
    "uyvy_to_i420_frame", "uyvy_to_i420_field", "uyvy_to_i422",
    "vuya_to_i420_frame", "vuya_to_i420_field", "vuya_to_i422"};

// Runs a member of a set on a picture; planes with guard bytes after the covered area.
std::vector<uint8_t> run_packed(const packed_kernels& k, int m, const std::vector<uint8_t>& src, int pitch,
                                int w, int h, int stride) {
  // Room for a luma plane and two chroma planes of full height, which suits both 4:2:0 and 4:2:2,
  // plus 64 bytes. The fill value marks what a member leaves alone.
  std::vector<uint8_t> planes(size_t(stride) * h * 2 + 64, 0xA5);
  uint8_t* const pl[3] = {planes.data(), planes.data() + size_t(stride) * h,
                          planes.data() + size_t(stride) * h + size_t(stride / 2) * h};
  // A member is present either as plain or as stream; a null plain entry means that the streaming
  // form, which needs scratch memory, has to be called.
  if (k.plain[m]) {
    k.plain[m](src.data(), pitch, stride, pl, w, h);
  } else {
    std::vector<uint8_t> scratch(packed_scratch_size(m, w) + 16);
    // Rounds the address up to a multiple of 16: one that ends in 4 moves by 12, one that ends in
    // 0 stays. The 16 bytes added to the allocation cover the largest move of 15.
    uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
    k.stream[m](src.data(), pitch, stride, pl, w, h, aligned);
  }
  // The whole buffer goes back, with padding and tail, so a stray write differs from the other
  // set's result just as a wrong sample does.
  return planes;
}

void add_packed(std::vector<check_case>& out) {
  // The sets of the colour tables' levels above the portable one: a new set is one line here.
  const std::pair<const char*, const packed_kernels*> sets[] = {{"vector", &packed_kernels_sse2()},
                                                                {"streaming", &packed_kernels_sse2_nt()}};
  // Unlike the families built from the kernel tables, these sets get a case for each member
  // without a look at whether it is the portable one.
  for (const auto& [level, set] : sets)
    for (int m = 0; m < packed_member_count; ++m) {
      check_case c;
      c.family = "packed_to_planar_kernels";
      c.slot = packed_names[m];
      c.level = level;
      c.check = [set, m](std::mt19937& rng, int trials) -> std::string {
        // Members from pk_vuya_i420_frame on read four bytes a pixel, those before it two.
        const int bpp = m >= pk_vuya_i420_frame ? 4 : 2;
        for (int i = 0; i < trials; ++i) {
          // Small sizes with odd widths and heights reach the tails and the incomplete chroma
          // pairs. The pitch is up to 4 bytes more than a row, so rows start at odd addresses as
          // well.
          const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9), pitch = w * bpp + int(rng() % 5);
          std::vector<uint8_t> src(size_t(pitch) * h);
          // In every third trial the bytes are 0 or 255 and nothing between, to drive sums and
          // clipping to their ends.
          for (auto& b : src) b = uint8_t(i % 3 == 1 ? ((rng() & 1) ? 255 : 0) : rng());
          // The stride exceeds the width by at least 1 so that stride / 2 holds the chroma of an
          // odd width: for w = 5 the smallest stride is 6 and a chroma row has 3 samples.
          const int stride = w + 1 + int(rng() % 8);
          // Each run starts from freshly filled planes, so bytes that neither member touches are
          // equal.
          const auto ref = run_packed(packed_kernels_portable(), m, src, pitch, w, h, stride);
          const auto got = run_packed(*set, m, src, pitch, w, h, stride);
          if (ref != got) {
            std::ostringstream s;
            s << "trial " << i << " [w=" << w << " h=" << h << " pitch=" << pitch << " stride=" << stride
              << "] planes differ";
            return s.str();
          }
        }
        return {};
      };
      // Both times take in run_packed's allocation and filling of the planes, so they are of use
      // relative to each other and not as the cost of a kernel alone.
      c.bench = [set, m]() {
        const int w = 1920, h = 16, pitch = w * (m >= pk_vuya_i420_frame ? 4 : 2);
        std::vector<uint8_t> src(size_t(pitch) * h, 77);
        const double tp =
            seconds_per_call([&] { run_packed(packed_kernels_portable(), m, src, pitch, w, h, w); });
        const double tv = seconds_per_call([&] { run_packed(*set, m, src, pitch, w, h, w); });
        return std::make_pair(tp, tv);
      };
      out.push_back(std::move(c));
    }
}

// Grouped by input format as packed_names is; the first six members read four bytes a pixel and
// the last six three, which add_rgb's test of m depends on.
const char* const rgb_names[rgb_member_count] = {"bgr4_to_i420_frame", "bgr4_to_i420_field", "bgr4_to_i422",
                                                 "r32c_to_i420_frame", "r32c_to_i420_field", "r32c_to_i422",
                                                 "bgr3_to_i420_frame", "bgr3_to_i420_field", "bgr3_to_i422",
                                                 "r24c_to_i420_frame", "r24c_to_i420_field", "r24c_to_i422"};

// Runs an RGB member on a picture given by its top row and signed pitch; guarded planes.
std::vector<uint8_t> run_rgb(const rgb_kernels& k, int m, const uint8_t* top, int pitch, int w, int h,
                             int stride) {
  // The planes are laid out as in run_packed, so the same rule for the stride of odd widths holds.
  std::vector<uint8_t> planes(size_t(stride) * h * 2 + 64, 0xA5);
  uint8_t* const pl[3] = {planes.data(), planes.data() + size_t(stride) * h,
                          planes.data() + size_t(stride) * h + size_t(stride / 2) * h};
  // A negative pitch goes to the member as it is; top then has to be the last row in memory.
  if (k.plain[m]) {
    k.plain[m](top, pitch, stride, pl, w, h);
  } else {
    std::vector<uint8_t> scratch(rgb_scratch_size(m, w) + 16);
    uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
    k.stream[m](top, pitch, stride, pl, w, h, aligned);
  }
  return planes;
}

void add_rgb(std::vector<check_case>& out) {
  const std::pair<const char*, const rgb_kernels*> sets[] = {{"vector", &rgb_kernels_sse2()},
                                                             {"streaming", &rgb_kernels_sse2_nt()}};
  for (const auto& [level, set] : sets)
    for (int m = 0; m < rgb_member_count; ++m) {
      check_case c;
      c.family = "rgb_to_planar_kernels";
      c.slot = rgb_names[m];
      c.level = level;
      c.check = [set, m](std::mt19937& rng, int trials) -> std::string {
        // rk_bgr3_i420_frame is the first of the three-byte members.
        const int bpp = m < rk_bgr3_i420_frame ? 4 : 3;
        for (int i = 0; i < trials; ++i) {
          const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9), pitch = w * bpp + int(rng() % 5);
          std::vector<uint8_t> src(size_t(pitch) * h);
          for (auto& b : src) b = uint8_t(i % 3 == 1 ? ((rng() & 1) ? 255 : 0) : rng());
          const int stride = w + 1 + int(rng() % 8);
          // Odd trials walk the picture bottom-up.
          const bool up = i & 1;
          // With h = 3 and a pitch of 20, the bottom-up walk starts at byte 40 and goes on to 20
          // and 0, so it reads the same memory as the top-down one in reverse row order.
          const uint8_t* top = up ? src.data() + size_t(pitch) * (h - 1) : src.data();
          const auto ref = run_rgb(rgb_kernels_portable(), m, top, up ? -pitch : pitch, w, h, stride);
          const auto got = run_rgb(*set, m, top, up ? -pitch : pitch, w, h, stride);
          if (ref != got) {
            std::ostringstream s;
            s << "trial " << i << " [w=" << w << " h=" << h << " pitch=" << (up ? -pitch : pitch)
              << " stride=" << stride << "] planes differ";
            return s.str();
          }
        }
        return {};
      };
      // The timing covers the top-down direction alone, on a flat picture.
      c.bench = [set, m]() {
        const int w = 1920, h = 16, pitch = w * (m < rk_bgr3_i420_frame ? 4 : 3);
        std::vector<uint8_t> src(size_t(pitch) * h, 77);
        const double tp =
            seconds_per_call([&] { run_rgb(rgb_kernels_portable(), m, src.data(), pitch, w, h, w); });
        const double tv = seconds_per_call([&] { run_rgb(*set, m, src.data(), pitch, w, h, w); });
        return std::make_pair(tp, tv);
      };
      out.push_back(std::move(c));
    }
}

// There is one vector set here, compared with the portable converters directly. The planes are the
// input this time and the packed picture is the output.
void add_preview(std::vector<check_case>& out) {
  static const char* const names[preview_member_count] = {
      "preview_i420_to_bgra", "preview_i422_to_bgra", "preview_i420_to_bgr24", "preview_i422_to_bgr24",
      "preview_i420_to_yuy2", "preview_i422_to_yuy2", "preview_i420_to_uyvy",  "preview_i422_to_uyvy"};
  for (int m = 0; m < preview_member_count; ++m) {
    check_case c;
    c.family = "preview_converters";
    c.slot = names[m];
    c.level = "vector";
    c.check = [m](std::mt19937& rng, int trials) -> std::string {
      // The members are ordered by output size: four bytes a pixel, then three, then two. A new
      // converter has to be placed in its group or this choice goes wrong.
      const int bpp = m < pv_i420_to_bgr24 ? 4 : m < pv_i420_to_yuy2 ? 3 : 2;
      for (int i = 0; i < trials; ++i) {
        const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 9), sy = w + int(rng() % 8),
                  pitch = w * bpp + 3;
        // Chroma planes of full height serve the 4:2:0 and 4:2:2 members alike; a 4:2:0 member
        // needs just the upper part of them.
        std::vector<uint8_t> src(size_t(sy) * h * 2 + 16);
        for (auto& b : src) b = uint8_t(i % 3 == 1 ? ((rng() & 1) ? 255 : 0) : rng());
        const uint8_t* const pl[3] = {src.data(), src.data() + size_t(sy) * h,
                                      src.data() + size_t(sy) * h + size_t(sy / 2) * h};
        const bool up = i & 1;
        // Both pictures start with the same fill. The pitch has three bytes more than a row's
        // pixels, so a write past the end of a row changes padding and shows up in the comparison.
        std::vector<uint8_t> a(size_t(pitch) * h, 0xA5), b = a;
        // An offset and not a pointer, since it is applied to both pictures. Bottom-up trials
        // start at the last row in memory.
        const size_t top = up ? size_t(pitch) * (h - 1) : 0;
        preview_converters_portable().fn[m](a.data() + top, up ? -pitch : pitch, sy, pl, w, h);
        preview_converters_sse2().fn[m](b.data() + top, up ? -pitch : pitch, sy, pl, w, h);
        if (a != b) {
          std::ostringstream s;
          s << "trial " << i << " [w=" << w << " h=" << h << " sy=" << sy
            << " pitch=" << (up ? -pitch : pitch) << "] pictures differ";
          return s.str();
        }
      }
      return {};
    };
    c.bench = [m]() {
      const int w = 1920, h = 16, bpp = m < pv_i420_to_bgr24 ? 4 : m < pv_i420_to_yuy2 ? 3 : 2;
      // The buffers are made outside the timed calls, so the times are those of the converters
      // themselves.
      std::vector<uint8_t> src(size_t(w) * h * 2, 90), dst(size_t(w) * bpp * h);
      const uint8_t* const pl[3] = {src.data(), src.data() + size_t(w) * h,
                                    src.data() + size_t(w) * h * 3 / 2};
      const double tp =
          seconds_per_call([&] { preview_converters_portable().fn[m](dst.data(), w * bpp, w, pl, w, h); });
      const double tv =
          seconds_per_call([&] { preview_converters_sse2().fn[m](dst.data(), w * bpp, w, pl, w, h); });
      return std::make_pair(tp, tv);
    };
    out.push_back(std::move(c));
  }
}

// Tests four filters in two directions, so each level with a table adds eight cases. A member that
// equals the portable one is not left out here.
void add_deblock(std::vector<check_case>& out) {
  static const char* const names[4] = {"luma_normal", "luma_strong", "chroma_normal", "chroma_strong"};
  const kernel_catalogue& cat = kernel_tables();
  const deblock_edge_kernels* ref = cat.deblock[0];
  for (int lv = 1; lv < kernel_levels; ++lv) {
    const deblock_edge_kernels* member = cat.deblock[lv];
    if (!member) continue;
    for (int kind = 0; kind < 4; ++kind)
      for (int vertical = 0; vertical < 2; ++vertical) {
        check_case c;
        c.family = "deblock_edge_kernels";
        c.slot = std::string(names[kind]) + (vertical ? "_v" : "_h");
        c.level = kernel_level_name(kernel_level(lv));
        // Brings the four filters to one signature, so check and bench need not know which they
        // run. kind and vertical are copied, as the cases outlive the loops.
        auto run = [kind, vertical](const deblock_edge_kernels& k, uint8_t* p, int stride, int alpha,
                                    int beta, const int8_t* tc0) {
          // step leads from sample to sample across the edge and line to the next position along
          // it. A vertical edge is crossed within a row, so its step is 1; for a horizontal edge
          // the two change places.
          const int step = vertical ? 1 : stride, line = vertical ? stride : 1;
          switch (kind) {
            case 0:
              k.luma_normal(p, step, line, alpha, beta, tc0);
              break;
            case 1:
              // The strong filters have no tc0 limit; the argument is dropped.
              k.luma_strong(p, step, line, alpha, beta);
              break;
            case 2:
              k.chroma_normal(p, step, line, alpha, beta, tc0);
              break;
            default:
              k.chroma_strong(p, step, line, alpha, beta);
          }
        };
        c.check = [run, ref, member](std::mt19937& rng, int trials) -> std::string {
          const int stride = 32;
          for (int i = 0; i < trials; ++i) {
            std::vector<uint8_t> a(size_t(stride) * 32);
            // The filters change samples only where differences stay under alpha and beta, so two
            // trials in three use a spread of at most 12, where filtering is likely. The rest go
            // up to 255 and mostly test that edges are left alone.
            const int base = int(rng() % 256), spread = 1 + int(rng() % (i % 3 == 0 ? 255 : 12));
            // With base 2 and spread 12 the values run from -4 to 7 before the clamp and from 0 to
            // 7 after it.
            for (auto& v : a) v = uint8_t(std::clamp(base + int(rng() % spread) - spread / 2, 0, 255));
            std::vector<uint8_t> b = a;
            // H.264 has 52 index values, 0 to 51, for these tables. Alpha and tc0 share the first
            // index, and beta has its own.
            const int ia = int(rng() % 52), ib = int(rng() % 52);
            int8_t tc0[4];
            // The four entries are drawn separately, so one edge can mix different limits with the
            // occasional -1.
            for (auto& t : tc0) t = int8_t(rng() % 5 == 0 ? -1 : deblock_tc0_table[ia][rng() % 3]);
            // The edge starts at row 8, column 8 of a 32x32 area, which leaves 8 samples before it
            // in both directions. The whole area is compared, so writes to either side or past the
            // end of the edge are found.
            run(*ref, a.data() + 8 * stride + 8, stride, deblock_alpha_table[ia], deblock_beta_table[ib],
                tc0);
            run(*member, b.data() + 8 * stride + 8, stride, deblock_alpha_table[ia], deblock_beta_table[ib],
                tc0);
            if (a != b) {
              std::ostringstream s;
              s << "trial " << i << " [indexA=" << ia << " indexB=" << ib << "] samples differ";
              return s.str();
            }
          }
          return {};
        };
        c.bench = [run, ref, member]() {
          std::vector<uint8_t> a(32 * 32, 100);
          // Puts a step of 3 at column 8 and one of 2 at row 8, with flat samples on both sides.
          // These are below the alpha of 40 and beta of 8 used for timing, so the filters do their
          // work instead of skipping the edge.
          for (size_t i = 0; i < a.size(); ++i)
            a[i] = uint8_t(100 + (i % 32 >= 8 ? 3 : 0) + (i / 32 >= 8 ? 2 : 0));
          const int8_t tc0[4] = {2, 2, 2, 2};
          const double tp = seconds_per_call([&] { run(*ref, a.data() + 8 * 32 + 8, 32, 40, 8, tc0); });
          const double tv = seconds_per_call([&] { run(*member, a.data() + 8 * 32 + 8, 32, 40, 8, tc0); });
          return std::make_pair(tp, tv);
        };
        out.push_back(std::move(c));
      }
  }
}

}  // namespace

// The groups append to the same list, so this order is the order of the cases in out.
void add_mbcode_cases(std::vector<check_case>& out) {
  add_packed(out);
  add_rgb(out);
  add_preview(out);
  add_deblock(out);
}

}  // namespace avc::check
