// The encoder's threads: the detached encode loop against the caller's pictures, pictures coded
// in flight at once, Abort in the middle of a stream (prompt, no thread left behind), and
// sessions running side by side.
// Run in a ThreadSanitizer tree with `ctest -L concurrency`.
#include <gtest/gtest.h>
#include <suite_test/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <initializer_list>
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
  suite_test::eventually(
      [&] {
        n = thread_count();
        return n <= want;
      },
      "the encoder's threads to leave", std::chrono::seconds(2));
  return n;
}

// The count with no encoder: a thread started and joined first lets the runtime's own helper
// threads (ThreadSanitizer's background thread) exist before the count is taken.
int baseline_threads() {
  std::thread([] {}).join();
  return thread_count();
}

// Codes with `first` threads, then with each of `others`: every coding gives the first one's
// stream and reconstructions, and libavcodec decodes the stream to the reconstructions.
// Leaves the first coding in *first when asked.
void expect_same_for_thread_counts(h264_settings s, encode_options o, int w, int h, int first_threads,
                                   std::initializer_list<int> others, encoded* first = nullptr) {
  s.num_threads = first_threads;
  const encoded one = encode(s, o);
  ASSERT_TRUE(one.ok) << one.failure;
  for (const int threads : others) {
    s.num_threads = threads;
    if (o.update_at >= 0) o.update.num_threads = threads;
    const encoded many = encode(s, o);
    ASSERT_TRUE(many.ok) << many.failure;
    EXPECT_TRUE(many.stream == one.stream) << "threads " << threads;
    EXPECT_TRUE(many.recon == one.recon) << "threads " << threads;
  }
  EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
  if (first) *first = one;
}

// A session given `pictures` pictures of `source`, then aborted (Flush, then Done, with the abort
// flag): the access units out at the abort and after Done, and the time both took.
struct aborted {
  int threads_running = 0;  // the process's threads once the session started
  int units_at_abort = 0, units_after_done = 0;
  double seconds = 0;
};
void abort_after(const h264_settings& settings, frame_source source, int w, int h, int pictures, aborted* r) {
  h264_settings s = settings;
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  byte_sink out;
  out.keep_bytes = false;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  r->threads_running = thread_count();
  for (int n = 0; n < pictures; ++n) {
    const auto pic = source(w, h, n);
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h264OutVideoFlush(enc, 1), 0);
  r->units_at_abort = out.units;
  EXPECT_EQ(h264OutVideoDone(enc, 1), 0);
  r->units_after_done = out.units;
  h264OutVideoFree(enc);
  r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Content sliding out of the picture at its top and bottom edges, woven as an interlaced frame
// (even rows from one instant, odd rows from the next): field pairs whose vectors reach beyond the
// picture.
std::vector<uint8_t> woven_edge_slide(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y) {
    const int s = 3 * (2 * n + (y & 1));
    for (int x = 0; x < w; ++x) {
      const int r = y < h / 2 ? std::max(y - s, 0) : std::min(y + s, h - 1) + 1000;
      f[size_t(y) * w + x] =
          uint8_t(128 + 50 * std::sin(x / 5.0) * std::cos(r / 4.0) + 30 * std::sin((x + 3 * r) / 7.0));
    }
  }
  return f;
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
  ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, 160, 128, 1, {8}));
}

// Macroblock-adaptive frames: row jobs of frame and field macroblocks read the references' frame
// rows and their field-padded copies, borders included (vectors point beyond the picture at its
// edges), while other jobs code; no job writes into a reference,
// so any number of row jobs gives the bytes one gives, with CAVLC and CABAC.
TEST(avc_encode_threads, macroblock_adaptive_frames_give_the_same_stream_for_any_number_of_row_jobs) {
  const struct {
    const char* name;
    frame_source source;
  } clips[] = {{"pan", pan_frame}, {"edge slide", woven_edge_slide}};
  for (const auto& clip : clips)
    for (const int cabac : {0, 1}) {
      SCOPED_TRACE(testing::Message() << clip.name << (cabac ? " CABAC" : " CAVLC"));
      encode_options o;
      o.frames = 6;
      o.source = clip.source;
      h264_settings s = gop_settings(1);
      s.interlace_mode = 2;
      s.frame_mbs_mode = 1;
      s.entropy_coding_mode = cabac;
      s.allow_out_of_pic_mvs = 1;
      ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, 160, 128, 1, {8}));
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

// Constant-QP streams with B pictures are coded several pictures at once, each on a job of its
// own; a P or B picture starts only when the reference pictures before it are finished, and an
// IDR picture empties the picture buffer only when the pictures before it are marked. Any number
// of threads gives the bytes and reconstructions one thread gives: B pictures with and without
// reference B pictures and pyramids, several references, short IDR periods, weighted P pictures
// on a fade, adaptive quantisation, CAVLC and CABAC, several slices.
TEST(avc_encode_threads, pictures_in_flight_give_the_same_stream_for_any_thread_count) {
  const struct {
    const char* name;
    int gop, b, refs, pyramid, bref, cabac, slices, weighted, aq;
    frame_source source;
    int idr_every = 1;  // idr_frequency: I pictures per IDR picture
  } cases[] = {
      {"b_pictures", 12, 2, 2, 0, 0, 1, 2, 0, 0, slow_pan_frame},
      {"b_pyramid_refs", 12, 3, 3, 1, 1, 0, 1, 0, 0, pan_frame},
      {"reference_b_three_refs", 12, 1, 3, 0, 1, 1, 1, 0, 0, moving_frame},
      {"short_idr_periods", 4, 2, 2, 0, 0, 1, 1, 0, 0, pan_frame},
      {"i_pictures_between_b", 2, 1, 2, 0, 0, 0, 1, 0, 0, moving_frame, 2},
      {"weighted_fade_aq", 6, 1, 2, 0, 0, 1, 1, 1, 1, fade_frame},
  };
  encode_options o;
  o.frames = 12;
  for (const auto& c : cases) {
    h264_settings s = base_settings(160, 128);
    s.idr_interval = c.gop;
    s.idr_frequency = c.idr_every;
    s.reordering_delay = c.b + 1;
    s.use_b_slices = 1;
    s.num_reference_frames = c.refs;
    s.b_slice_pyramid = c.pyramid;
    s.b_slice_reference = c.bref;
    s.entropy_coding_mode = c.cabac;
    s.slice_arg = c.slices;
    s.me_weighted_p_mode = c.weighted;
    if (c.aq) s.adaptive_quant_strength[0] = 30, s.adaptive_quant_strength[2] = 60;
    o.source = c.source;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, 160, 128, 1, {2, 8}));
  }
}

// Under a buffer model a reference publishes its rows while it codes; when the buffer then asks
// for a smaller picture, it and every picture after it that may have read its rows are coded
// again. A small buffer and pictures that turn to noise make that happen often: 2 and 8 threads
// give one thread's bytes.
static std::vector<uint8_t> noise_bursts_frame(int w, int h, int n) {
  return n % 7 >= 4 ? noise_frame(w, h, n) : pan_frame(w, h, 3 * n);
}

TEST(avc_encode_threads, pictures_coded_again_under_a_buffer_model_give_the_same_stream) {
  const struct {
    const char* name;
    int b, buffer_bytes, cabac, slices;
  } cases[] = {
      {"b_pictures", 2, 37504, 1, 1},
      {"three_b_two_slices", 3, 25000, 0, 2},
      {"one_b_small_buffer", 1, 15000, 1, 1},
  };
  encode_options o;
  o.frames = 24;
  o.source = noise_bursts_frame;
  for (const auto& c : cases) {
    h264_settings s = base_settings(160, 128);
    s.idr_interval = 12;
    s.reordering_delay = c.b + 1;
    s.use_b_slices = 1;
    s.num_reference_frames = 2;
    s.entropy_coding_mode = c.cabac;
    s.slice_arg = c.slices;
    s.bit_rate_mode = 0;
    s.bit_rate = s.max_bit_rate = 300032;
    s.hrd_maintain = 1;
    s.bit_rate_buffer_size = c.buffer_bytes;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, 160, 128, 1, {2, 8}));
  }
}

// Streams with B pictures and several threads have their lookahead on a worker of its own: the
// caller stores pictures and the encode loop codes those already analysed while the pictures
// after them are analysed. One thread analyses on the caller's thread; 2 and 8 give its bytes:
// scene cuts and a flash with adaptive B pictures (the picture types come from the analysis), a
// queue of few slots that fills (the held-back picture is let go only once the analysis is
// done), pictures held for the encode buffering, a search range updated in the middle of the
// stream (each picture is analysed with the settings of the time it was stored), the detached
// encode loop.
static std::vector<uint8_t> fast_pan_frame(int w, int h, int n) { return pan_frame(w, h, 6 * n); }

TEST(avc_encode_threads, lookahead_on_its_own_worker_gives_the_same_stream) {
  const struct {
    const char* name;
    int buffering, encoding_buffering, detach, new_range;
    frame_source source = scenes_frame;
  } cases[] = {
      {"scene_cuts", 3, 0, 0, 0},         {"few_slots", 0, 0, 0, 0},
      {"encoding_buffering", 1, 1, 0, 0}, {"search_range_update", 3, 0, 0, 2, fast_pan_frame},
      {"detached", 0, 0, 1, 0},
  };
  const int w = 192, h = 160;
  for (const auto& c : cases) {
    h264_settings s = base_settings(w, h);
    s.idr_interval = 12;
    s.min_idr_interval = 1;
    s.vcsd_mode = 1;
    s.adaptive_b_frames = 1;
    s.reordering_delay = 4;
    s.use_b_slices = 1;
    s.num_reference_frames = 2;
    s.search_range = 24;
    s.buffering = c.buffering;
    s.encoding_buffering = c.encoding_buffering;
    s.detach_thread = c.detach;
    encode_options o;
    o.frames = 18;
    o.source = c.source;
    if (c.new_range) {
      o.update_at = 7;
      o.update = s;
      o.update.search_range = c.new_range;
    }
    SCOPED_TRACE(c.name);
    encoded one;
    ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, w, h, 1, {2, 8}, &one));
    int intra = 0;
    for (const auto& u : one.units) intra += u.info.picture_type == 1;
    if (c.source == scenes_frame) {
      EXPECT_GE(intra, 3);  // the first picture and the cuts
    }
  }
}

// Abort while the lookahead still analyses pictures that PutPicture has stored: the analysis of
// the pictures not yet started is dropped, the one under way is waited for, nothing more is
// written, and no thread is left behind.
TEST(avc_encode_threads, abort_while_the_lookahead_analyses) {
  const int before = baseline_threads();
  const int w = 640, h = 480;
  for (const int detach : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "detach " << detach);
    h264_settings s = base_settings(w, h);
    s.idr_interval = 30;
    s.reordering_delay = 3;
    s.use_b_slices = 1;
    s.num_reference_frames = 2;
    s.search_range = 32;
    s.num_threads = 4;
    s.detach_thread = detach;
    aborted r;
    ASSERT_NO_FATAL_FAILURE(abort_after(s, moving_frame, w, h, 8, &r));
    EXPECT_LT(r.units_at_abort, 8);
    EXPECT_EQ(r.units_after_done, r.units_at_abort);
    EXPECT_EQ(threads_settled(before), before);
  }
}

// A picture whose upper half is smooth and whose lower half is noise: at a low QP the noisy rows
// break the macroblock bit limit, so their slice is coded again after its upper rows were
// published to the pictures in flight.
static std::vector<uint8_t> calm_over_noise_frame(int w, int h, int n) {
  std::vector<uint8_t> a = slow_pan_frame(w, h, n), b = noise_frame(w, h, n);
  for (int y = h / 2; y < h; ++y) std::copy(b.begin() + y * w, b.begin() + (y + 1) * w, a.begin() + y * w);
  const size_t c = size_t(w) * h, cw = size_t(w / 2);
  for (int y = h / 4; y < h / 2; ++y)
    for (int k = 0; k < 2; ++k)
      std::copy(b.begin() + c + k * c / 4 + y * cw, b.begin() + c + k * c / 4 + (y + 1) * cw,
                a.begin() + c + k * c / 4 + y * cw);
  return a;
}

// Pictures in flight wait row by row: with a picture much taller than the search range, a row
// of a P or B picture starts once its references have published the rows it can reach. Streams
// without B pictures are coded in flight too (a chain of P pictures), with several references,
// adaptive quantisation (rows filtered as they are written), CAVLC and CABAC, and a slice coded
// again at a higher QP after it published rows; rate-controlled streams at a variable rate
// without B pictures and at a constant rate with them. 1, 2, 8 and 16 threads give the same
// bytes and reconstructions, and libavcodec decodes the reconstruction (16 threads give each
// picture in flight more row workers than 2 and 8 do).
TEST(avc_encode_threads, rows_in_flight_give_the_same_stream_for_any_thread_count) {
  const struct {
    const char* name;
    int b, refs, pyramid, cabac, aq, qp;
    frame_source source;
    int bit_rate_mode = 1;  // 1: constant QP
  } cases[] = {
      {"p_chain", 0, 2, 0, 1, 0, 28, pan_frame},
      {"p_chain_variable_rate", 0, 2, 0, 1, 0, 28, moving_frame, 2},
      {"b_constant_rate", 2, 2, 0, 1, 0, 28, moving_frame, 0},
      {"p_chain_three_refs_aq_cavlc", 0, 3, 0, 0, 1, 26, moving_frame},
      {"b_pyramid", 3, 3, 1, 1, 0, 30, pan_frame},
      {"recoded_slice", 0, 2, 0, 1, 0, 6, calm_over_noise_frame},
  };
  const int w = 192, h = 320;
  encode_options o;
  o.frames = 10;
  for (const auto& c : cases) {
    h264_settings s = base_settings(w, h);
    s.idr_interval = 30;
    s.reordering_delay = c.b + 1;
    s.use_b_slices = c.b > 0;
    s.num_reference_frames = c.refs;
    s.b_slice_pyramid = c.pyramid;
    s.b_slice_reference = c.pyramid;
    s.entropy_coding_mode = c.cabac;
    s.search_range = 16;
    s.quant_pI = s.quant_pP = s.quant_pB = c.qp;
    if (c.aq) s.adaptive_quant_strength[0] = 30, s.adaptive_quant_strength[2] = 60;
    s.bit_rate_mode = c.bit_rate_mode;
    if (c.bit_rate_mode != 1) {
      s.bit_rate = 500032;
      s.max_bit_rate = c.bit_rate_mode == 0 ? s.bit_rate : 2 * s.bit_rate;
      s.hrd_maintain = c.bit_rate_mode == 0;
      s.bit_rate_buffer_size = s.max_bit_rate / 16 * 8;
    }
    o.source = c.source;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, w, h, 1, {2, 8, 16}));
  }
}

// With several workers a job codes two rows side by side: a slice of an odd number of rows ends
// in a job of one row, and short slices leave few jobs to share. P chains (one picture at a time)
// and B pictures (pictures in flight, whose jobs have two workers each), one slice of 21 rows and
// four of five or six; 1, 2, 3 and 8 threads give the same bytes and reconstructions.
TEST(avc_encode_threads, rows_in_pairs_give_the_same_stream_for_any_thread_count) {
  const int w = 160, h = 336;
  encode_options o;
  o.frames = 6;
  o.source = pan_frame;
  for (const int b : {0, 2})
    for (const int slices : {1, 4}) {
      h264_settings s = base_settings(w, h);
      s.idr_interval = 30;
      s.reordering_delay = b + 1;
      s.use_b_slices = b > 0;
      s.num_reference_frames = 2;
      s.search_range = 16;
      s.slice_arg = slices;
      SCOPED_TRACE(testing::Message() << "b " << b << ", slices " << slices);
      ASSERT_NO_FATAL_FAILURE(expect_same_for_thread_counts(s, o, w, h, 1, {2, 3, 8}));
    }
}

// Abort while pictures are in flight waits for their jobs, writes none of them, and leaves no
// thread. With the loop on the caller's thread the pictures launched last are still in flight
// when PutPicture returns, so fewer access units are out than with one thread. Under a buffer
// model a job checks its picture against the pictures before it as taken back, which dropped
// pictures never are: it must not wait for them.
TEST(avc_encode_threads, abort_with_pictures_in_flight) {
  const int before = baseline_threads();
  int units_at_abort[2] = {0, 0};
  for (const int hrd : {0, 1})
    for (const int detach : {0, 1})
      for (const int threads : {1, 8}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << " detach " << detach << " hrd " << hrd);
        h264_settings s = base_settings(160, 128);
        s.idr_interval = 30;
        s.reordering_delay = 3;
        s.use_b_slices = 1;
        s.num_reference_frames = 2;
        s.num_threads = threads;
        s.detach_thread = detach;
        if (hrd) {
          s.bit_rate_mode = 0;
          s.bit_rate = s.max_bit_rate = 300032;
          s.hrd_maintain = 1;
          s.bit_rate_buffer_size = s.max_bit_rate / 16 * 8;
        }
        aborted r;
        ASSERT_NO_FATAL_FAILURE(abort_after(s, pan_frame, 160, 128, 12, &r));
        if (!detach && !hrd) units_at_abort[threads == 1 ? 0 : 1] = r.units_at_abort;
        EXPECT_EQ(r.units_after_done, r.units_at_abort);
        EXPECT_EQ(threads_settled(before), before);
      }
  EXPECT_GT(units_at_abort[0], 0);
  EXPECT_LT(units_at_abort[1], units_at_abort[0]);
}

// Abort in the middle of a stream returns promptly, writes nothing more, and leaves no thread.
TEST(avc_encode_threads, abort_mid_stream_is_prompt_and_leaves_no_thread) {
  const int before = baseline_threads();
  for (const int detach : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "detach " << detach);
    aborted r;
    ASSERT_NO_FATAL_FAILURE(abort_after(gop_settings(detach), moving_frame, 160, 128, 9, &r));
    EXPECT_GT(r.threads_running, before);
    EXPECT_LT(r.units_at_abort, 9);  // pictures still queued were dropped
    EXPECT_EQ(r.units_after_done,
              r.units_at_abort);  // neither pictures nor an end of sequence after the abort
    EXPECT_EQ(threads_settled(before), before);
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
