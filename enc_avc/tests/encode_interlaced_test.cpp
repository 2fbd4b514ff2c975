// Interlaced coding as field pictures through the exported functions: an interlaced clip woven
// by ffmpeg's interlace filter from 50p motion, decoded by libavcodec to exactly the engine's
// reconstruction, the field order and field flags as ffprobe and trace_headers read them, the
// same bytes for any number of threads, and the video types' presets through avc_encode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The woven clip the frame source hands out.
std::vector<uint8_t> g_clip;
int g_clip_w = 0, g_clip_h = 0;

std::vector<uint8_t> clip_frame(int w, int h, int n) {
  const size_t size = size_t(w) * h * 3 / 2;
  const size_t frames = g_clip.size() / size;
  const size_t k = frames ? size_t(n) % frames : 0;
  return std::vector<uint8_t>(g_clip.begin() + ptrdiff_t(k * size), g_clip.begin() + ptrdiff_t((k + 1) * size));
}

// `frames` interlaced frames: twice as many frames of 50p motion woven into fields, top or bottom
// field first, by ffmpeg's interlace filter.
bool make_clip(int w, int h, int frames, bool tff) {
  std::vector<uint8_t> progressive;
  for (int n = 0; n < 2 * frames; ++n) {
    const std::vector<uint8_t> f = pan_frame(w, h, n);
    progressive.insert(progressive.end(), f.begin(), f.end());
  }
  const std::string in = write_temp(progressive, "p50.yuv");
  const std::string out = in + (tff ? ".tff.yuv" : ".bff.yuv");
  std::string log;
  const int rc = suite_test::run_command("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) +
                                             "x" + std::to_string(h) + " -r 50 -i " + in +
                                             " -vf interlace=scan=" + (tff ? "tff" : "bff") +
                                             " -f rawvideo -pix_fmt yuv420p " + out + " 2>&1",
                                         &log);
  if (rc != 0) return false;
  g_clip = read_file(out);
  g_clip_w = w;
  g_clip_h = h;
  return g_clip.size() == size_t(w) * h * 3 / 2 * size_t(frames);
}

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

// What ffprobe says of each decoded frame: interlaced_frame and top_field_first.
std::vector<std::pair<int, int>> probe_fields(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "f.264");
  std::string text;
  suite_test::run_command("ffprobe -v error -show_frames -show_entries frame=interlaced_frame,top_field_first -of "
                          "csv=p=0 " +
                              file,
                          &text);
  std::vector<std::pair<int, int>> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    int a = -1, b = -1;
    if (std::sscanf(line.c_str(), "%d,%d", &a, &b) == 2) out.emplace_back(a, b);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return out;
}

// Values of one syntax element in trace_headers order.
std::vector<long long> traced_all(const std::vector<uint8_t>& stream, const std::string& field) {
  const std::string file = write_temp(stream, "t.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  std::vector<long long> values;
  size_t at = 0;
  for (;;) {
    at = text.find(" " + field + " ", at);
    if (at == std::string::npos) break;
    const size_t eol = text.find('\n', at);
    const size_t eq = text.rfind(" = ", eol);
    if (eq != std::string::npos && eq > at) values.push_back(std::stoll(text.substr(eq + 3, eol - eq - 3)));
    at = eol;
  }
  return values;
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
    ASSERT_TRUE(make_clip(w, h, frames, c.tff));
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
    o.source = clip_frame;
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
    for (size_t i = 0; i < pic_struct.size(); ++i) EXPECT_EQ(pic_struct[i], ((i % 2 == 1) == c.tff) ? 2 : 1) << i;
    // The same bytes with eight threads.
    s.num_threads = 8;
    const encoded eight = encode(s, o);
    ASSERT_TRUE(eight.ok) << eight.failure;
    EXPECT_TRUE(eight.stream == one.stream);
  }
}
