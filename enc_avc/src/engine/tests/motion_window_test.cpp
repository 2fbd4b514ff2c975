// The vertical search window of a P or B frame follows the motion the lookahead measured: the
// analysis sums each frame's largest vertical vector, and a frame's window reaches as far as the
// sums of its references lie from its own, with a margin, within the search range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "avc_mb/init.h"
#include "engine_internal.h"

using namespace avc;

namespace {

uint8_t texture(int x, int y) {
  const double v = 128 + 50 * std::sin(x / 6.0) * std::cos(y / 8.0) + 30 * std::sin((x - 2 * y) / 11.0) +
                   ((x * 7 ^ y * 13) & 15);
  return uint8_t(std::clamp(v, 0.0, 255.0));
}

// The lookahead of a session of W x H pictures with the given search range, its grid rows shared
// with `helpers` workers when not 0.
struct analysis {
  int W = 256, H = 192;
  avc_engine_settings s{};
  avc_geometry_set geo{};
  avc_lookahead q;
  avc_analysis_params p;
  std::vector<std::unique_ptr<avc_frame_slot>> slots;
  explicit analysis(int range, int w = 256, int h = 192, int helpers = 0) : W(w), H(h) {
    if (helpers) q.helpers = std::make_unique<CThreadPool>(false, helpers);
    s.ChromaFormat = 1;
    s.BitDepthLuma = s.BitDepthChroma = 8;
    const avc_frame_geometry g{W, H, {0, 0}, 0};
    engine_geometry_derive(&s, &g, &geo);
    q.weighted.assign(size_t(geo.luma.alloc_size), 0);
    q.weighted_stride = geo.luma.stride;
    q.vectors.assign(size_t(2 * geo.mbs.width * (geo.mbs.height / 2 + 1)), 0);
    p.width = p.luma_width = W;
    p.height = p.luma_height = H;
    p.mb_width = geo.mbs.width;
    p.mb_height = geo.mbs.height;
    p.search_range = range;
  }
  ~analysis() {
    for (auto& sl : slots) plane_set_free(&sl->planes, nullptr);
  }
  // Analyses the next picture, its luma from f(x, y).
  template <class F>
  avc_frame_slot* next(F f) {
    auto sl = std::make_unique<avc_frame_slot>();
    EXPECT_TRUE(plane_set_alloc(&sl->planes, geo, nullptr));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) sl->planes.origin[0][ptrdiff_t(y) * sl->planes.stride[0] + x] = f(x, y);
    plane_set_pad(&sl->planes, W, H);
    sl->display_index = int64_t(slots.size());
    lookahead_analyse_slot(&q, sl.get(), p, &kernels_init(0));
    slots.push_back(std::move(sl));
    return slots.back().get();
  }
};

// A P frame with its list-0 references, as the picture encoder prepares it.
struct frame_with_refs {
  avc_frame_slot slot;
  avc_picture_entry e;
  std::vector<std::unique_ptr<avc_frame_store>> stores;
  avc_dpb dpb;
  frame_with_refs(int type, int64_t at, std::vector<int64_t> refs0, std::vector<int64_t> refs1 = {}) {
    slot.motion_rows = at;
    e.slot = &slot;
    e.type = type;
    const std::vector<int64_t>* lists[2] = {&refs0, &refs1};
    for (int l = 0; l < 2; ++l) {
      dpb.count[l] = int(lists[l]->size());
      for (size_t i = 0; i < lists[l]->size(); ++i) {
        stores.push_back(std::make_unique<avc_frame_store>());
        stores.back()->motion_rows = (*lists[l])[i];
        dpb.list[l][i] = stores.back().get();
      }
    }
  }
};

}  // namespace

// Pictures of a texture moving v rows down a frame: each analysis adds v to the sum, or a little
// more (the grid's rows are two luma rows); a still picture adds nothing; the first picture, with
// nothing before it, starts a run of its own far from any earlier sum.
TEST(avc_motion_window, the_lookahead_sums_the_vertical_motion_of_each_frame) {
  for (const int v : {0, 2, 6, 20, -12}) {
    SCOPED_TRACE(v);
    analysis a(72);
    int64_t before = a.q.motion_rows;
    for (int n = 0; n < 4; ++n) {
      const avc_frame_slot* sl = a.next([&](int x, int y) { return texture(x + 300, y + 300 - v * n); });
      if (n == 0)
        EXPECT_GE(sl->motion_rows - before, int64_t(1) << 20);
      else if (v == 0)
        EXPECT_EQ(sl->motion_rows, before) << "picture " << n;
      else {
        // The largest vector of any grid block: a block that matched a little further away
        // makes the window larger, never smaller than the motion.
        EXPECT_GE(sl->motion_rows - before, std::abs(v)) << "picture " << n;
        EXPECT_LE(sl->motion_rows - before, std::abs(v) + 4) << "picture " << n;
      }
      before = sl->motion_rows;
    }
  }
}

// The window of a frame from the motion sums of the frame and its references.
TEST(avc_motion_window, the_window_reaches_the_farthest_reference_with_a_margin_within_the_range) {
  avc_engine_settings s{};
  s.FastMRME = 1;
  const int64_t gap = int64_t(1) << 20;
  const struct {
    const char* name;
    int type;
    int64_t at;
    std::vector<int64_t> l0, l1;
    int fast_mrme, interlace;
    int rows;
  } cases[] = {
      {"still: 16 rows", 1, 500, {500, 500, 500}, {}, 1, 0, 16},
      {"P, 18 rows to its reference", 1, 518, {500}, {}, 1, 0, 18 + 4 + 16},
      {"P, the farthest of three references", 1, 530, {520, 510, 500}, {}, 1, 0, 30 + 7 + 16},
      {"B, both lists", 2, 510, {500}, {540}, 1, 0, 30 + 7 + 16},
      {"more motion than the range", 1, 700, {500}, {}, 1, 0, 144},
      {"a reference of another run", 1, gap + 10, {gap}, {}, 1, 0, 10 + 2 + 16},
      {"a reference before a new run", 1, gap + 10, {5}, {}, 1, 0, 144},
      {"a reference not measured", 1, 510, {500, -1}, {}, 1, 0, 144},
      {"the frame not measured", 1, -1, {500}, {}, 1, 0, 144},
      {"I picture", 0, 500, {}, {}, 1, 0, 144},
      {"fast multi-reference search off (slowest levels)", 1, 500, {500}, {}, 0, 0, 144},
      {"field coding", 1, 500, {500}, {}, 1, 1, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.FastMRME = c.fast_mrme;
    s.InterlaceMode = c.interlace;
    frame_with_refs f(c.type, c.at, c.l0, c.l1);
    EXPECT_EQ(picture_search_rows(&s, 144, &f.e, &f.dpb), c.rows);
  }
}

// The two together: a frame three pictures after its reference, on a still and on moving texture.
TEST(avc_motion_window, a_still_picture_gets_a_short_window_and_a_moving_one_its_motion) {
  avc_engine_settings s{};
  s.FastMRME = 1;
  for (const int v : {0, 8}) {
    SCOPED_TRACE(v);
    analysis a(72);
    for (int n = 0; n < 4; ++n) a.next([&](int x, int y) { return texture(x + 300, y + 300 - v * n); });
    frame_with_refs f(1, a.slots[3]->motion_rows, {a.slots[0]->motion_rows});
    const int rows = picture_search_rows(&s, 72, &f.e, &f.dpb);
    if (v == 0) {
      EXPECT_EQ(rows, 16);
    } else {
      // 24 to 36 rows of measured motion, a quarter more and 16.
      EXPECT_GE(rows, 24 + 6 + 16);
      EXPECT_LE(rows, 36 + 9 + 16);
    }
  }
}

// Without B pictures the analysis runs on the caller's thread, which shares its grid rows with
// helpers: each row follows the vectors of the row above, so any number of helpers must give the
// costs, vectors, motion and kinds of the caller alone. Pictures: a pan, a fade (the weighted
// search), a scene cut and a pan the other way.
TEST(avc_lookahead, helpers_give_what_the_callers_thread_gives) {
  const int w = 640, h = 480;
  auto picture = [](int n) {
    return [n](int x, int y) -> uint8_t {
      if (n < 4) return texture(x + 3 * n, y + 2 * n);
      if (n < 7) return uint8_t(texture(x + 12, y + 8) * (10 - n) / 7);
      // The cut: a smooth picture, cheap inside and far from the texture; then it pans.
      return uint8_t(40 + (x + 3 * (n - 7)) / 5 + (y + 2 * (n - 7)) / 4);
    };
  };
  for (const int helpers : {1, 3, 7}) {
    SCOPED_TRACE(helpers);
    analysis alone(32, w, h), shared(32, w, h, helpers);
    for (int n = 0; n < 10; ++n) {
      SCOPED_TRACE(n);
      const avc_frame_slot* a = alone.next(picture(n));
      const avc_frame_slot* b = shared.next(picture(n));
      EXPECT_EQ(a->intra_cost, b->intra_cost);
      EXPECT_EQ(a->inter_cost, b->inter_cost);
      EXPECT_EQ(a->weighted_cost, b->weighted_cost);
      EXPECT_EQ(a->best, b->best);
      EXPECT_EQ(a->best_weighted, b->best_weighted);
      EXPECT_EQ(a->motion_rows, b->motion_rows);
      EXPECT_EQ(a->luma_mean, b->luma_mean);
      EXPECT_EQ(a->luma_dev, b->luma_dev);
      EXPECT_EQ(alone.q.vectors, shared.q.vectors);
    }
    for (int n = 0; n < 10; ++n) EXPECT_EQ(alone.slots[n]->kind, shared.slots[n]->kind) << "picture " << n;
    // The sequence reaches the paths it is meant to: a fade and a cut.
    EXPECT_LT(alone.slots[5]->weighted_cost, alone.slots[5]->inter_cost);
    EXPECT_EQ(alone.slots[7]->kind, kind_scene_cut);
  }
}
