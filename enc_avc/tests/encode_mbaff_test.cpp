// Macroblock-adaptive frame/field coding through the exported functions: an interlaced clip woven
// by ffmpeg's interlace filter from 50p motion, coded as frames whose macroblock pairs are frame
// or field pairs as each pair chooses, and decoded by libavcodec to exactly the engine's reconstruction, with the flags trace_headers
// reads, the same bytes for any number of threads and CPU level, and the size against
// progressive coding of the same woven frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encode_support.h"
#include "suite_test/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
}

using namespace enc_test;

namespace {

bool have_ffmpeg() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

using namespace enc_test::interlace;

// Pair-sized cells (16 x 32) of 50p frame n, laid out anew for each woven frame (n / 2): a still
// smooth background (inter), new progressive blocks in the top or the bottom half of a cell
// (frame pairs of an intra and an inter macroblock) and new rows for each field (field pairs,
// intra): under constrained intra prediction an intra field macroblock beside such a frame pair
// has half a left column.
std::vector<uint8_t> cells_frame(int w, int h, int n) {
  auto hash = [](uint32_t a, uint32_t b, uint32_t c) {
    uint32_t v = a * 2654435761u ^ b * 40503u ^ c * 2246822519u;
    v ^= v >> 15;
    v *= 2246822519u;
    return v ^ (v >> 13);
  };
  const uint32_t k = uint32_t(n / 2);
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int kind = int(hash(uint32_t(x / 16), uint32_t(y / 32), k) % 4);
      const bool top = (y % 32) < 16;
      int v = 60 + y / 2 + x / 4;  // the still background
      if (kind == 3 || (kind == 1 && top) || (kind == 2 && !top))
        v = 40 + int(hash(uint32_t(x / 4), uint32_t(y / 8), k + 1000) % 170);  // new each frame
      else if (kind == 0)
        v = 40 + int(hash(uint32_t(x / 2), uint32_t(n), 7) % 170);  // new for each field
      f[size_t(y) * w + x] = uint8_t(v);
    }
  return f;
}

// The same from ffmpeg's own moving test picture (testsrc2) at 50 frames per second.
bool make_testsrc_clip(int w, int h, int frames, bool tff) {
  const std::string out = write_temp({}, std::string("mbaff_testsrc") + (tff ? ".tff.yuv" : ".bff.yuv"));
  std::string log;
  const int rc = suite_test::run_command(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
          ":rate=50 -frames:v " + std::to_string(frames) + " -vf interlace=scan=" + (tff ? "tff" : "bff") +
          " -f rawvideo -pix_fmt yuv420p " + out + " 2>&1",
      &log);
  if (rc != 0) return false;
  g_woven.bytes = read_file(out);
  g_woven.w = w;
  g_woven.h = h;
  return g_woven.bytes.size() == size_t(w) * h * 3 / 2 * size_t(frames);
}

h264_settings mbaff_settings(int w, int h, bool tff) {
  h264_settings s = base_settings(w, h);
  s.interlace_mode = 2;
  s.frame_mbs_mode = 1;
  s.field_order = tff ? 0 : 1;
  s.entropy_coding_mode = 0;
  s.idr_interval = 6;
  s.num_reference_frames = 2;
  s.search_range = 16;
  s.vui_presentation = 0;
  return s;
}

// The settings of one case: CAVLC or CABAC, a fixed run of b_frames B pictures, one thread.
h264_settings mbaff_case(int w, int h, bool tff, int cabac, int b_frames) {
  h264_settings s = mbaff_settings(w, h, tff);
  s.entropy_coding_mode = cabac;
  s.reordering_delay = b_frames + 1;
  s.use_b_slices = b_frames > 0;
  s.adaptive_b_frames = 0;
  s.num_threads = 1;
  return s;
}

// Options that code `frames` pictures of the clip made last.
encode_options clip_options(int frames) {
  encode_options o;
  o.frames = frames;
  o.source = woven_frame;
  return o;
}

// Codes with one thread into *one, which libavcodec decodes to its reconstruction, then with
// eight, which give the same bytes.
void encode_one_and_eight_threads(h264_settings s, const encode_options& o, int w, int h, encoded* one) {
  s.num_threads = 1;
  *one = encode(s, o);
  ASSERT_TRUE(one->ok) << one->failure << host_log.all();
  EXPECT_EQ(decode_and_compare(one->stream, one->recon, w, h), "");
  s.num_threads = 8;
  const encoded eight = encode(s, o);
  ASSERT_TRUE(eight.ok) << eight.failure;
  EXPECT_TRUE(eight.stream == one->stream);
}

// Content sliding vertically out of the picture at the top and bottom edges, 50p: the upper half
// moves down and the lower half up by `step` rows a frame, the rows they uncover repeating the
// picture's first and last rows (what the references' borders hold), so the best vectors of the
// edge macroblocks point beyond the picture.
int g_step = 2;
std::vector<uint8_t> edge_slide_frame(int w, int h, int n) {
  auto g = [](int x, int y) {
    const double v = 128 + 55 * std::sin(x / 5.0) * std::cos(y / 4.0) + 30 * std::sin((x + 3 * y) / 7.0);
    return uint8_t(std::clamp(v, 0.0, 255.0));
  };
  const int s = g_step * n;
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[size_t(y) * w + x] = y < h / 2 ? g(x, std::max(y - s, 0)) : g(x, std::min(y + s, h - 1) + 1000);
  uint8_t* u = f.data() + size_t(w) * h;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) u[y * (w / 2) + x] = uint8_t(f[size_t(2 * y) * w + 2 * x] / 2 + 64);
  return f;
}

// Each picture's field macroblocks in libavcodec's macroblock map ('=' third of each cell), in
// decoding order: one flag per macroblock of the frame, rows of frame macroblocks.
std::vector<std::vector<uint8_t>> field_maps(const std::vector<uint8_t>& stream, int mbw) {
  const std::string file = write_temp(stream, "mbaff_map.264");
  std::string text;
  suite_test::run_command("ffmpeg -hide_banner -threads 1 -debug mb_type -i " + file + " -f null - 2>&1",
                          &text);
  std::vector<std::vector<uint8_t>> maps;
  const std::string mark = "New frame, type: ";
  for (size_t at = text.find(mark); at != std::string::npos;) {
    const size_t next = text.find(mark, at + 1);
    const std::string map = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::vector<uint8_t> flags;
    for (size_t line = map.find('\n'); line != std::string::npos && line + 1 < map.size();) {
      const size_t eol = map.find('\n', line + 1);
      const std::string row =
          map.substr(line + 1, eol == std::string::npos ? std::string::npos : eol - line - 1);
      const size_t open = row.find("] ");
      if (open == std::string::npos || row.compare(0, 5, "[h264") != 0) break;
      const std::string cells = row.substr(open + 2);
      if ((cells.size() + 2) / 3 != size_t(mbw)) break;
      for (size_t i = 2; i < cells.size() + 2; i += 3) flags.push_back(i < cells.size() && cells[i] == '=');
      line = eol;
    }
    maps.push_back(flags);
    at = next;
  }
  return maps;
}

// Blocks of field macroblocks whose list-0 vector reaches beyond their field (rows above its
// first or below its last), as libavcodec exports them (vertical components in field rows, the
// block's position in frame macroblock rows), over pictures in output order that `maps` gives
// in the same order (streams without B pictures).
struct beyond_count {
  int top = 0, bottom = 0, field_blocks = 0;
};
beyond_count field_vectors_beyond(const std::vector<uint8_t>& stream, int w, int h,
                                  const std::vector<std::vector<uint8_t>>& maps) {
  beyond_count k;
  const int mbw = w / 16, field_rows = h / 2;
  size_t picture = 0;
  std::string err;
  decode_each(
      stream, AV_CODEC_FLAG2_EXPORT_MVS, AV_CODEC_EXPORT_DATA_MVS,
      [&](const AVFrame* fr) {
        const size_t n = picture++;
        const AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_MOTION_VECTORS);
        if (!sd || n >= maps.size()) return;
        const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
        for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); ++i) {
          const AVMotionVector& v = mv[i];
          if (v.source >= 0 || v.motion_scale != 4) continue;
          const int mbx = v.dst_x / 16, mby = v.dst_y / 16;
          const size_t a = size_t(mby * mbw + mbx);
          if (a >= maps[n].size() || !maps[n][a]) continue;
          ++k.field_blocks;
          // The macroblock's rows in its field: pair row times 16, the block's offset within it.
          const int first = 16 * (mby / 2) + (v.dst_y - v.h / 2 - 16 * mby);
          const int dy = v.motion_y >> 2;  // whole rows; a fraction reads a row further
          if (first + dy < 0) ++k.top;
          if (first + v.h + dy + ((v.motion_y & 3) ? 1 : 0) > field_rows) ++k.bottom;
        }
      },
      &err);
  EXPECT_EQ(err, "");
  return k;
}

}  // namespace

// Frames of frame and field macroblock pairs with CAVLC and CABAC, top or bottom field first, I,
// P and B pictures over varied content, the pairs chosen from their source rows or by trial
// decisions: every decoded frame is the engine's reconstruction, I, P and B pictures hold both
// kinds of pair side by side (libavcodec's macroblock map), also under constrained intra
// prediction, the stream says macroblock-adaptive frames, and 1 and 8 threads give the same bytes.
TEST(avc_encode_mbaff, field_pairs_decode_exactly) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    const char* content;
    frame_source source;
    bool tff;
    int cabac, b_frames, refs, qp, slices, deblock;
    bool hrd;          // a rate with the buffer model: picture timing with pic_struct
    bool aq;           // adaptive quantisation: QPs differ between neighbours and within pairs
    bool trial;        // slow inter decisions: each pair's coding by trial decisions, not by source rows
    bool cip = false;  // constrained intra prediction: intra neighbours across pairs of the other coding
  } cases[] = {
      {"pan", pan_frame, true, 0, 0, 1, 26, 1, 1, false, false, false},
      {"pan", pan_frame, false, 0, 0, 2, 30, 2, 1, true, true, true},
      {"moving", moving_frame, true, 0, 1, 3, 22, 1, 0, true, false, false},
      {"moving", moving_frame, true, 0, 2, 2, 28, 1, 1, false, false, true},
      {"noise", noise_frame, false, 0, 2, 4, 34, 3, 1, false, false, false},
      {"pan", pan_frame, true, 1, 0, 2, 28, 1, 1, true, false, false},
      {"moving", moving_frame, false, 1, 1, 1, 24, 2, 1, false, true, false},
      {"moving", moving_frame, false, 1, 2, 2, 30, 1, 1, false, false, true},
      {"noise", noise_frame, true, 1, 3, 4, 16, 1, 1, false, false, false},
      {"scenes", scenes_frame, false, 1, 2, 3, 36, 1, 0, true, false, true},
      {"extreme", extreme_frame, true, 0, 3, 2, 20, 1, 1, false, true, false},
      {"fade", fade_frame, false, 1, 1, 2, 26, 1, 1, false, false, false},
      {"cells", cells_frame, true, 0, 2, 2, 28, 2, 1, false, false, false, true},
      {"cells", cells_frame, false, 1, 1, 2, 26, 1, 1, false, false, true, true},
      {"pan", pan_frame, false, 1, 1, 2, 24, 1, 1, false, true, true, true},
      {"scenes", scenes_frame, true, 1, 2, 3, 30, 1, 1, false, false, false, true},
  };
  const int w = 176, h = 144, frames = 8;
  int field_pictures = 0;
  int mixed[2][3] = {};   // CAVLC, CABAC: I, P and B pictures with frame and field pairs
  int mixed_cip[2] = {};  // P and B pictures with both under constrained intra prediction
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content << (c.tff ? " tff" : " bff")
                                    << (c.cabac ? " CABAC" : " CAVLC") << " B " << c.b_frames << " refs "
                                    << c.refs << " QP " << c.qp << " slices " << c.slices << " deblock "
                                    << c.deblock << " aq " << c.aq << " trial " << c.trial << " cip "
                                    << c.cip);
    ASSERT_TRUE(weave_clip(w, h, frames, c.tff, c.source));
    h264_settings s = mbaff_case(w, h, c.tff, c.cabac, c.b_frames);
    s.quant_pI = c.qp;
    s.quant_pP = c.qp + 2;
    s.quant_pB = c.qp + 4;
    // One active reference through the slices' list length (the profiles keep two frames).
    s.num_reference_frames = std::max(c.refs, 2);
    if (c.refs == 1) s.max_l0_active = 0;
    s.slice_arg = c.slices;
    s.use_deblocking_filter = c.deblock;
    // Weighted prediction asked for: the fade's P pictures carry weights.
    s.me_weighted_p_mode = s.me_weighted_b_mode = c.source == fade_frame;
    s.enable_fast_inter_decisions = c.trial ? 0 : 1;
    s.constrained_intra = c.cip;
    for (int k = 0; k < 3; ++k) s.adaptive_quant_strength[k] = c.aq ? 50 : 0;
    if (c.hrd) {
      s.bit_rate_mode = 2;
      s.hrd_maintain = 1;
      s.bit_rate = 1000000;
      s.max_bit_rate = 1536000;
      s.vbv_buffer_units = 1;
      s.bit_rate_buffer_size = 1536000;
    }
    host_log.clear();
    ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << host_log.all();
    encoded one;
    ASSERT_NO_FATAL_FAILURE(encode_one_and_eight_threads(s, clip_options(frames), w, h, &one));
    const auto frame_only = traced_all(one.stream, "frame_mbs_only_flag");
    const auto adaptive = traced_all(one.stream, "mb_adaptive_frame_field_flag");
    const auto field_pic = traced_all(one.stream, "field_pic_flag");
    ASSERT_FALSE(frame_only.empty());
    EXPECT_EQ(frame_only.front(), 0);
    ASSERT_FALSE(adaptive.empty());
    EXPECT_EQ(adaptive.front(), 1);
    ASSERT_EQ(field_pic.size(), size_t(frames * c.slices));
    for (long long v : field_pic) EXPECT_EQ(v, 0);
    // Interlaced frames; picture timing carries the field order (pic_struct 3 or 4).
    const auto probed = probe_fields(one.stream);
    ASSERT_EQ(probed.size(), size_t(frames));
    for (const auto& p : probed) {
      EXPECT_EQ(p.first, 1);
      if (c.hrd) EXPECT_EQ(p.second, c.tff ? 1 : 0);
    }
    const auto pic_struct = traced_all(one.stream, "pic_struct");
    ASSERT_EQ(pic_struct.size(), c.hrd ? size_t(frames) : 0u);
    for (long long v : pic_struct) EXPECT_EQ(v, c.tff ? 3 : 4);
    const auto kinds = field_and_frame_pictures(one.stream);
    field_pictures += kinds.field;
    for (int t = 0; t < 3; ++t) mixed[c.cabac][t] += kinds.mixed[t];
    if (c.cip)
      for (int t = 0; t < 2; ++t) mixed_cip[t] += kinds.mixed[1 + t];
    std::printf(
        "%s %s B %d%s%s: %zu bytes, %d field and %d frame macroblock pairs; pictures with both: I %d, P %d, "
        "B %d\n",
        c.content, c.cabac ? "CABAC" : "CAVLC", c.b_frames, c.trial ? " trial" : "",
        c.cip ? " constrained intra" : "", one.stream.size(), kinds.field_pairs, kinds.frame_pairs,
        kinds.mixed[0], kinds.mixed[1], kinds.mixed[2]);
  }
  // Both pair codings occurred, side by side in I, P and B pictures with either entropy coder.
  EXPECT_GT(field_pictures, 0);
  for (int e = 0; e < 2; ++e)
    for (int t = 0; t < 3; ++t) EXPECT_GT(mixed[e][t], 0) << (e ? "CABAC " : "CAVLC ") << "IPB"[t];
  for (int t = 0; t < 2; ++t)
    EXPECT_GT(mixed_cip[t], 0) << "constrained intra "
                               << "PB"[t];
}

// Every CPU level codes the pairs to the same bytes, with CAVLC and with CABAC.
TEST(avc_encode_mbaff, same_bytes_at_every_cpu_level) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 176, h = 144, frames = 6;
  ASSERT_TRUE(weave_clip(w, h, frames, true));
  for (const int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    h264_settings s = mbaff_case(w, h, true, cabac, 1);
    s.cpu_opt = 0;
    const encode_options o = clip_options(frames);
    const encoded ref = encode(s, o);
    ASSERT_TRUE(ref.ok) << ref.failure;
    ASSERT_EQ(decode_and_compare(ref.stream, ref.recon, w, h), "");
    for (int level = 1; level <= 6; ++level) {
      s.cpu_opt = level;
      s.num_threads = 8;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      EXPECT_TRUE(e.stream == ref.stream) << "level " << level;
    }
  }
}

// The interlaced clip as macroblock-adaptive frames and as progressive frames at the same QPs:
// both sizes and PSNRs go to the log, and the field pairs must be the smaller stream.
TEST(avc_encode_mbaff, field_pairs_against_progressive_frames_at_equal_qp) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 352, h = 288, frames = 10;
  ASSERT_TRUE(make_testsrc_clip(w, h, frames, true));
  const encode_options o = clip_options(frames);
  coded_clip c[2];
  for (int k = 0; k < 2; ++k) {
    h264_settings s = mbaff_settings(w, h, true);
    s.interlace_mode = k ? 2 : 0;
    s.frame_mbs_mode = k;
    c[k] = code_at_qp30(s, o, w, h, frames);
    ASSERT_EQ(c[k].failure, "");
  }
  std::printf(
      "interlaced clip %dx%d, %d frames, QP 30: progressive frames %zu bytes %.2f dB, macroblock-adaptive "
      "frames %zu bytes %.2f dB\n",
      w, h, frames, c[0].bytes, c[0].psnr, c[1].bytes, c[1].psnr);
  EXPECT_LT(c[1].bytes, c[0].bytes);
}

// Interlaced video types through avc_encode with interlace_mode=2: each codes macroblock-adaptive
// frames at its preset's profile and level, decoded to its reconstruction, with the preset's
// entropy coder and with CAVLC.
TEST(avc_encode_mbaff, interlaced_presets_as_macroblock_adaptive_frames_through_avc_encode) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    const char* type;
    int w, h;
    const char* profile;
    int level;
  } presets[] = {{"dvd", 720, 576, "Main", 31}, {"bd-hd", 1920, 1080, "High", 41}};
  const int frames = 2;
  for (const auto& p : presets) {
    ASSERT_TRUE(weave_clip(p.w, p.h, frames, true));
    for (const char* entropy : {"", "entropy_coding_mode=0"}) {
      SCOPED_TRACE(testing::Message() << p.type << " " << entropy);
      std::vector<uint8_t> stream;
      ASSERT_EQ(avc_encode_preset(SUITE_TOOL_DIR, p.type, p.w, p.h, frames,
                                  std::string("interlace_mode=2 ") + entropy, p.profile, p.level, &stream),
                "");
      const auto adaptive = traced_all(stream, "mb_adaptive_frame_field_flag");
      ASSERT_FALSE(adaptive.empty());
      EXPECT_EQ(adaptive.front(), 1);
    }
  }
}

// A user-data item waiting for the next parameter sets goes into the I picture that carries them,
// however many times the picture is coded while its pairs are chosen.
TEST(avc_encode_mbaff, user_data_survives_the_choice_of_pairs) {
  const int w = 64, h = 64;
  h264_settings s = mbaff_settings(w, h, true);
  s.idr_interval = 2;  // parameter sets with every second picture
  s.bit_rate_mode = 1;
  s.use_b_slices = 0;
  s.reordering_delay = 1;
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  byte_sink out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  std::vector<uint8_t> payload(24);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x30 + i);  // UUID and text
  h264_user_data item{2, intptr_t(payload.size()), payload.data(), 0, 0};
  void* opts[1] = {&item};
  for (int n = 0; n < 3; ++n) {
    const auto pic = moving_frame(w, h, n);
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), n == 1 ? 0x10000u : 0u,
                                   n == 1 ? opts : nullptr),
              0);
  }
  ASSERT_EQ(h264OutVideoDone(enc, 0), 0);
  h264OutVideoFree(enc);
  EXPECT_NE(std::search(out.bytes.begin(), out.bytes.end(), payload.begin(), payload.end()), out.bytes.end());
  std::string err;
  EXPECT_EQ(decode(out.bytes, &err).size(), 3u);
  EXPECT_EQ(err, "");
}

// Progressive motion in macroblock-adaptive frames: the P and B pictures take frame pairs after
// the first P picture's trial (references read as frames, B direct from frame macroblocks), and
// decode exactly with CAVLC and CABAC, for 1 and 8 threads.
TEST(avc_encode_mbaff, progressive_motion_takes_frame_pairs_in_p_and_b_pictures) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 176, h = 144;
  for (const int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    h264_settings s = mbaff_case(w, h, true, cabac, 2);
    s.num_reference_frames = 3;
    s.allow_out_of_pic_mvs = 1;
    encode_options o;
    o.frames = 10;
    o.source = slow_pan_frame;
    encoded one;
    ASSERT_NO_FATAL_FAILURE(encode_one_and_eight_threads(s, o, w, h, &one));
    EXPECT_GT(field_and_frame_pictures(one.stream).frame_inter, 0);
  }
}

// A fade woven into interlaced frames, coded as frames of frame and field pairs with weighted
// prediction asked for: macroblock-adaptive frames carry no explicit weights (the engine turns
// WeightedPred off for them), so the stream is the one coded without weights, decodes exactly, and
// 1 and 8 threads give the same bytes; field pictures of the same fade keep their weights.
TEST(avc_encode_mbaff, weighted_prediction_is_off_in_macroblock_adaptive_frames) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 176, h = 128, frames = 8;
  ASSERT_TRUE(weave_clip(w, h, frames, true, fade_frame));
  auto weight_flags = [](const std::vector<uint8_t>& stream) {
    long long flags = 0;
    for (const char* name : {"luma_weight_l0_flag[0]", "luma_weight_l0_flag[1]"})
      for (long long v : traced_all(stream, name)) flags += v;
    return flags;
  };
  for (const int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    h264_settings s = mbaff_case(w, h, true, cabac, 1);
    const encode_options o = clip_options(frames);
    s.me_weighted_p_mode = 0;
    const encoded plain = encode(s, o);
    ASSERT_TRUE(plain.ok) << plain.failure;
    s.me_weighted_p_mode = 1;
    host_log.clear();
    ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << host_log.all();
    encoded asked;
    ASSERT_NO_FATAL_FAILURE(encode_one_and_eight_threads(s, o, w, h, &asked));
    EXPECT_EQ(weight_flags(asked.stream), 0);
    EXPECT_TRUE(asked.stream == plain.stream);
    // The same fade as field pictures is weighted.
    s.interlace_mode = 1;
    s.num_threads = 1;
    const encoded fields = encode(s, o);
    ASSERT_TRUE(fields.ok) << fields.failure;
    EXPECT_EQ(decode_and_compare(fields.stream, fields.recon, w, h), "");
    EXPECT_GT(weight_flags(fields.stream), 0);
  }
}

// Content sliding out of the picture at its top and bottom edges: field macroblocks take vectors
// reaching beyond their field (into borders that repeat the field's own rows, not the frame's),
// and the stream decodes exactly with CAVLC and CABAC, with P and B pictures, 1 and 8
// threads giving the same bytes.
TEST(avc_encode_mbaff, field_vectors_beyond_the_picture_decode_exactly) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    bool tff;
    int cabac, b_frames, step;
    bool trial;
  } cases[] = {
      {true, 0, 0, 2, false},
      {false, 1, 0, 3, true},
      {true, 1, 2, 2, false},
      {false, 0, 1, 1, true},
  };
  const int w = 160, h = 128, frames = 6;
  beyond_count beyond;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.tff ? "tff" : "bff") << (c.cabac ? " CABAC" : " CAVLC") << " B "
                                    << c.b_frames << " step " << c.step << " trial " << c.trial);
    g_step = c.step;
    ASSERT_TRUE(weave_clip(w, h, frames, c.tff, edge_slide_frame));
    h264_settings s = mbaff_case(w, h, c.tff, c.cabac, c.b_frames);
    s.allow_out_of_pic_mvs = 1;
    s.enable_fast_inter_decisions = c.trial ? 0 : 1;
    encoded one;
    ASSERT_NO_FATAL_FAILURE(encode_one_and_eight_threads(s, clip_options(frames), w, h, &one));
    if (c.b_frames == 0) {
      const beyond_count k = field_vectors_beyond(one.stream, w, h, field_maps(one.stream, w / 16));
      std::printf("edge slide %s %s step %d: %d field blocks, %d beyond the top, %d beyond the bottom\n",
                  c.tff ? "tff" : "bff", c.cabac ? "CABAC" : "CAVLC", c.step, k.field_blocks, k.top,
                  k.bottom);
      beyond.top += k.top;
      beyond.bottom += k.bottom;
    }
  }
  EXPECT_GT(beyond.top, 0);
  EXPECT_GT(beyond.bottom, 0);
}
