// The encoder object on a heap that runs dry: Init fails cleanly when its buffers cannot be had,
// and a picture whose writers cannot grow fails with avc_out_of_memory from PutPicture and Drain
// (one picture at a time and with pictures in flight), never writing through a missing buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "avc_engine/encoder.h"

namespace {

// Counts its blocks; once armed it refuses every block of at least `refuse_from` bytes.
struct drying_heap {
  static inline std::atomic<int> live{0}, made{0}, refused{0};
  static inline std::atomic<int> allowed{1 << 30};
  static inline std::atomic<size_t> refuse_from{~size_t(0)};
  static void* allocate(size_t n) {
    if (made >= allowed || n >= refuse_from) {
      ++refused;
      return nullptr;
    }
    ++made;
    ++live;
    return std::malloc(n);
  }
  static void release(void* p) {
    --live;
    std::free(p);
  }
  static void reset() {
    made = refused = 0;
    allowed = 1 << 30;
    refuse_from = ~size_t(0);
  }
};
const avc_allocator dry{drying_heap::allocate, drying_heap::release};

struct sink : IVideoCallback {
  size_t bytes = 0;
  int units = 0;
  int OnAccessUnit(const avc_au_desc* u) override {
    bytes += size_t(u->bytes);
    ++units;
    return 0;
  }
  int OnPreview(const avc_preview_info*) override { return 0; }
};

constexpr int W = 320, H = 240;

// White noise at QP 0: every macroblock codes far more than its share of the writers' first size.
std::vector<uint8_t> noise_picture(int n) {
  std::vector<uint8_t> p(size_t(W) * H * 3 / 2);
  std::mt19937 rng(unsigned(n + 1));
  for (auto& v : p) v = uint8_t(rng());
  return p;
}

std::vector<uint8_t> flat_picture(int n) {
  return std::vector<uint8_t>(size_t(W) * H * 3 / 2, uint8_t(100 + n));
}

// QP 0, or a constant rate (with the buffer model) when one is given.
IAVCEncoder* configured(int threads, int rate = 0) {
  IAVCEncoder* enc = h264_create_engine();
  avc_engine_settings s{};
  avc_frame_geometry g{};
  enc->GetDefaults(&s, &g);
  g.Width = W;
  g.Height = H;
  s.EntropyMode = 0;
  s.RCMode = 0;
  s.QuantI = s.QuantP = s.QuantB = s.QuantB2 = 0;
  s.QuantMin = 0;
  s.NumThreads = threads;
  s.BFramesCount = threads > 1 ? 2 : 0;  // pictures in flight take B pictures and threads
  s.detach_thread = 0;
  if (rate) {
    s.RCMode = 2;
    s.AvgBitrate = s.HssRate = rate;
    s.CpbSize = rate / 2;
    s.UseNalHRD = 1;
    s.Level = 51;
  }
  EXPECT_EQ(enc->SetSettings(&s, &g), 0);
  return enc;
}

int put(IAVCEncoder* enc, const std::vector<uint8_t>& pic) {
  avc_input_picture in{};
  in.data = pic.data();
  in.width = W;
  in.height = H;
  in.stride = W;
  in.colour_code = 1;  // I420
  in.chroma_target = 1;
  return enc->PutPicture(&in);
}

struct dry_case {
  const char* name;
  int threads;
  size_t refuse_from;  // after Init: blocks refused from this size on
  int rate;            // 0: noise at QP 0, else flat pictures at this constant rate
};

}  // namespace

TEST(avc_encode_memory, init_without_its_buffers_fails_and_leaves_nothing_behind) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    drying_heap::reset();
    sink out;
    IAVCEncoder* enc = configured(threads);
    ASSERT_EQ(enc->Init(dry, &out, 0), 0);
    const int needed = drying_heap::made;
    enc->Close();
    EXPECT_EQ(drying_heap::live, 0);
    ASSERT_GT(needed, 4);
    // Every block Init asks for, refused in turn (the last few and a spread of the others).
    for (int allow = 0; allow < needed; allow += allow + 8 < needed ? 7 : 1) {
      SCOPED_TRACE(allow);
      drying_heap::reset();
      drying_heap::allowed = allow;
      EXPECT_EQ(enc->Init(dry, &out, 0), -1);
      enc->Close();
      EXPECT_EQ(drying_heap::live, 0) << "blocks left behind";
    }
    h264_destroy_engine(enc);
    EXPECT_EQ(drying_heap::live, 0);
  }
  drying_heap::reset();
}

TEST(avc_encode_memory, a_picture_whose_writers_cannot_grow_fails_with_out_of_memory) {
  const dry_case cases[] = {
      // No larger slice writer: the slice stops and its picture fails.
      {"slice writer, one picture at a time", 1, 0, 0},
      {"slice writer, pictures in flight", 4, 0, 0},
      // Filler data of a constant rate far above what the pictures take: a larger header writer,
      // but no larger access-unit writer for the filler's unit.
      {"access unit writer, one picture at a time", 1, 300 * 1024, 40000000},
      {"access unit writer, four threads", 4, 300 * 1024, 40000000},
  };
  for (const dry_case& c : cases) {
    SCOPED_TRACE(c.name);
    drying_heap::reset();
    sink out;
    IAVCEncoder* enc = configured(c.threads, c.rate);
    ASSERT_EQ(enc->Init(dry, &out, 0), 0);
    drying_heap::refuse_from = c.refuse_from;
    int first_failure = 0, failed_at = -1;
    for (int n = 0; n < 8 && !first_failure; ++n) {
      first_failure = put(enc, c.rate ? flat_picture(n) : noise_picture(n));
      if (first_failure) failed_at = n;
    }
    const int drained = enc->Drain();
    EXPECT_GT(drying_heap::refused, 0) << "the coding never needed a larger writer";
    // Pictures in flight may report at Drain; whatever reported first, both say out of memory.
    if (first_failure) {
      EXPECT_EQ(first_failure, avc_out_of_memory) << "at picture " << failed_at;
    }
    EXPECT_EQ(drained, avc_out_of_memory);
    // Coding stays stopped.
    EXPECT_EQ(put(enc, noise_picture(9)), avc_out_of_memory);
    enc->Close();
    h264_destroy_engine(enc);
    EXPECT_EQ(drying_heap::live, 0) << "blocks left behind";
  }
  drying_heap::reset();
}

// The parameter sets' writers come from the instance's heap: when it is dry the call says so and
// leaves the caller's buffer alone; with memory again it gives the same sets as a fresh encoder.
TEST(avc_encode_memory, parameter_sets_without_their_writers_fail_with_out_of_memory) {
  drying_heap::reset();
  std::vector<uint8_t> expected(4096);
  uint32_t expected_length = uint32_t(expected.size());
  {
    IAVCEncoder* fresh = configured(1);
    ASSERT_EQ(fresh->GetParameterSets(expected.data(), &expected_length), 0);
    h264_destroy_engine(fresh);
    ASSERT_GT(expected_length, 8u);
    expected.resize(expected_length);
  }
  for (const size_t refuse_from : {size_t(0), size_t(4097)}) {
    SCOPED_TRACE(refuse_from);
    drying_heap::reset();
    sink out;
    IAVCEncoder* enc = configured(1);
    ASSERT_EQ(enc->Init(dry, &out, 0), 0);
    drying_heap::refuse_from = refuse_from;
    std::vector<uint8_t> buffer(4096, 0xA5);
    uint32_t length = uint32_t(buffer.size());
    const int live_before = drying_heap::live;
    EXPECT_EQ(enc->GetParameterSets(buffer.data(), &length), avc_out_of_memory);
    EXPECT_EQ(drying_heap::live, live_before) << "a writer was left behind";
    EXPECT_GT(drying_heap::refused, 0);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0xA5)) << "the buffer was written";
    drying_heap::refuse_from = ~size_t(0);
    ASSERT_EQ(enc->GetParameterSets(buffer.data(), &length), 0);
    buffer.resize(length);
    EXPECT_EQ(buffer, expected);
    enc->Close();
    h264_destroy_engine(enc);
    EXPECT_EQ(drying_heap::live, 0) << "blocks left behind";
  }
  drying_heap::reset();
}
