// Threads of the MPEG-4 engine at the picture's edges and across sessions: the intake shared
// out in bands of rows, and pool threads that stay for the next shared step (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>
#include <suite_test/wait.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "side_files.h"
#include "stream_recorder.h"

namespace {

using mp4v_test::make_picture;
using mp4v_test::stream_recorder;

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(d)) n += entry->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

uint32_t fourcc(const char* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

// The intake copies and extends the input picture in bands of rows shared by the threads: sizes
// that are not whole macroblocks (a part band at the bottom, extended columns on the right, an
// odd height: its last macroblock row, analysed beside the bands, holds only extended rows, and
// the last chroma row of a reference extended row by row lies in the band before the last),
// each input format and an H.263 picture placed on black of the standard size give the same
// stream for any thread count, and a planar picture codes like the packed one made from it.
TEST(mp4v_threads, InputFormatsAndEdgesSameStreamForAnyThreadCount) {
  struct shape {
    int w, h;
    const char* format;
    int h263;
  };
  const shape shapes[] = {
      {72, 40, "I420", 0},   {72, 40, "YV12", 0}, {72, 40, "YUY2", 0},
      {72, 40, "UYVY", 0},   {72, 40, "BGR3", 0}, {72, 40, "BGR4", 0},
      {104, 136, "I420", 0}, {72, 49, "I420", 0}, {160, 120, "I420", 1},  // coded on 176x144
  };
  auto input = [](const shape& sh, int t, int* stride) {
    const std::string f = sh.format;
    const int bpp = f == "BGR3" ? 3 : f == "BGR4" ? 4 : f == "YUY2" || f == "UYVY" ? 2 : 0;
    auto planar = make_picture(sh.w, sh.h, t);
    *stride = bpp ? bpp * sh.w : sh.w;
    if (!bpp) return planar;
    // Packed and RGB pictures from the planar one's luma (every byte varies).
    std::vector<uint8_t> p(static_cast<size_t>(sh.w) * sh.h * bpp);
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = planar[(i / bpp) % (static_cast<size_t>(sh.w) * sh.h)] ^ (i % bpp) * 37;
    return p;
  };
  for (const shape& sh : shapes) {
    std::vector<std::vector<uint8_t>> outs;
    for (int threads : {1, 8}) {
      m4_settings s;
      m4OutVideoDefaults(&s, 9, 1);
      s.width = sh.w;
      s.height = sh.h;
      s.h263_mode = sh.h263;
      s.b_vop_count = sh.h263 ? 0 : 1;
      s.max_threads = threads;
      stream_recorder rec;
      m4_instance* enc = m4OutVideoNew(nullptr, &s);
      ASSERT_NE(enc, nullptr) << sh.w << "x" << sh.h << " " << sh.format;
      ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
      for (int t = 0; t < 5; ++t) {
        int stride = 0;
        auto pic = input(sh, t, &stride);
        ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), stride, sh.w, sh.h, fourcc(sh.format), 0, nullptr), 0);
      }
      m4OutVideoDone(enc, 0);
      m4OutVideoFree(enc);
      ASSERT_GT(rec.bytes.size(), 100u);
      outs.push_back(rec.bytes);
    }
    EXPECT_EQ(outs[0], outs[1]) << sh.w << "x" << sh.h << " " << sh.format << ", 8 threads";
  }
  // Planar against packed at 8 threads, on a size with a part band and extended columns.
  const int w = 72, h = 40;
  auto planar = make_picture(w, h, 0);
  std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
  const uint8_t* u = planar.data() + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* p = &yuy2[(static_cast<size_t>(y) * w + x) * 2];
      p[0] = planar[y * w + x], p[1] = u[(y / 2) * (w / 2) + x / 2];
      p[2] = planar[y * w + x + 1], p[3] = v[(y / 2) * (w / 2) + x / 2];
    }
  auto encode = [&](const uint8_t* data, int stride, const char* fcc) {
    return mp4v_test::code_one_picture(w, h, data, stride, fcc, 8);
  };
  const auto a = encode(planar.data(), w, "I420");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(encode(yuy2.data(), 2 * w, "YUY2"), a);
}

// A picture that is not whole macroblocks is extended from its edge samples: its intra
// reconstruction equals that of the picture extended to whole macroblocks by hand (planar and
// packed input, one thread and eight, which share the extension out in bands of rows).
TEST(mp4v_input, EdgesExtendLikeAWholeMacroblockPicture) {
  const int w = 72, h = 40, W = 80, H = 48;
  auto small = make_picture(w, h, 3);
  std::vector<uint8_t> whole(static_cast<size_t>(W) * H * 3 / 2);
  auto extend = [](const uint8_t* from, int fw, int fh, uint8_t* to, int tw, int th) {
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) to[y * tw + x] = from[std::min(y, fh - 1) * fw + std::min(x, fw - 1)];
  };
  extend(small.data(), w, h, whole.data(), W, H);
  extend(small.data() + w * h, w / 2, h / 2, whole.data() + W * H, W / 2, H / 2);
  extend(small.data() + w * h * 5 / 4, w / 2, h / 2, whole.data() + W * H * 5 / 4, W / 2, H / 2);
  std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* p = &yuy2[(static_cast<size_t>(y) * w + x) * 2];
      const size_t c = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
      p[0] = small[y * w + x], p[1] = small[w * h + c], p[2] = small[y * w + x + 1],
      p[3] = small[w * h * 5 / 4 + c];
    }
  // The reconstruction of one I-VOP at a constant quantiser, cropped to w x h.
  auto recon = [&](const uint8_t* data, int pw, int ph, int stride, const char* fcc, int threads) {
    m4_settings s;
    m4OutVideoDefaults(&s, 4, 0);
    s.width = pw;
    s.height = ph;
    s.rc_mode = 3;
    s.adaptive_quant = 0;
    s.max_threads = threads;
    stream_recorder rec;
    m4_instance* enc = m4OutVideoNew(nullptr, &s);
    std::vector<uint8_t> full(static_cast<size_t>(pw) * ph * 3 / 2), out;
    rec.on_unit = [&](const access_unit_info&) { EXPECT_EQ(m4OutVideoGetRecon(enc, full.data()), 0); };
    EXPECT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
    EXPECT_EQ(m4OutVideoPutFrame(enc, data, stride, pw, ph, fourcc(fcc), 0, nullptr), 0);
    m4OutVideoDone(enc, 0);
    m4OutVideoFree(enc);
    for (int y = 0; y < h; ++y) out.insert(out.end(), &full[y * pw], &full[y * pw] + w);
    for (const uint8_t* plane : {full.data() + pw * ph, full.data() + pw * ph * 5 / 4})
      for (int y = 0; y < h / 2; ++y)
        out.insert(out.end(), plane + y * (pw / 2), plane + y * (pw / 2) + w / 2);
    return out;
  };
  const auto expected = recon(whole.data(), W, H, W, "I420", 1);
  ASSERT_EQ(expected.size(), static_cast<size_t>(w) * h * 3 / 2);
  for (int threads : {1, 8}) {
    EXPECT_EQ(recon(small.data(), w, h, w, "I420", threads), expected) << "I420, " << threads << " threads";
    EXPECT_EQ(recon(yuy2.data(), w, h, 2 * w, "YUY2", threads), expected)
        << "YUY2, " << threads << " threads";
  }
}

// Pool threads stay a moment for more work after each shared step; an engine stopped and
// started again (a new pool) while they wait codes its second session as it coded the first,
// and freeing the instance at once after a session does not wait on them or leave them behind.
TEST(mp4v_threads, SessionsAgainOnOneInstance) {
  m4_settings s;
  m4OutVideoDefaults(&s, 9, 1);
  s.width = 176;
  s.height = 144;
  s.b_vop_count = 2;
  s.max_threads = 8;
  m4_instance* enc = m4OutVideoNew(nullptr, &s);
  ASSERT_NE(enc, nullptr);
  std::vector<std::vector<uint8_t>> outs;
  for (int session = 0; session < 3; ++session) {
    stream_recorder rec;
    ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
    for (int t = 0; t < 6; ++t) {
      auto pic = make_picture(176, 144, t);
      ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 144, fourcc("I420"), 0, nullptr), 0);
    }
    ASSERT_EQ(m4OutVideoDone(enc, 0), 0);
    ASSERT_GT(rec.bytes.size(), 100u);
    outs.push_back(rec.bytes);
  }
  m4OutVideoFree(enc);
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
}

// B-VOPs are coded beside their backward reference's rows and beside each other, at the
// quantisers planned for them ahead, and coded again when their turn plans another: runs of one
// to three B-VOPs under every rate control (constant, constant quality, variable and constant
// bit rate with a small buffer whose references are coded again or skipped, groups filled up to
// their share, the encoding pass of two), with fast vertical motion whose vectors reach far into
// the reference, give the same stream for any thread count.
TEST(mp4v_threads, BVopRunsSameStreamForAnyThreadCount) {
  struct run_case {
    const char* name;
    int b_vops, rc_mode, kbits, buffer, quarter, gop;
    bool two_pass;
  };
  const run_case cases[] = {
      {"constant", 2, 3, 0, 0, 0, 30, false},       {"quality", 1, 2, 0, 0, 0, 30, false},
      {"variable", 3, 1, 200, 0, 1, 30, false},     {"constant_small_buffer", 2, 0, 60, 40000, 0, 30, false},
      {"filled_groups", 2, 4, 150, 0, 0, 6, false}, {"second_pass", 2, 1, 150, 0, 0, 30, true},
  };
  const int w = 176, h = 288, frames = 14;
  // A texture panning down fast (and a little sideways), with a flash of new content midway.
  auto picture = [&](int t) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int sx = x + 3 * t, sy = y + 23 * t;
        uint32_t v = static_cast<uint32_t>((sx / 4) * 7919 + (sy / 4) * 104729 + (t == 7 ? 12345 : 0));
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(40 + (v & 127) + ((sx + sy) & 31));
      }
    return p;
  };
  for (const run_case& c : cases) {
    std::vector<std::vector<uint8_t>> outs;
    for (int threads : {1, 3, 8}) {
      m4_settings s;
      m4OutVideoDefaults(&s, 9, 1);
      s.width = w;
      s.height = h;
      s.b_vop_count = c.b_vops;
      s.rc_mode = c.rc_mode;
      if (c.kbits) s.target_bitrate = c.kbits * 1000;
      if (c.buffer) s.vbv_buffer_size = c.buffer;
      s.subpel_depth = c.quarter ? 2 : 1;
      s.gop_length = c.gop;
      s.max_threads = threads;
      s.no_level_bitrate_limit = 1;
      // Two passes through the host's side-file stream: the analysis pass, then the encoding pass.
      mp4v_test::side_files side;
      void* options[3] = {&side.bs, nullptr, nullptr};
      stream_recorder rec;
      for (const uint32_t pass :
           c.two_pass ? std::vector<uint32_t>{0x900, 0xF00} : std::vector<uint32_t>{0}) {
        rec.bytes.clear();
        m4_instance* enc = m4OutVideoNew(nullptr, &s);
        ASSERT_NE(enc, nullptr) << c.name;
        ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, pass, pass ? options : nullptr), 0) << c.name;
        for (int t = 0; t < frames; ++t) {
          auto pic = picture(t);
          ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), w, w, h, fourcc("I420"), 0, nullptr), 0) << c.name;
        }
        ASSERT_EQ(m4OutVideoDone(enc, 0), 0) << c.name;
        m4OutVideoFree(enc);
      }
      ASSERT_GT(rec.bytes.size(), 100u) << c.name;
      outs.push_back(rec.bytes);
    }
    EXPECT_EQ(outs[0], outs[1]) << c.name << ", 3 threads";
    EXPECT_EQ(outs[0], outs[2]) << c.name << ", 8 threads";
  }
}

// An encoding aborted with B-VOPs waiting for their reference (and the pool's threads staying
// for more work) hands back none of them, and the instance freed leaves no thread behind.
TEST(mp4v_threads, AbortWithBVopsWaitingLeavesNoThread) {
  // A thread started and joined first: a sanitizer's runtime starts its own at the first one.
  std::thread([] {}).join();
  const size_t before = thread_count();
  m4_settings s;
  m4OutVideoDefaults(&s, 9, 1);
  s.width = 176;
  s.height = 288;
  s.b_vop_count = 3;
  s.max_threads = 8;
  m4_instance* enc = m4OutVideoNew(nullptr, &s);
  ASSERT_NE(enc, nullptr);
  stream_recorder rec;
  int units = 0;
  rec.on_unit = [&](const access_unit_info&) { ++units; };
  ASSERT_EQ(m4OutVideoInit(enc, &rec.bs, 0, nullptr), 0);
  // I, then B B B P coded together, then two B-VOPs left waiting.
  for (int t = 0; t < 7; ++t) {
    auto pic = make_picture(176, 288, t);
    ASSERT_EQ(m4OutVideoPutFrame(enc, pic.data(), 176, 176, 288, fourcc("I420"), 0, nullptr), 0);
  }
  const int coded = units;
  EXPECT_EQ(coded, 5);
  EXPECT_EQ(m4OutVideoDone(enc, 1), 0);
  EXPECT_EQ(units, coded);
  m4OutVideoFree(enc);
  EXPECT_TRUE(suite_test::eventually([&] { return thread_count() <= before; },
                                     "the encoder's threads to leave", std::chrono::seconds(5)));
}

}  // namespace
