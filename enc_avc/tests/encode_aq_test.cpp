// Adaptive quantisation and film-grain analysis: the masking model on small pictures, and the
// macroblock QPs that libavcodec reads back from streams coded with it through the exported
// functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "aq.h"
#include "encode_support.h"
#include "suite_test/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

namespace {

using namespace avc;
using namespace enc_test;

// A luma picture as the picture encoder hands it to the analysis (sizes multiples of 16).
struct picture {
  int w, h;
  std::vector<uint8_t> luma;
  avc_frame_slot slot;
  avc_picture_entry entry;
  // The slot points into luma and the entry points at the slot, both inside this object. A copied
  // or moved picture would still hold pointers into the old one, and resizing luma would leave
  // origin[0] dangling. Samples start at zero, and the stride equals the width, so rows have no
  // padding.
  picture(int w_, int h_, int type = 0) : w(w_), h(h_), luma(size_t(w_) * h_) {
    slot.planes.origin[0] = luma.data();
    slot.planes.stride[0] = w;
    slot.planes.width[0] = w;
    slot.planes.height[0] = h;
    entry.slot = &slot;
    entry.type = type;
  }
  // No bounds check; callers keep x below w and y below h.
  uint8_t& at(int x, int y) { return luma[size_t(y) * w + x]; }
  // Fills macroblock (mx, my) by f(x, y) within it.
  template <class F>
  void fill_mb(int mx, int my, F f) {
    // f runs once per sample in raster order, so a callback that draws random numbers gives the
    // same block for the same seed.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) at(mx * 16 + x, my * 16 + y) = uint8_t(f(x, y));
  }
  int mbs() const { return (w / 16) * (h / 16); }
};

// Owns one analysis context together with the settings and the view it is created from. These are
// members, so their addresses stay valid until the destructor releases the context. Don't copy a
// model: both copies would call aq_destroy on the same context.
struct model {
  avc_engine_settings s{};
  avc_config_view view{};
  avc_aq_context aq;
  explicit model(int mbs, int quant_min = 0, int quant_max = 51) {
    s.QuantMin = quant_min;
    s.QuantMax = quant_max;
    view.settings = &s;
    aq_create(&aq, &view, mbs, &kernels_init(0));
  }
  ~model() { aq_destroy(&aq); }
  // measures holds three values per macroblock side by side: activity, contrast, complexity.
  // Macroblock 2 therefore starts at index 6.
  int32_t activity(int a) const { return aq.measures[size_t(a) * 3]; }
  int32_t contrast(int a) const { return aq.measures[size_t(a) * 3 + 1]; }
  int32_t complexity(int a) const { return aq.measures[size_t(a) * 3 + 2]; }
};

// Random samples would give the macroblocks differing activity, so a uniform QP of 33 shows that
// zero strengths bypass the analysis; analysed staying 0 confirms it.
TEST(avc_aq, strengths_zero_leave_the_picture_qp_everywhere) {
  picture p(64, 32);
  std::mt19937 rng(3);
  for (auto& v : p.luma) v = uint8_t(rng());
  model m(p.mbs());
  const int32_t off[3] = {0, 0, 0};
  aq_picture(&m.aq, &p.entry, 33, off);
  EXPECT_EQ(m.aq.analysed, 0);
  for (int a = 0; a < p.mbs(); ++a) EXPECT_EQ(m.aq.qp[size_t(a)], 33) << a;
}

TEST(avc_aq, contrast_complexity_and_brightness_of_worked_blocks) {
  // One macroblock per row of the table; contrast = (max - min) x 3/2, halved below 6 and then
  // again below 12; complexity from the transform activity of the quarters (255 and above
  // saturate); brightness (5 mean - 110) / 4 as the activity of brightness alone at strength 100.
  struct row {
    int lo, hi;  // the samples alternate between them (a checkerboard)
    // Traced: 0/3 gives 4, halved to 2 and again to 1; 0/5 gives 7, which is not below 6 and is
    // halved once to 3; 0/7 gives 10, then 5; 0/20 gives 30 unchanged; 0/200 gives 300, limited to
    // 255.
    int contrast;
  } rows[] = {{0, 3, 1}, {0, 5, 3}, {0, 7, 5}, {0, 20, 30}, {0, 200, 255}, {9, 9, 0}};
  // Six macroblocks in one row, so the macroblock address equals the index into rows.
  picture p(16 * 6, 16);
  for (int i = 0; i < 6; ++i)
    p.fill_mb(i, 0, [&](int x, int y) { return ((x + y) & 1) ? rows[i].hi : rows[i].lo; });
  model m(p.mbs());
  // Strengths are ordered brightness, contrast, complexity, the same order that aq_settings
  // writes.
  const int32_t contrast_only[3] = {0, 100, 0};
  aq_picture(&m.aq, &p.entry, 30, contrast_only);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.contrast(i), rows[i].contrast) << i;
  const int32_t complexity_only[3] = {0, 0, 100};
  aq_picture(&m.aq, &p.entry, 30, complexity_only);
  EXPECT_EQ(m.complexity(4), 255);  // a 0/200 checkerboard: far beyond 255 before the shift
  EXPECT_EQ(m.complexity(5), 0);    // flat
  // A negative strength leaves the stored complexity as it was and inverts only the activity
  // derived from it, so flat blocks get the highest activity instead of the lowest.
  const int32_t complexity_inverted[3] = {0, 0, -100};
  aq_picture(&m.aq, &p.entry, 30, complexity_inverted);
  EXPECT_EQ(m.complexity(4), 255);
  EXPECT_EQ(m.complexity(5), 0);
  EXPECT_EQ(m.activity(5), 3264);  // 512 / (0 + 1) limited to 255, / 80 x 1024
  // Brightness alone at +/-100: K = 1, activity = (int)(v' / 80 x 1024).
  picture q(16 * 3, 16);
  // One mean in the working range and one beyond each limit, so both ends of the clamp to 0..255
  // are exercised.
  const int means[3] = {100, 10, 255};
  for (int i = 0; i < 3; ++i) q.fill_mb(i, 0, [&](int, int) { return means[i]; });
  model b(q.mbs());
  const int32_t brightness[3] = {100, 0, 0};
  aq_picture(&b.aq, &q.entry, 30, brightness);
  // 97 x 1024 / 80 is 1241.6, cut to 1241.
  EXPECT_EQ(b.activity(0), 1241);  // b = (500 - 110) / 4 = 97
  EXPECT_EQ(b.activity(1), 0);     // -15 limited to 0
  EXPECT_EQ(b.activity(2), 3264);  // 291 limited to 255
  const int32_t inverted[3] = {-100, 0, 0};
  aq_picture(&b.aq, &q.entry, 30, inverted);
  // The divisor is the brightness score plus one, 97 + 1; the result 5 then scales to 5 x 1024 /
  // 80 = 64.
  EXPECT_EQ(b.activity(0), 64);  // 512 / 98 = 5
  // Normaliser: P = 512; Q = P x (int)(80 x score sum / count) / 16.
  picture g(32, 32);
  // All four macroblocks are equal, so the mean score is that of a single one and the normaliser
  // can be worked out by hand.
  std::fill(g.luma.begin(), g.luma.end(), 100);
  model n(g.mbs());
  aq_picture(&n.aq, &g.entry, 30, brightness);
  EXPECT_EQ(n.aq.normaliser, 1536);  // Q = 512 x 97 / 16 = 3104, limited to 3 P
  // (5 x 24 - 110) / 4 is 2 after truncation, which puts Q under the lower limit P, where the
  // first fill went over the upper limit 3 P.
  std::fill(g.luma.begin(), g.luma.end(), 24);
  aq_picture(&n.aq, &g.entry, 30, brightness);
  EXPECT_EQ(n.aq.normaliser, 512);  // b = 2: Q = 64 < P
}

// Runs the two steps in the order they need: aq_picture measures the picture, then aq_assign_qps
// turns the measures into QPs, taking the normaliser from the context the first call filled.
TEST(avc_aq, flat_grey_with_brightness_gives_one_qp_and_dark_areas_finer_ones) {
  picture p(80, 48);
  std::fill(p.luma.begin(), p.luma.end(), 128);
  model m(p.mbs());
  const int32_t brightness[3] = {100, 0, 0};
  // Only aq_assign_qps sees the changing type; the picture entry keeps type 0 throughout.
  for (int type = 0; type < 4; ++type) {
    aq_picture(&m.aq, &p.entry, 30, brightness);
    const int avg = aq_assign_qps(type, &m.aq, p.mbs(), 30, m.aq.normaliser, m.aq.max_strength);
    for (int a = 0; a < p.mbs(); ++a) EXPECT_EQ(m.aq.qp[size_t(a)], avg) << "type " << type << " mb " << a;
  }
  // Left half dark, right half bright: the dark macroblocks are quantised more finely.
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) p.at(x, y) = x < 48 ? 30 : 220;
  aq_picture(&m.aq, &p.entry, 30, brightness);
  aq_assign_qps(1, &m.aq, p.mbs(), 30, m.aq.normaliser, m.aq.max_strength);
  // The first row has five macroblocks: 0 to 2 are dark and 3 and 4 bright, because the edge at x
  // = 48 falls on a macroblock boundary. Brightness scores are (150 - 110) / 4 = 10 against (1100
  // - 110) / 4 = 247, and the lower activity gets the lower QP.
  EXPECT_LT(m.aq.qp[0], m.aq.qp[4]);
  EXPECT_EQ(m.aq.qp[0], m.aq.qp[2]);
}

TEST(avc_aq, qps_stay_within_the_type_floor_and_the_quantiser_limits) {
  picture p(160, 96);
  std::mt19937 rng(11);
  for (int my = 0; my < 6; ++my)
    for (int mx = 0; mx < 10; ++mx) {
      // Three kinds of block: a faint ramp from 16 to 23, white noise, and a full-range
      // checkerboard of 2x2 cells. Noise draws from the same generator as the kinds, so changing
      // the fill order changes the whole picture.
      const int kind = int(rng() % 3);
      p.fill_mb(mx, my, [&](int x, int y) {
        return kind == 0 ? 16 + (x + y) / 4 : kind == 1 ? int(rng() % 256) : ((x / 2 + y / 2) & 1) * 255;
      });
    }
  const int32_t all[3] = {80, 60, 100};
  const struct {
    // The floor is the larger of the type's own minimum (7, 8, 11 and 9 for types 0 to 3) and
    // quant_min, as the row with 24 shows. The row with QP 45 and quant_max 40 starts above its
    // ceiling, so the limit must pull it down.
    int type, qp, quant_min, quant_max, floor, ceiling;
  } rows[] = {
      {0, 10, 0, 51, 7, 51},   {1, 10, 0, 51, 8, 51}, {2, 12, 0, 51, 11, 51}, {3, 12, 0, 51, 9, 51},
      {1, 30, 24, 51, 24, 51}, {1, 45, 0, 40, 8, 40}, {2, 51, 0, 51, 11, 51},
  };
  for (const auto& r : rows) {
    model m(p.mbs(), r.quant_min, r.quant_max);
    aq_picture(&m.aq, &p.entry, r.qp, all);
    const int avg = aq_assign_qps(r.type, &m.aq, p.mbs(), r.qp, m.aq.normaliser, m.aq.max_strength);
    // Both start values lie outside the QP range 0..51, so the first macroblock replaces them.
    int lo = 99, hi = -1;
    for (int a = 0; a < p.mbs(); ++a) {
      lo = std::min<int>(lo, m.aq.qp[size_t(a)]);
      hi = std::max<int>(hi, m.aq.qp[size_t(a)]);
    }
    EXPECT_GE(lo, r.floor) << "type " << r.type << " qp " << r.qp;
    EXPECT_LE(hi, r.ceiling) << "type " << r.type << " qp " << r.qp;
    // An average outside the extremes would mean that it was taken from QPs other than the ones
    // stored, for example before limiting.
    EXPECT_GE(avg, lo);
    EXPECT_LE(avg, hi);
    // The other rows sit close to a floor or ceiling, where limiting can flatten the QPs to one
    // value, so a spread is demanded only here.
    if (r.qp == 30) {
      EXPECT_LT(lo, hi) << "mixed content spreads the QPs";
    }
  }
}

TEST(avc_aq, grain_level_of_flat_noisy_and_disabled_pictures) {
  picture flat(64, 48);
  std::fill(flat.luma.begin(), flat.luma.end(), 77);
  grain_level_8bit(&flat.entry, 1);
  // An enabled analysis gives 1 even for a flat picture, which keeps 0 as the result of a disabled
  // one.
  EXPECT_EQ(flat.entry.grain, 1);  // (0 x 400 + 1) / (0 + 1)
  grain_level_8bit(&flat.entry, 0);
  EXPECT_EQ(flat.entry.grain, 0);
  // White noise spreads its energy evenly (a ratio near 400, limited to 100); a 1080-line picture's
  // energy sums pass 32 bits.
  picture noise(1920, 1088);
  std::mt19937 rng(5);
  for (auto& v : noise.luma) v = uint8_t(rng());
  // Preset to a value outside the expected results, so that the 100 below has to come from the
  // call.
  noise.entry.grain = -1;
  grain_level_8bit(&noise.entry, 1);
  EXPECT_EQ(noise.entry.grain, 100);
  // A smooth ramp has little high-band energy.
  picture ramp(64, 64);
  // The largest sample is 2 x 63 + 63 = 189, so the ramp never wraps at 256; a wrap would add
  // sharp edges and with them high-band energy.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ramp.at(x, y) = uint8_t(2 * x + y);
  grain_level_8bit(&ramp.entry, 1);
  EXPECT_LT(ramp.entry.grain, 10);
}

// ---- through the exported functions ----

// Per picture in output order, the QP of every macroblock as libavcodec decoded it.
std::vector<std::vector<int>> decoded_qps(const std::vector<uint8_t>& stream, std::string* err) {
  std::vector<std::vector<int>> out;
  // The export flag makes the decoder attach its block parameters to each frame as side data;
  // without it the lookup in the callback finds nothing.
  decode_each(
      stream, 0, AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS,
      [&](const AVFrame* fr) {
        const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
        std::vector<int> qps;
        if (sd) {
          // A block stores only its difference from the picture's base QP, so the two are added.
          // The accessor takes a non-const pointer, hence the const_cast; nothing is written
          // through it.
          const auto* par = reinterpret_cast<const AVVideoEncParams*>(sd->data);
          for (unsigned i = 0; i < par->nb_blocks; ++i)
            qps.push_back(par->qp +
                          av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), i)->delta_qp);
        } else if (err->empty()) {
          *err = "no encoding parameters exported";
        }
        // Pushed even when the side data is missing, so the index in out remains the output
        // picture number; the error text tells the caller about the gap.
        out.push_back(std::move(qps));
      },
      err);
  return out;
}

// What the masking plans for the luma of an I420 frame (sizes multiples of 16).
std::vector<int> planned_qps(const std::vector<uint8_t>& frame, int w, int h, int type, int qp,
                             const int32_t strengths[3]) {
  // Runs the same analysis as the encoder should, outside it, to give the expected QPs. The model
  // uses the limits 0..51, so the plan matches a stream only where its own quantiser limits don't
  // cut in.
  picture p(w, h, type);
  // Only the first w x h bytes are taken, which in I420 are the luma plane; the chroma behind them
  // is not needed.
  std::copy(frame.begin(), frame.begin() + ptrdiff_t(w) * h, p.luma.begin());
  model m(p.mbs());
  aq_picture(&m.aq, &p.entry, qp, strengths);
  aq_assign_qps(type, &m.aq, p.mbs(), qp, m.aq.normaliser, m.aq.max_strength);
  return std::vector<int>(m.aq.qp.begin(), m.aq.qp.end());
}

h264_settings aq_settings(int w, int h, int a, int b, int c) {
  h264_settings s = base_settings(w, h);
  s.adaptive_quant_strength[0] = a;
  s.adaptive_quant_strength[1] = b;
  s.adaptive_quant_strength[2] = c;
  return s;
}

// Checks three things per case: the stream decodes to the encoder's reconstruction, the first
// picture's QPs follow the plan computed separately by planned_qps, and the QPs do vary.
TEST(avc_encode_aq, streams_with_masking_decode_exactly_and_carry_the_planned_qps) {
  const int w = 96, h = 64;
  const struct {
    const char* name;
    int strengths[3];
    int slices, idr_interval, deblock;
    frame_source source;
  } cases[] = {
      {"all three, one slice", {60, 60, 60}, 1, 1, 1, moving_frame},
      {"all three, I and P, three slices", {60, 60, 60}, 3, 8, 1, moving_frame},
      {"inverted, no deblocking", {-50, 40, -80}, 1, 8, 0, moving_frame},
      {"complexity, two slices", {0, 0, 100}, 2, 8, 1, pan_frame},
      {"brightness on noise", {100, 0, 0}, 1, 8, 1, noise_frame},
  };
  for (const auto& c : cases) {
    h264_settings s = aq_settings(w, h, c.strengths[0], c.strengths[1], c.strengths[2]);
    s.slice_arg = c.slices;
    s.idr_interval = c.idr_interval;
    s.use_deblocking_filter = c.deblock;
    // The plan below is computed for QP 24, so quant_pI must stay equal to it.
    s.quant_pI = s.quant_pP = 24;
    encode_options o;
    o.frames = 4;
    o.source = c.source;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << c.name << ": " << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << c.name;
    std::string err;
    const auto qps = decoded_qps(e.stream, &err);
    ASSERT_EQ(err, "") << c.name;
    ASSERT_EQ(qps.size(), 4u) << c.name;
    // The first picture is an I picture: every macroblock with residual carries its planned QP,
    // the others keep the QP before them.
    const std::vector<int> plan = planned_qps(c.source(w, h, 0), w, h, 0, 24, c.strengths);
    // Must hold before the loop, which indexes both vectors with the same macroblock number.
    ASSERT_EQ(qps[0].size(), plan.size()) << c.name;
    int same = 0;
    for (size_t a = 0; a < plan.size(); ++a) {
      same += qps[0][a] == plan[a];
      // A macroblock without residual sends no QP change, so the decoder reports the QP carried
      // over from its neighbour before it. Macroblock 0 has no such neighbour; a mismatch there
      // only lowers the count.
      if (qps[0][a] != plan[a] && a > 0) {
        EXPECT_EQ(qps[0][a], qps[0][a - 1]) << c.name << ": macroblock " << a << " neither planned nor kept";
      }
    }
    // Carried-over QPs alone could satisfy the loop above, so at least three quarters must match
    // the plan: 18 of the 24 macroblocks of a 96x64 picture.
    EXPECT_GE(same * 4, int(plan.size()) * 3)
        << c.name << ": " << same << " of " << plan.size() << " as planned";
    int lo = 99, hi = -1;
    for (const auto& pic : qps)
      for (int q : pic) lo = std::min(lo, q), hi = std::max(hi, q);
    EXPECT_LT(lo, hi) << c.name << ": the masking spread no QPs";
  }
}

TEST(avc_encode_aq, without_strengths_every_macroblock_has_the_picture_qp_and_flat_grey_one_qp) {
  const int w = 64, h = 48;
  encode_options o;
  o.frames = 3;
  h264_settings s = aq_settings(w, h, 0, 0, 0);
  s.quant_pI = 30, s.quant_pP = 33;
  s.idr_interval = 8;
  encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  std::string err;
  auto qps = decoded_qps(e.stream, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(qps.size(), 3u);
  for (size_t n = 0; n < qps.size(); ++n)
    for (int q : qps[n]) EXPECT_EQ(q, n == 0 ? 30 : 33) << "picture " << n;
  // Flat grey with brightness masking alone: one QP for the whole picture.
  o.source = [](int w_, int h_, int) { return std::vector<uint8_t>(size_t(w_) * h_ * 3 / 2, 128); };
  s = aq_settings(w, h, 100, 0, 0);
  s.quant_pI = 30;
  e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
  qps = decoded_qps(e.stream, &err);
  ASSERT_EQ(err, "");
  const int32_t brightness[3] = {100, 0, 0};
  // Flat content plans the same QP everywhere, so the first macroblock stands for the whole
  // picture.
  const int planned = planned_qps(o.source(w, h, 0), w, h, 0, 30, brightness)[0];
  for (int q : qps[0]) EXPECT_EQ(q, planned);
}

// Mean SSIM of two luma planes over 8x8 windows stepped by 4.
double ssim(const uint8_t* a, const uint8_t* b, int w, int h) {
  // The usual SSIM constants for 8-bit samples, (0.01 x 255)^2 and (0.03 x 255)^2. They keep the
  // quotient finite when a window is black or flat in both planes.
  const double c1 = 6.5025, c2 = 58.5225;
  double sum = 0;
  int n = 0;
  // Windows overlap by half and stay wholly inside the plane: 480x272 gives 119 x 67 of them. A
  // plane smaller than 8 either way gives none, and the final division becomes 0 / 0.
  for (int y = 0; y + 8 <= h; y += 4)
    for (int x = 0; x + 8 <= w; x += 4) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const double p = a[(y + j) * w + x + i], q = b[(y + j) * w + x + i];
          sa += p, sb += q, saa += p * p, sbb += q * q, sab += p * q;
        }
      // Means, variances and covariance come from the running sums over 64 samples, as mean of
      // squares minus square of mean. Identical windows score exactly 1 up to rounding.
      const double ma = sa / 64, mb = sb / 64;
      const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
      sum += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++n;
    }
  return sum / n;
}

// Cubic least-squares fit of y over x, integrated over [lo, hi].
double fit_integral(const std::vector<double>& x, const std::vector<double>& y, double lo, double hi) {
  // Normal equations with the right-hand side in column 4: A[i][j] sums x^(i+j) and A[i][4] sums y
  // x^i, so unknown i is the coefficient of x^i. At least four distinct x values are needed,
  // otherwise the matrix is singular and a pivot can be zero.
  double A[4][5] = {};
  for (size_t k = 0; k < x.size(); ++k)
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) A[i][j] += std::pow(x[k], i + j);
      A[i][4] += y[k] * std::pow(x[k], i);
    }
  for (int c = 0; c < 4; ++c) {
    int p = c;
    // Picks the largest remaining entry of the column as pivot, which limits rounding error; the
    // powers of x make the entries differ widely in size.
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
    for (int j = 0; j < 5; ++j) std::swap(A[c][j], A[p][j]);
    // Clears the column above the pivot as well as below it, so only the diagonal is left and no
    // back substitution is needed.
    for (int r = 0; r < 4; ++r)
      if (r != c) {
        const double f = A[r][c] / A[c][c];
        for (int j = 0; j < 5; ++j) A[r][j] -= f * A[c][j];
      }
  }
  double v = 0;
  // Coefficient i is A[i][4] / A[i][i], and its term integrates to (hi^(i+1) - lo^(i+1)) / (i +
  // 1).
  for (int i = 0; i < 4; ++i) v += A[i][4] / A[i][i] * (std::pow(hi, i + 1) - std::pow(lo, i + 1)) / (i + 1);
  return v;
}

// BD-rate (%) of curve b against curve a; points are (bytes, SSIM in dB).
double bd_rate(const std::vector<std::pair<double, double>>& a,
               const std::vector<std::pair<double, double>>& b) {
  // Rates become logarithms, so an equal percentage saving weighs the same at small and large
  // sizes. Quality serves as x in the fits, and log rate as y.
  std::vector<double> ra, qa, rb, qb;
  for (auto [r, q] : a) ra.push_back(std::log(r)), qa.push_back(q);
  for (auto [r, q] : b) rb.push_back(std::log(r)), qb.push_back(q);
  // Only the quality range covered by both curves is compared, since a cubic is unreliable outside
  // its points. The ranges must overlap, or hi - lo is zero or negative and the result means
  // nothing.
  const double lo =
      std::max(*std::min_element(qa.begin(), qa.end()), *std::min_element(qb.begin(), qb.end()));
  const double hi =
      std::min(*std::max_element(qa.begin(), qa.end()), *std::max_element(qb.begin(), qb.end()));
  // The mean gap in log rate. If b needs half the bytes of a at every quality, d is -0.693 and the
  // result is -50 %; negative means that b is cheaper.
  const double d = (fit_integral(qb, rb, lo, hi) - fit_integral(qa, ra, lo, hi)) / (hi - lo);
  return (std::exp(d) - 1) * 100;
}

// Natural-looking content as the benchmark makes it (bench/avc_vs_x264), small: a still of
// clouds at several scales over a fractal with smooth areas, panned and zoomed by ffmpeg.
std::vector<std::vector<uint8_t>> natural_clip(int w, int h, int frames) {
  const std::string dir = suite_test::make_temp_dir("aqclip");
  const std::string S = "2880x1620";
  // A small noise picture scaled up to S becomes blobs as large as the scale factor: 36x20 grows
  // about 80 times, 144x81 20 times and 720x405 4 times. Fixed seeds keep the clip repeatable.
  auto clouds = [&](const char* size, int strength, int seed) {
    return "-f lavfi -i 'color=gray:s=" + std::string(size) + ",noise=alls=" + std::to_string(strength) +
           ":all_seed=" + std::to_string(seed) + ",scale=" + S + ":flags=bicubic,format=yuv444p' ";
  };
  // The three cloud layers are blended first; the top 45 % of the picture stays clouds alone,
  // while the rest takes 65 % of the fractal. The single still is looped, and zoompan makes the
  // motion from the frame number.
  const std::string cmd =
      "ffmpeg -v error " + clouds("36x20", 100, 11) + clouds("144x81", 100, 12) + clouds("720x405", 80, 13) +
      "-f lavfi -i 'mandelbrot=size=" + S +
      ":rate=1:start_scale=1.5:end_scale=1.5:inner=mincol,format=yuv444p' -filter_complex "
      "\"[0][1]blend=all_expr='A*0.6+B*0.4'[a];[a][2]blend=all_expr='A*0.75+B*0.25'[b];"
      "[b][3]blend=all_expr='if(lt(Y,H*0.45),A,A*0.35+B*0.65)',noise=alls=5,gblur=sigma=0.7,"
      "eq=contrast=1.3:gamma=0.85,loop=-1:1,"
      "zoompan=z='1.3+0.01*on':x='(iw-iw/zoom)*on/40':y='(ih-ih/zoom)/2':d=1:s=" +
      std::to_string(w) + "x" + std::to_string(h) + ",format=yuv420p\" -frames:v " + std::to_string(frames) +
      " -f rawvideo -y '" + dir + "/clip.yuv'";
  std::vector<std::vector<uint8_t>> out;
  // A failed command gives an empty clip and a short file gives fewer frames; the caller detects
  // both by comparing the number of frames.
  if (suite_test::run_command(cmd) != 0) return out;
  std::ifstream f(dir + "/clip.yuv", std::ios::binary);
  for (int n = 0; n < frames; ++n) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    if (!f.read(reinterpret_cast<char*>(p.data()), std::streamsize(p.size()))) break;
    out.push_back(std::move(p));
  }
  return out;
}

// The frame source callback receives only the size and frame number, so the clip reaches it
// through this global. It must be filled before encoding, at the encoded size, because clip_frame
// ignores the size it is given.
std::vector<std::vector<uint8_t>> g_clip;
std::vector<uint8_t> clip_frame(int, int, int n) { return g_clip[size_t(n)]; }

TEST(avc_encode_aq, masking_is_not_worse_on_ssim_for_natural_content) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int w = 480, h = 272;
  encode_options o;
  o.frames = 6;
  g_clip = natural_clip(w, h, o.frames);
  ASSERT_EQ(g_clip.size(), size_t(o.frames)) << "ffmpeg made no clip";
  o.source = clip_frame;
  std::vector<std::pair<double, double>> off, on;
  // Four QPs give four points per curve, the fewest that determine the cubic in fit_integral.
  for (int qp : {22, 27, 32, 37}) {
    for (int aq = 0; aq < 2; ++aq) {
      h264_settings s = aq ? aq_settings(w, h, 40, 40, 60) : aq_settings(w, h, 0, 0, 0);
      s.quant_pI = s.quant_pP = qp;
      s.idr_interval = 8;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      double q = 0;
      // Compares the source with the encoder's reconstruction; ssim reads just the luma at the
      // start of each frame.
      for (int n = 0; n < o.frames; ++n) q += ssim(g_clip[size_t(n)].data(), e.recon[size_t(n)].data(), w, h);
      // The mean SSIM is then put on a decibel scale, -10 log10(1 - q), which spreads out values
      // close to 1: 0.99 becomes 20 dB and 0.999 becomes 30 dB.
      q /= o.frames;
      (aq ? on : off).push_back({double(e.stream.size()), -10 * std::log10(1 - q)});
    }
  }
  // The curve without masking is the reference, so a result of zero or less means masking needs no
  // more bytes for the same SSIM.
  const double d = bd_rate(off, on);
  std::printf("BD-rate on SSIM, masking on against off: %+.1f%%\n", d);
  EXPECT_LE(d, 0.0);
}

}  // namespace
