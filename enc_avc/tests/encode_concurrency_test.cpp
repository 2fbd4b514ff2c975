// The encoder's threads: the detached encode loop against the caller's pictures, Abort in the
// middle of a stream (prompt, no thread left behind), and sessions running side by side.
// Run in a ThreadSanitizer tree with `ctest -L concurrency`.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <thread>
#include <vector>

#include "encode_support.h"

using namespace enc_test;

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

h264_settings gop_settings(int detach) {
  h264_settings s = base_settings(160, 128);
  s.idr_interval = 12;
  s.reordering_delay = 3;
  s.use_b_slices = 1;
  s.num_reference_frames = 3;
  s.num_threads = 4;
  s.slice_arg = 2;
  s.detach_thread = detach;
  return s;
}

// Threads whose handles were waited for may still be leaving the system for a moment.
int threads_settled(int want) {
  int n = thread_count();
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

// The count with no encoder: a thread started and joined first lets the runtime's own helper
// threads (ThreadSanitizer's background thread) exist before the count is taken.
int baseline_threads() {
  std::thread([] {}).join();
  return thread_count();
}

}  // namespace

// Field pictures: the first field's marking and padding meet the second field's row jobs, which
// read that field's rows; any number of row jobs gives the bytes one gives.
TEST(avc_encode_threads, field_pictures_give_the_same_stream_for_any_number_of_row_jobs) {
  encode_options o;
  o.frames = 6;
  o.source = pan_frame;
  h264_settings s = gop_settings(1);
  s.interlace_mode = 1;
  s.frame_mbs_mode = 1;
  s.entropy_coding_mode = 0;
  s.num_threads = 1;
  const encoded one = encode(s, o);
  ASSERT_TRUE(one.ok) << one.failure;
  s.num_threads = 8;
  const encoded eight = encode(s, o);
  ASSERT_TRUE(eight.ok) << eight.failure;
  EXPECT_TRUE(one.stream == eight.stream);
  EXPECT_EQ(decode_and_compare(eight.stream, eight.recon, 160, 128), "");
}

// Macroblock-adaptive frames: row jobs of both field views read the references' field rows and
// their borders (vectors may point beyond the picture) while other jobs code; no job writes into
// a reference, so any number of row jobs gives the bytes one gives, with CAVLC and CABAC.
TEST(avc_encode_threads, macroblock_adaptive_frames_give_the_same_stream_for_any_number_of_row_jobs) {
  encode_options o;
  o.frames = 6;
  o.source = pan_frame;
  for (const int cabac : {0, 1}) {
    h264_settings s = gop_settings(1);
    s.interlace_mode = 2;
    s.frame_mbs_mode = 1;
    s.entropy_coding_mode = cabac;
    s.allow_out_of_pic_mvs = 1;
    s.num_threads = 1;
    const encoded one = encode(s, o);
    ASSERT_TRUE(one.ok) << one.failure;
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(one.stream == eight.stream) << cabac;
    EXPECT_EQ(decode_and_compare(eight.stream, eight.recon, 160, 128), "") << cabac;
  }
}

// The detached encode loop gives the bytes the caller's thread gives.
TEST(avc_encode_threads, detached_encode_loop_gives_the_same_stream) {
  encode_options o;
  o.frames = 10;
  const encoded sync = encode(gop_settings(0), o);
  ASSERT_TRUE(sync.ok) << sync.failure;
  const encoded detached = encode(gop_settings(1), o);
  ASSERT_TRUE(detached.ok) << detached.failure;
  EXPECT_TRUE(sync.stream == detached.stream);
  EXPECT_TRUE(sync.recon == detached.recon);
  EXPECT_EQ(decode_and_compare(detached.stream, detached.recon, 160, 128), "");
}

// Abort in the middle of a stream returns promptly, writes nothing more, and leaves no thread.
TEST(avc_encode_threads, abort_mid_stream_is_prompt_and_leaves_no_thread) {
  const int before = baseline_threads();
  for (const int detach : {1, 0}) {
    h264_settings s = gop_settings(detach);
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    struct counting_stream {
      BufferStream bs{};
      std::vector<uint8_t> block;
      int units = 0;
    } out;
    out.bs.context = &out;
    out.bs.block_size = [](BufferStream*) -> uint32_t { return 4096; };
    out.bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* c = static_cast<counting_stream*>(b->context);
      c->block.resize(n);
      return c->block.data();
    };
    out.bs.commit = [](BufferStream*, uint32_t n) -> uint32_t { return n; };
    out.bs.control = [](BufferStream* b, uint32_t, uint32_t id, void*, uint32_t) -> int32_t {
      if (id == STREAM_CTRL_UNIT_COMPLETE) ++static_cast<counting_stream*>(b->context)->units;
      return 0;
    };
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    EXPECT_GT(thread_count(), before);
    for (int n = 0; n < 9; ++n) {
      const auto pic = moving_frame(160, 128, n);
      ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), 160, 160, 128, fcc("I420"), 0, nullptr), 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h264OutVideoFlush(enc, 1), 0);
    const int units = out.units;
    EXPECT_LT(units, 9);  // pictures still queued were dropped
    EXPECT_EQ(h264OutVideoDone(enc, 1), 0);
    EXPECT_EQ(out.units, units);  // neither pictures nor an end of sequence after the abort
    h264OutVideoFree(enc);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(threads_settled(before), before) << "detach " << detach;
  }
}

// Free without Done while the detached worker codes stops it first.
TEST(avc_encode_threads, free_while_the_worker_codes) {
  const int before = baseline_threads();
  for (int round = 0; round < 3; ++round) {
    h264_settings s = gop_settings(1);
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    BufferStream bs{};
    std::vector<uint8_t> block;
    bs.context = &block;
    bs.block_size = [](BufferStream*) -> uint32_t { return 1024; };
    bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* v = static_cast<std::vector<uint8_t>*>(b->context);
      v->resize(n);
      return v->data();
    };
    bs.commit = [](BufferStream*, uint32_t n) -> uint32_t { return n; };
    bs.control = [](BufferStream*, uint32_t, uint32_t, void*, uint32_t) -> int32_t { return 0; };
    ASSERT_EQ(h264OutVideoInit(enc, &bs, 0, nullptr), 0);
    for (int n = 0; n < 6 + round; ++n) {
      const auto pic = moving_frame(160, 128, n);
      ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), 160, 160, 128, fcc("I420"), 0, nullptr), 0);
    }
    h264OutVideoFree(enc);
  }
  EXPECT_EQ(threads_settled(before), before);
}

// Two sessions coding at once give the streams they give alone.
TEST(avc_encode_threads, sessions_side_by_side) {
  encode_options o;
  o.frames = 6;
  h264_settings a = gop_settings(1), b = gop_settings(0);
  b.quant_pI = b.quant_pP = b.quant_pB = 36;
  b.cpu_opt = 3;
  const encoded alone_a = encode(a, o), alone_b = encode(b, o);
  ASSERT_TRUE(alone_a.ok && alone_b.ok);
  encoded together_a, together_b;
  std::thread ta([&] { together_a = encode(a, o); });
  std::thread tb([&] { together_b = encode(b, o); });
  ta.join();
  tb.join();
  EXPECT_TRUE(together_a.stream == alone_a.stream);
  EXPECT_TRUE(together_b.stream == alone_b.stream);
}
