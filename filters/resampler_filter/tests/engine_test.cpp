// Resampler engine and frame ring: sizes, widening/narrowing, block production and the final block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "resampler_engine.h"

namespace {

TEST(resampler_ring, WrapsAndPresentsContiguousHead) {
  FrameRing* r = frame_ring_create(10, 4, 4);  // S = 3, E = 13
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(frame_ring_create(3, 4, 4), nullptr);
  int32_t v[10];
  for (int i = 0; i < 10; ++i) v[i] = i;
  EXPECT_EQ(frame_ring_write(r, v, 8), 8u);
  frame_ring_release(r, 6);
  // Two held; writing eight more fills exactly to capacity and wraps.
  EXPECT_EQ(frame_ring_write(r, v, 8), 8u);
  EXPECT_EQ(frame_ring_count(r), 10u);
  EXPECT_EQ(frame_ring_write(r, v, 1), 0u);
  // Head: 6 7 0 1 2 ...; tail before the wrap is 5 frames (indices 9..12: frames 6,7,0,1 then 2..).
  auto* h = static_cast<int32_t*>(frame_ring_peek(r, 4));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h[0], 6);
  EXPECT_EQ(h[3], 1);
  // Tail is 4 frames (read 9 .. 12) and S is 3: seven frames cannot be made contiguous...
  EXPECT_EQ(frame_ring_peek(r, 7), nullptr);
  frame_ring_release(r, 1);
  // ...but with a tail of 3 they can.
  h = static_cast<int32_t*>(frame_ring_peek(r, 9));
  ASSERT_NE(h, nullptr);
  const int expect[9] = {7, 0, 1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(h[i], expect[i]) << i;
  EXPECT_EQ(frame_ring_peek(r, 10), nullptr);
  frame_ring_release(r, 100);
  EXPECT_EQ(frame_ring_count(r), 0u);
  frame_ring_free(r);
}

TEST(resampler_engine, WidenNarrowRoundTrip) {
  const uint8_t b24[3] = {0x01, 0x02, 0x80};
  int32_t w = 0;
  resampler_widen(b24, &w, 1, 24);
  uint32_t u = uint32_t(w);
  EXPECT_EQ(u, 0x80020100u);
  uint8_t back[3] = {};
  resampler_narrow(&w, back, 1, 24);
  EXPECT_EQ(std::memcmp(back, b24, 3), 0);
  const uint8_t b8[2] = {128, 255};
  int32_t w8[2];
  resampler_widen(b8, w8, 2, 8);
  EXPECT_EQ(w8[0], 0);
  EXPECT_EQ(w8[1], 127 << 24);
  uint8_t n8[2];
  resampler_narrow(w8, n8, 2, 8);
  EXPECT_EQ(n8[0], 128);
  EXPECT_EQ(n8[1], 255);
  const int16_t s16[2] = {-32768, 1234};
  int32_t w16[2];
  resampler_widen(s16, w16, 2, 16);
  EXPECT_EQ(w16[0], INT32_MIN);
  EXPECT_EQ(w16[1], 1234 << 16);
  int16_t n16[2];
  w16[1] += 0xFFFF;  // narrowing truncates
  resampler_narrow(w16, n16, 2, 16);
  EXPECT_EQ(n16[0], -32768);
  EXPECT_EQ(n16[1], 1234);
}

TEST(resampler_engine, SizesFor44100To48000) {
  CAudioResamplerEngine e(2, 2, 44100, 48000, 2048, 512, 16);
  ASSERT_EQ(e.Init(), 0);
  EXPECT_EQ(e.need(), 486);
  EXPECT_EQ(e.ring()->end - e.ring()->front, 2534u);
  EXPECT_EQ(e.ring()->front, 485u);
}

TEST(resampler_engine, RefusesUnusableFormats) {
  EXPECT_NE(CAudioResamplerEngine(2, 2, 44100, 48000, 2048, 512, 12).Init(), 0);
  EXPECT_NE(CAudioResamplerEngine(0, 0, 44100, 48000, 2048, 512, 16).Init(), 0);
  EXPECT_NE(CAudioResamplerEngine(2, 2, 0, 48000, 2048, 512, 16).Init(), 0);
  EXPECT_NE(CAudioResamplerEngine(2, 2, 44100, 48000, 2048, 0, 16).Init(), 0);
  EXPECT_NE(CAudioResamplerEngine(6, 2, 44100, 48000, 2048, 512, 16).Init(), 0);
  CAudioResamplerEngine e(2, 2, 44100, 48000, 2048, 512, 16);
  ASSERT_EQ(e.Init(), 0);
  std::vector<uint8_t> big(2 * 2 * 2049);
  EXPECT_EQ(e.PushInput(big.data(), uint32_t(big.size())), 1);
  EXPECT_EQ(frame_ring_count(e.ring()), 0u);
}

// Runs a signal through the engine in input pieces of `piece` frames and returns all output frames,
// including the final block; output frame count is exact to the rate ratio within the filter's tail.
template <typename T>
std::vector<T> run_engine(int ch, int src, int dst, int bits, const std::vector<T>& in, size_t piece,
                          size_t* blocks = nullptr) {
  CAudioResamplerEngine e(ch, ch, src, dst, 2048, 512, bits);
  EXPECT_EQ(e.Init(), 0);
  std::vector<T> out;
  std::vector<T> buf(512 * ch);
  const size_t frames = in.size() / ch;
  size_t nb = 0;
  for (size_t f = 0; f < frames; f += piece) {
    const size_t n = std::min(piece, frames - f);
    EXPECT_EQ(e.PushInput(in.data() + f * ch, uint32_t(n * ch * sizeof(T))), 0);
    while (e.IsReady()) {
      uint32_t w = 0;
      EXPECT_EQ(e.ProduceBlock(buf.data(), uint32_t(buf.size() * sizeof(T)), &w), 0);
      EXPECT_EQ(w, 512 * ch * sizeof(T));
      out.insert(out.end(), buf.begin(), buf.end());
      ++nb;
    }
    EXPECT_LE(frame_ring_count(e.ring()), size_t(e.need()));
  }
  for (;;) {
    uint32_t w = 0;
    e.Flush(buf.data(), uint32_t(buf.size() * sizeof(T)), &w);
    if (w == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + w / sizeof(T));
  }
  if (blocks) *blocks = nb;
  return out;
}

TEST(resampler_engine, OutputLengthFollowsRateRatio) {
  struct Case {
    int src, dst, ch;
  } cases[] = {{44100, 48000, 2}, {48000, 44100, 2}, {32000, 48000, 1}, {22050, 44100, 6}, {48000, 32000, 2}};
  for (const auto& cs : cases) {
    for (size_t piece : {size_t(100), size_t(2048)}) {
      const size_t frames = 10000;
      std::vector<int16_t> in(frames * cs.ch, 1000);
      auto out = run_engine<int16_t>(cs.ch, cs.src, cs.dst, 16, in, piece);
      const double expect = double(frames) * cs.dst / cs.src;
      const double got = double(out.size() / cs.ch);
      // The final block stops about 8 input frames before the end.
      EXPECT_LE(got, expect + 1) << cs.src << "->" << cs.dst;
      EXPECT_GE(got, expect - 10.0 * cs.dst / cs.src - 1) << cs.src << "->" << cs.dst << " piece " << piece;
    }
  }
}

// The engine's blocks equal the converter run over the whole signal at once (with 24-bit and 32-bit I/O).
TEST(resampler_engine, PiecesDoNotChangeTheOutput) {
  const size_t frames = 9000;
  std::vector<int32_t> in(frames * 2);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = int32_t(std::lround(1.5e9 * std::sin(double(i) * 0.01))) & ~0xFF;
  auto a = run_engine<int32_t>(2, 44100, 48000, 32, in, 2048);
  auto b = run_engine<int32_t>(2, 44100, 48000, 32, in, 333);
  EXPECT_EQ(a, b);
  srsmpl* p = srsmpl_new(2, 48000, 2, 44100);
  std::vector<int32_t> whole(a.size());
  srsmpl_process(p, whole.data(), int(a.size() / 2), in.data(), int(frames));
  srsmpl_free(p);
  // The engine's window ends 8 frames past the block's last position, so an output landing on the last
  // frame of the window loses its sixteenth tap; that tap is the smallest of the row.
  size_t full = 0, differ = 0;
  double maxdiff = 0;
  for (size_t i = 0; i + 1024 < a.size(); ++i) {
    full += a[i] == whole[i];
    differ += a[i] != whole[i];
    maxdiff = std::max(maxdiff, std::fabs(double(a[i]) - double(whole[i])));
  }
  EXPECT_LT(differ, full / 100);
  EXPECT_LT(maxdiff / 1.5e9, 2e-3);
  // 24-bit path: the same values within the truncated low byte.
  std::vector<uint8_t> in24(frames * 2 * 3);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t u = uint32_t(in[i]);
    in24[3 * i] = uint8_t(u >> 8), in24[3 * i + 1] = uint8_t(u >> 16), in24[3 * i + 2] = uint8_t(u >> 24);
  }
  CAudioResamplerEngine e(2, 2, 44100, 48000, 2048, 512, 24);
  ASSERT_EQ(e.Init(), 0);
  ASSERT_EQ(e.PushInput(in24.data(), 2048 * 6), 0);
  ASSERT_TRUE(e.IsReady());
  std::vector<uint8_t> o(512 * 6);
  uint32_t w = 0;
  ASSERT_EQ(e.ProduceBlock(o.data(), uint32_t(o.size()), &w), 0);
  EXPECT_EQ(w, 512u * 6);
  for (size_t i = 0; i < 1024; ++i) {
    const int32_t v =
        int32_t(uint32_t(o[3 * i]) << 8 | uint32_t(o[3 * i + 1]) << 16 | uint32_t(o[3 * i + 2]) << 24);
    EXPECT_EQ(v, a[i] & ~0xFF) << i;
  }
}

TEST(resampler_engine, ReadyOnlyAboveNeedAndShortTail) {
  CAudioResamplerEngine e(1, 1, 44100, 48000, 2048, 512, 16);
  ASSERT_EQ(e.Init(), 0);
  std::vector<int16_t> s(486, 100);
  ASSERT_EQ(e.PushInput(s.data(), 486 * 2), 0);
  EXPECT_FALSE(e.IsReady());
  ASSERT_EQ(e.PushInput(s.data(), 2), 0);
  EXPECT_TRUE(e.IsReady());
  std::vector<int16_t> out(512);
  uint32_t w = 1;
  e.Reset();
  EXPECT_FALSE(e.IsReady());
  EXPECT_EQ(e.ProduceBlock(out.data(), 1024, &w), 1);
  EXPECT_EQ(w, 0u);
  // Eight frames or fewer at the end: no last block.
  ASSERT_EQ(e.PushInput(s.data(), 8 * 2), 0);
  e.Flush(out.data(), 1024, &w);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(frame_ring_count(e.ring()), 0u);
  // 100 frames: one shorter block of (100 - 8) * 48000 / 44100 frames.
  ASSERT_EQ(e.PushInput(s.data(), 100 * 2), 0);
  EXPECT_EQ(e.Flush(out.data(), 1024, &w), 0);
  EXPECT_EQ(w, uint32_t((100 - 8) * 48000 / 44100 * 2));
  EXPECT_EQ(frame_ring_count(e.ring()), 0u);
}

}  // namespace
