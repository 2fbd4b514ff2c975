// Interlaced coding as field pictures through the exported functions: an interlaced clip woven
// by ffmpeg's interlace filter from 50p motion, decoded by libavcodec to exactly the engine's
// reconstruction, the field order and field flags as ffprobe and trace_headers read them, the
// same bytes for any number of threads, and the video types' presets through avc_encode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

bool have_ffmpeg() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

using namespace enc_test::interlace;

h264_settings field_settings(int w, int h, bool tff) {
  h264_settings s = base_settings(w, h);
  s.interlace_mode = 1;
  s.frame_mbs_mode = 1;
  s.field_order = tff ? 0 : 1;
  s.entropy_coding_mode = 0;
  s.idr_interval = 6;
  s.num_reference_frames = 2;
  s.search_range = 16;
  s.vui_presentation = 0;
  return s;
}

}  // namespace

// Field pairs of I and P fields, top or bottom field first: every decoded frame is the engine's
// reconstruction, the stream says field pictures in the order asked, and 1 and 8 threads give
// the same bytes.
TEST(avc_encode_fields, field_pairs_decode_exactly_in_the_order_asked) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    bool tff;
    int slices, refs, level, deblock;
    bool hrd;  // a rate with the buffer model: picture timing with pic_struct
    int b_frames;
  } cases[] = {
      {true, 1, 2, 9, 1, false, 0},  {false, 1, 2, 9, 1, true, 0}, {true, 2, 3, 13, 1, true, 0},
      {false, 3, 4, 5, 0, false, 0}, {true, 1, 2, 9, 1, false, 1}, {false, 2, 3, 12, 1, true, 3},
      {true, 1, 4, 15, 1, false, 2},
  };
  const int w = 176, h = 144, frames = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.tff ? "tff" : "bff") << " slices " << c.slices << " refs " << c.refs
                                    << " level " << c.level << " B " << c.b_frames);
    ASSERT_TRUE(weave_clip(w, h, frames, c.tff));
    h264_settings s = field_settings(w, h, c.tff);
    h264OutVideoPerformance(&s, 0, c.level, 0);
    s.entropy_coding_mode = 0;
    s.reordering_delay = c.b_frames + 1;
    s.use_b_slices = c.b_frames > 0;
    s.adaptive_b_frames = 0;
    s.slice_arg = c.slices;
    s.num_reference_frames = c.refs;
    s.use_deblocking_filter = c.deblock;
    s.num_threads = 1;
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
    encode_options o;
    o.frames = frames;
    o.source = woven_frame;
    const encoded one = encode(s, o);
    ASSERT_TRUE(one.ok) << one.failure << host_log.all();
    EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
    // Each frame is two field pictures in the order asked.
    const auto probed = probe_fields(one.stream);
    ASSERT_EQ(probed.size(), size_t(frames));
    for (const auto& p : probed) EXPECT_EQ(p, std::make_pair(1, c.tff ? 1 : 0));
    const auto field_pic = traced_all(one.stream, "field_pic_flag");
    const auto bottom = traced_all(one.stream, "bottom_field_flag");
    const auto frame_only = traced_all(one.stream, "frame_mbs_only_flag");
    const auto adaptive = traced_all(one.stream, "mb_adaptive_frame_field_flag");
    ASSERT_FALSE(adaptive.empty());
    EXPECT_EQ(adaptive.front(), 0);
    const auto pic_struct = traced_all(one.stream, "pic_struct");
    ASSERT_FALSE(frame_only.empty());
    EXPECT_EQ(frame_only.front(), 0);
    ASSERT_EQ(field_pic.size(), size_t(2 * frames * c.slices));
    for (long long v : field_pic) EXPECT_EQ(v, 1);
    ASSERT_EQ(bottom.size(), field_pic.size());
    ASSERT_EQ(pic_struct.size(), c.hrd ? size_t(2 * frames) : 0u);
    for (size_t i = 0; i < bottom.size(); ++i) {
      const bool second = (i / size_t(c.slices)) % 2 == 1;
      EXPECT_EQ(bottom[i], (second == c.tff) ? 1 : 0) << i;
    }
    for (size_t i = 0; i < pic_struct.size(); ++i)
      EXPECT_EQ(pic_struct[i], ((i % 2 == 1) == c.tff) ? 2 : 1) << i;
    // The same bytes with eight threads.
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(eight.stream == one.stream);
  }
}

// CABAC field pairs: I, P and B fields over varied content, quantisers and tools, every decoded
// frame the engine's reconstruction, with the same bytes for one and eight threads.
TEST(avc_encode_fields, cabac_field_pairs_decode_exactly) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    const char* content;
    frame_source source;
    bool tff;
    int b_frames, refs, qp, profile;  // profile 3 High (8x8 transform), 1 Main (4x4 only)
    int weighted, slices;
  } cases[] = {
      {"pan", pan_frame, true, 0, 2, 28, 3, 0, 1},         {"pan", pan_frame, false, 1, 3, 22, 3, 0, 2},
      {"moving", moving_frame, true, 2, 4, 16, 3, 0, 1},   {"moving", moving_frame, false, 3, 2, 34, 1, 0, 1},
      {"noise", noise_frame, true, 1, 2, 10, 3, 0, 1},     {"noise", noise_frame, false, 0, 2, 40, 1, 0, 3},
      {"fade", fade_frame, true, 0, 3, 26, 3, 1, 1},       {"fade", fade_frame, false, 2, 2, 30, 1, 1, 1},
      {"extreme", extreme_frame, true, 1, 2, 20, 3, 0, 1}, {"scenes", scenes_frame, false, 3, 4, 24, 3, 1, 2},
  };
  const int w = 176, h = 144, frames = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content << (c.tff ? " tff" : " bff") << " B " << c.b_frames
                                    << " refs " << c.refs << " QP " << c.qp << " profile " << c.profile
                                    << " weighted " << c.weighted << " slices " << c.slices);
    ASSERT_TRUE(weave_clip(w, h, frames, c.tff, c.source));
    h264_settings s = field_settings(w, h, c.tff);
    s.entropy_coding_mode = 1;
    s.profile_id = c.profile;
    if (c.profile < 3) s.enable_intra_8x8 = s.enable_inter_8x8 = 0;
    s.quant_pI = c.qp;
    s.quant_pP = c.qp + 2;
    s.quant_pB = c.qp + 4;
    s.reordering_delay = c.b_frames + 1;
    s.use_b_slices = c.b_frames > 0;
    s.adaptive_b_frames = 0;
    s.num_reference_frames = c.refs;
    s.me_weighted_p_mode = c.weighted;
    s.slice_arg = c.slices;
    s.num_threads = 1;
    host_log.clear();
    ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << host_log.all();
    encode_options o;
    o.frames = frames;
    o.source = woven_frame;
    const encoded one = encode(s, o);
    ASSERT_TRUE(one.ok) << one.failure << host_log.all();
    EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
    const auto cabac = traced_all(one.stream, "entropy_coding_mode_flag");
    ASSERT_FALSE(cabac.empty());
    EXPECT_EQ(cabac.front(), 1);
    const auto field_pic = traced_all(one.stream, "field_pic_flag");
    ASSERT_EQ(field_pic.size(), size_t(2 * frames * c.slices));
    for (long long v : field_pic) EXPECT_EQ(v, 1);
    for (const auto& p : probe_fields(one.stream)) EXPECT_EQ(p, std::make_pair(1, c.tff ? 1 : 0));
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(eight.stream == one.stream);
  }
}

namespace {

// nal_ref_idc of every B slice, from trace_headers (each slice header follows its NAL header).
std::vector<long long> b_slice_ref_idc(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "refb.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  std::vector<long long> out;
  long long ref_idc = -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    const size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    const long long v = std::stoll(line.substr(eq + 3));
    if (line.find(" nal_ref_idc ") != std::string::npos) ref_idc = v;
    if (line.find(" slice_type ") != std::string::npos && v % 5 == 1) out.push_back(ref_idc);
  }
  return out;
}

}  // namespace

// Reference and pyramid B pictures with interlace, field pictures and macroblock-adaptive
// frames alike: the 8-bit profiles refuse them (C013) in the check and in h264OutVideoNew, and
// the corrected settings code; High 10 passes the record's rules, so the check names that its B
// pictures stay non-reference, and the stream shows it. Every stream decodes to exactly the
// reconstruction, with the same bytes for one and eight threads.
TEST(avc_encode_fields, reference_b_pictures_with_interlace) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    int interlace, cabac, b_frames, pyramid, refs, profile;  // profile 1 Main, 3 High, 4 High 10
  } cases[] = {
      {1, 0, 3, 1, 4, 1}, {2, 1, 2, 0, 3, 3}, {1, 1, 2, 0, 2, 3}, {2, 0, 3, 1, 3, 1},
      {1, 1, 3, 1, 3, 4}, {2, 0, 3, 1, 4, 4}, {1, 0, 2, 0, 3, 4}, {2, 1, 2, 0, 3, 4},
  };
  const int w = 176, h = 144, frames = 9;
  ASSERT_TRUE(weave_clip(w, h, frames, true));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interlace " << c.interlace << " cabac " << c.cabac << " B "
                                    << c.b_frames << " pyramid " << c.pyramid << " refs " << c.refs
                                    << " profile " << c.profile);
    h264_settings s = field_settings(w, h, true);
    s.interlace_mode = c.interlace;
    s.profile_id = c.profile;
    if (c.profile < 3) s.enable_intra_8x8 = s.enable_inter_8x8 = 0;
    s.entropy_coding_mode = c.cabac;
    s.reordering_delay = c.b_frames + 1;
    s.use_b_slices = 1;
    s.adaptive_b_frames = 0;
    s.b_slice_reference = 1;
    s.b_slice_pyramid = c.pyramid;
    s.num_reference_frames = c.refs;
    s.num_threads = 1;
    const bool refused = c.profile < 4;
    host_log.clear();
    h264_settings asked = s;
    EXPECT_EQ(h264OutVideoChkSettings(lookup, &asked, 0, 0), refused ? H264_CHECK_ERRORS : H264_CHECK_OK)
        << host_log.all();
    const std::string tail = "' must be 0 if 'interlace_mode' is " + std::to_string(c.interlace) + ".";
    const std::string pname = c.profile == 1 ? "Main" : "High";
    const std::string c013 = "C013:H.264 Validation Error: In '" + pname + "' profile, '";
    EXPECT_EQ(host_log.mentions(c013 + "b_slice_reference" + tail), refused) << host_log.all();
    EXPECT_EQ(host_log.mentions(c013 + "b_slice_pyramid" + tail), refused && c.pyramid) << host_log.all();
    EXPECT_EQ(host_log.mentions("interlaced B pictures are not references"), !refused) << host_log.all();
    // h264OutVideoNew agrees with the check.
    host_log.clear();
    void* enc = h264OutVideoNew(lookup, &s);
    EXPECT_EQ(enc != nullptr, !refused) << host_log.all();
    if (enc) h264OutVideoFree(enc);
    if (refused) {
      EXPECT_TRUE(host_log.mentions(c013 + "b_slice_reference" + tail)) << host_log.all();
      EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT, 0), H264_CHECK_CORRECTED);
      EXPECT_EQ(s.b_slice_reference, 0);
      EXPECT_EQ(s.b_slice_pyramid, 0);
      host_log.clear();
      ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << host_log.all();
    }
    encode_options o;
    o.frames = frames;
    o.source = woven_frame;
    const encoded one = encode(s, o);
    ASSERT_TRUE(one.ok) << one.failure << host_log.all();
    EXPECT_EQ(decode_and_compare(one.stream, one.recon, w, h), "");
    const auto adaptive = traced_all(one.stream, "mb_adaptive_frame_field_flag");
    ASSERT_FALSE(adaptive.empty());
    EXPECT_EQ(adaptive.front(), c.interlace == 2 ? 1 : 0);
    const auto b_refs = b_slice_ref_idc(one.stream);
    EXPECT_FALSE(b_refs.empty());
    for (long long v : b_refs) EXPECT_EQ(v, 0);
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(eight.stream == one.stream);
  }
}

// Every CPU level codes the fields to the same bytes, with CAVLC and with CABAC.
TEST(avc_encode_fields, same_bytes_at_every_cpu_level) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 176, h = 144, frames = 6;
  ASSERT_TRUE(weave_clip(w, h, frames, true));
  for (const int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    h264_settings s = field_settings(w, h, true);
    s.entropy_coding_mode = cabac;
    s.reordering_delay = 2;
    s.use_b_slices = 1;
    s.adaptive_b_frames = 0;
    s.cpu_opt = 0;
    s.num_threads = 1;
    encode_options o;
    o.frames = frames;
    o.source = woven_frame;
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

// A level that does not allow interlaced coding: the check says so in its own words, New
// refuses, and the corrected record codes progressive frames.
TEST(avc_encode_fields, level_without_interlace_is_named_and_corrected) {
  const int w = 176, h = 144;
  h264_settings s = field_settings(w, h, true);
  s.profile_id = 1;
  s.level_id = 13;
  s.enable_intra_8x8 = s.enable_inter_8x8 = 0;
  host_log.clear();
  EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_ERRORS);
  EXPECT_TRUE(host_log.mentions("C020:H.264 Validation Error: interlace_mode must be 0 for Main Level 1.3."))
      << host_log.all();
  EXPECT_EQ(h264OutVideoNew(lookup, &s), nullptr);
  EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT, 0), H264_CHECK_CORRECTED);
  EXPECT_EQ(s.interlace_mode, 0);
  EXPECT_EQ(s.level_id, 13);
  EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << host_log.all();
  encode_options o;
  o.frames = 2;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
}

namespace {}  // namespace

// The interlaced clip as field pictures and as progressive frames at the same QPs: both sizes
// and PSNRs go to the log; the fields must not lose to the woven frames on a clip in motion.
TEST(avc_encode_fields, field_pictures_against_progressive_frames_at_equal_qp) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 352, h = 288, frames = 10;
  ASSERT_TRUE(weave_clip(w, h, frames, true));
  encode_options o;
  o.frames = frames;
  o.source = woven_frame;
  coded_clip c[2];
  for (int interlaced = 0; interlaced < 2; ++interlaced) {
    h264_settings s = field_settings(w, h, true);
    s.interlace_mode = interlaced;
    s.frame_mbs_mode = interlaced;
    c[interlaced] = code_at_qp30(s, o, w, h, frames);
    ASSERT_EQ(c[interlaced].failure, "");
  }
  std::printf(
      "interlaced clip %dx%d, %d frames, QP 30: progressive frames %zu bytes %.2f dB, field pictures %zu "
      "bytes %.2f dB\n",
      w, h, frames, c[0].bytes, c[0].psnr, c[1].bytes, c[1].psnr);
  EXPECT_LT(c[1].bytes, c[0].bytes);
}

namespace {

// Packed pictures whose two fields carry different colours: the top field's rows one colour, the
// bottom field's another.
std::vector<uint8_t> yuy2_two_fields(int w, int h, int) {
  std::vector<uint8_t> p(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* q = &p[(size_t(y) * w + x) * 2];
      q[0] = q[2] = 128;
      q[1] = (y & 1) ? 192 : 64;  // Cb
      q[3] = 128;
    }
  return p;
}
std::vector<uint8_t> uyvy_two_fields(int w, int h, int) {
  std::vector<uint8_t> p(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      uint8_t* q = &p[(size_t(y) * w + x) * 2];
      q[0] = (y & 1) ? 200 : 56;  // Cb
      q[1] = q[3] = 100;
      q[2] = 128;
    }
  return p;
}
std::vector<uint8_t> bgr4_two_fields(int w, int h, int) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = (y & 1) ? 220 : 20;  // blue
      q[1] = 60;
      q[2] = (y & 1) ? 20 : 220;  // red
      q[3] = 255;
    }
  return p;
}

std::vector<uint8_t> bgr3_two_fields(int w, int h, int) {
  std::vector<uint8_t> p(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 3];
      q[0] = (y & 1) ? 230 : 30;  // blue
      q[1] = 90;
      q[2] = (y & 1) ? 30 : 230;  // red
    }
  return p;
}
std::vector<uint8_t> vuya_two_fields(int w, int h, int) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = 128;                 // Cr
      q[1] = (y & 1) ? 190 : 60;  // Cb
      q[2] = 110;
      q[3] = 255;
    }
  return p;
}

}  // namespace

// Interlaced packed input takes the converters' field path: each chroma row comes from rows of
// one field, so neighbouring chroma rows keep the two fields' colours apart; progressive coding
// blends the fields into equal rows.
TEST(avc_encode_fields, packed_input_of_an_interlaced_picture_keeps_each_fields_chroma) {
  const int w = 64, h = 64;
  struct {
    const char* fourcc;
    int bytes_per_pixel;
    frame_source source;
  } layouts[] = {{"YUY2", 2, yuy2_two_fields},
                 {"UYVY", 2, uyvy_two_fields},
                 {"VUYA", 4, vuya_two_fields},
                 {"BGR4", 4, bgr4_two_fields},
                 {"BGR3", 3, bgr3_two_fields}};
  for (const auto& l : layouts)
    for (int interlaced = 0; interlaced < 2; ++interlaced) {
      SCOPED_TRACE(testing::Message() << l.fourcc << (interlaced ? " fields" : " frames"));
      h264_settings s = field_settings(w, h, true);
      s.interlace_mode = interlaced;
      s.frame_mbs_mode = interlaced;
      s.quant_pI = s.quant_pP = s.quant_pB = 12;
      encode_options o;
      o.frames = 2;
      o.source = l.source;
      o.fourcc = fcc(l.fourcc);
      o.pitch = l.bytes_per_pixel * w;
      o.preview = false;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << e.failure;
      std::string err;
      const auto pictures = decode(e.stream, &err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(pictures.size(), 2u);
      const uint8_t* cb = pictures[0].data() + size_t(w) * h;
      for (int y = 0; y + 1 < h / 2; ++y) {
        const int a = cb[size_t(y) * (w / 2) + w / 4], b = cb[size_t(y + 1) * (w / 2) + w / 4];
        if (interlaced)
          EXPECT_GT(std::abs(a - b), 40) << "rows " << y << ", " << y + 1;
        else
          EXPECT_LE(std::abs(a - b), 2) << "rows " << y << ", " << y + 1;
      }
    }
}

// A fade in field pictures: the P fields carry explicit luma weights, also for references of the
// other parity, and decode to the reconstruction.
TEST(avc_encode_fields, weighted_p_fields_on_a_fade) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 160, h = 128;
  h264_settings s = field_settings(w, h, false);
  s.me_weighted_p_mode = 1;
  s.idr_interval = 12;
  s.num_reference_frames = 2;
  encode_options o;
  o.frames = 8;
  o.source = fade_frame;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
  const auto flags = traced_all(e.stream, "luma_weight_l0_flag[0]");
  const auto flags1 = traced_all(e.stream, "luma_weight_l0_flag[1]");
  long long used = 0;
  for (long long v : flags) used += v;
  for (long long v : flags1) used += v;
  EXPECT_GT(used, 0);
}

// The second field of an I frame is a P field predicting from the first, except in an intra-only
// stream, where both fields are I fields.
TEST(avc_encode_fields, second_field_of_an_i_frame) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 96, h = 64, frames = 3;
  for (const int idr_interval : {1, 6}) {
    h264_settings s = field_settings(w, h, true);
    s.idr_interval = idr_interval;
    encode_options o;
    o.frames = frames;
    o.source = pan_frame;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
    const auto types = traced_all(e.stream, "slice_type");
    ASSERT_EQ(types.size(), size_t(2 * frames));
    EXPECT_EQ(types[0], 7);  // I, every slice of the picture I
    EXPECT_EQ(types[1], idr_interval == 1 ? 7 : 5) << idr_interval;
  }
}

// An NTSC-like picture whose height is no multiple of 32: each field is coded with padding rows
// that the cropping takes off again, at 30000/1001 frames per second, bottom field first.
TEST(avc_encode_fields, ntsc_height_is_padded_and_cropped) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 176, h = 120, frames = 6;
  ASSERT_TRUE(weave_clip(w, h, frames, false));
  h264_settings s = field_settings(w, h, false);
  s.frame_rate = 30000.0 / 1001.0;
  s.time_scale = 60000;
  s.num_units_in_tick = 1001;
  s.reordering_delay = 3;
  s.use_b_slices = 1;
  s.adaptive_b_frames = 0;
  host_log.clear();
  ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << host_log.all();
  encode_options o;
  o.frames = frames;
  o.source = woven_frame;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
  const auto probed = probe_fields(e.stream);
  ASSERT_EQ(probed.size(), size_t(frames));
  for (const auto& p : probed) EXPECT_EQ(p, std::make_pair(1, 0));
  EXPECT_EQ(traced_all(e.stream, "pic_height_in_map_units_minus1").front(), 3);  // 4 rows of 16 per field
  EXPECT_EQ(traced_all(e.stream, "frame_crop_bottom_offset").front(), 2);        // 8 rows in units of 4
}

// The interlaced video types' presets through avc_encode: each codes field pictures at its own
// profile and level, top field first, decoded to its reconstruction, with its own defaults (CABAC)
// and with CAVLC.
TEST(avc_encode_fields, interlaced_presets_through_avc_encode) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct {
    const char* type;
    int w, h;
    const char* profile;
    int level;
  } presets[] = {
      {"svcd", 480, 576, "Main", 31},     {"dvd", 720, 576, "Main", 31},
      {"high-dvd", 720, 576, "High", 32}, {"bd-sd", 720, 576, "High", 32},
      {"high", 1920, 1080, "High", 41},   {"hd-dvd", 1920, 1080, "High", 41},
      {"bd-hd", 1920, 1080, "High", 41},  {"hdv-hd2", 1920, 1080, "High", 41},
      {"avchd", 1920, 1080, "High", 41},  {"redundant", 1920, 1080, "High", 41},
  };
  const int frames = 2;
  for (const auto& p : presets) {
    if (g_woven.w != p.w || g_woven.h != p.h) {
      ASSERT_TRUE(weave_clip(p.w, p.h, frames, true));
    }
    for (const char* assignments : {"", "entropy_coding_mode=0"}) {
      SCOPED_TRACE(testing::Message() << p.type << " " << assignments);
      std::vector<uint8_t> stream;
      ASSERT_EQ(avc_encode_preset(SUITE_TOOL_DIR, p.type, p.w, p.h, frames, assignments, p.profile, p.level,
                                  &stream),
                "");
      for (const auto& f : probe_fields(stream)) EXPECT_EQ(f, std::make_pair(1, 1));
      const auto cabac = traced_all(stream, "entropy_coding_mode_flag");
      ASSERT_FALSE(cabac.empty());
      EXPECT_EQ(cabac.front(), *assignments ? 0 : 1);
    }
  }
}

// Intra-only field pairs without reference frames, every second I frame not an IDR: the first
// field of each frame is still kept for its pair as the H.264 sliding window keeps one frame.
TEST(avc_encode_fields, intra_fields_without_reference_frames) {
  const int w = 96, h = 64;
  h264_settings s = field_settings(w, h, true);
  s.idr_interval = 1;
  s.idr_frequency = 2;
  s.num_reference_frames = 0;
  s.profile_id = 4;  // High 10 allows no reference frames
  host_log.clear();
  ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), 0) << host_log.all();
  encode_options o;
  o.frames = 5;
  o.source = pan_frame;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(e.recon.size(), 5u);
  EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "");
}

// Adaptive quantisation measures each field through its own rows: the masked field pictures
// differ from the unmasked ones and still decode to the reconstruction, with one and eight
// threads alike.
TEST(avc_encode_fields, masking_spreads_the_qps_of_each_field) {
  const int w = 176, h = 144;
  h264_settings s = field_settings(w, h, true);
  s.reordering_delay = 2;
  s.use_b_slices = 1;
  s.adaptive_b_frames = 0;
  encode_options o;
  o.frames = 6;
  o.source = moving_frame;
  s.adaptive_quant_strength[0] = s.adaptive_quant_strength[1] = s.adaptive_quant_strength[2] = 0;
  const encoded plain = encode(s, o);
  ASSERT_TRUE(plain.ok) << plain.failure;
  s.adaptive_quant_strength[0] = 40;
  s.adaptive_quant_strength[1] = 40;
  s.adaptive_quant_strength[2] = 60;
  s.num_threads = 1;
  const encoded masked = encode(s, o);
  ASSERT_TRUE(masked.ok) << masked.failure;
  EXPECT_FALSE(masked.stream == plain.stream);
  EXPECT_EQ(decode_and_compare(masked.stream, masked.recon, w, h), "");
  s.num_threads = 8;
  const encoded eight = encode(s, o);
  ASSERT_TRUE(eight.ok) << eight.failure;
  EXPECT_TRUE(eight.stream == masked.stream);
}
