// The encoding control through the exported functions: picture types and order of the GOP
// structure against ffprobe, presentation times, levels of Table A-1, VUI, HRD and SEI against
// ffmpeg's trace_headers, scaling matrices decoded exactly, the settings check on what the engine
// cannot code, every settings field taking effect or drawing a message, the session PSNR from
// the summed error, a failed output transfer, and the avc_encode harness's check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "avc_engine/encoder.h"
#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

// Runs the stream through ffmpeg's trace_headers filter without re-encoding, and returns the log.
// The filter prints to stderr, hence the redirection. The exit status is not looked at: if the
// command fails, the text simply lacks the fields, traced() gives -1 and the expectation on the
// value fails.
std::string trace(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "t.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  return text;
}

// The value of the first trace line naming `field` after `from`, or -1.
long long traced(const std::string& text, const std::string& field, size_t* from = nullptr) {
  // With `from` the search starts there and, on a hit, moves it to the end of the line found, so
  // repeated calls walk through successive occurrences. When nothing is found `from` stays as it
  // was.
  size_t at = from ? *from : 0;
  for (;;) {
    // The blanks on both sides make this a whole-name match: "cpb_removal_delay" does not hit
    // "initial_cpb_removal_delay[0]", where an underscore comes before it.
    at = text.find(" " + field + " ", at);
    if (at == std::string::npos) return -1;
    const size_t eol = text.find('\n', at);
    // The value follows the last " = " of the line, after the bit pattern. Searching backwards
    // from the line end can run into an earlier line when this one has no value, which is why the
    // position must also lie behind the name.
    const size_t eq = text.rfind(" = ", eol);
    if (eq != std::string::npos && eq > at) {
      if (from) *from = eol;
      return std::stoll(text.substr(eq + 3, eol - eq - 3));
    }
    // The name stood in a line without a value, so step past it and look for the next one.
    at += field.size();
  }
}

// Picture types in display order, coding order and time codes, as ffprobe reports them.
struct probe_result {
  // Both strings hold one letter per picture. `types` is in the order ffprobe lists the frames,
  // `coded` is the same letters rearranged by coded picture number.
  std::string types, coded;
  std::vector<std::string> timecodes;
};
// Collects the fields from ffprobe's flat output, one "key=value" per line, and then permutes the
// types into coding order. For types "IBBP" with coded numbers 0, 2, 3, 1 the result is "IPBB".
probe_result probe(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "p.264");
  std::string text;
  suite_test::run_command(
      "ffprobe -v error -show_frames -show_entries "
      "frame=pict_type,coded_picture_number:frame_tags=timecode -of flat " +
          file,
      &text);
  probe_result r;
  std::vector<int> coded_number;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Strings are quoted in the flat format, so the value starts one character after the first
    // quote. The coded number is a bare integer and is read from behind the equals sign instead.
    const size_t q = line.find('"');
    if (line.find(".pict_type=") != std::string::npos) r.types += line[q + 1];
    // Eleven characters are the length of "hh:mm:ss:ff".
    if (line.find(".tags.timecode=") != std::string::npos) r.timecodes.push_back(line.substr(q + 1, 11));
    if (line.find(".coded_picture_number=") != std::string::npos)
      coded_number.push_back(std::stoi(line.substr(line.find('=') + 1)));
  }
  // A position no picture claims keeps its question mark, so a gap or a repeated number shows up
  // as a mismatch with the expected string instead of passing unnoticed.
  r.coded.assign(r.types.size(), '?');
  for (size_t i = 0; i < coded_number.size() && i < r.types.size(); ++i)
    if (coded_number[i] >= 0 && size_t(coded_number[i]) < r.coded.size())
      r.coded[size_t(coded_number[i])] = r.types[i];
  return r;
}

bool have_ffmpeg() { return suite_test::have_program("ffmpeg") && suite_test::have_program("ffprobe"); }

// A scene of one kind for frames before `cut` and of another after it.
int g_cut = 2;
// Has the signature of a picture source, which leaves no room for the cut position. That comes
// from g_cut, which must be set before the encode starts.
std::vector<uint8_t> cut_frame(int w, int h, int n) {
  if (n < g_cut) return moving_frame(w, h, n);
  // The seed is the same for each n, so the second scene is one fixed noise picture that is merely
  // shifted. New noise for each frame would look like a scene cut at each frame.
  std::vector<uint8_t> f = noise_frame(w, h, 1000);
  // A slowly moving second scene.
  std::vector<uint8_t> g(f.size());
  // Each frame moves the picture one sample to the left, wrapping at the edge. Halving and adding
  // 60 keeps luma between 60 and 187, clear of the ends of the range.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g[size_t(y) * w + x] = f[size_t(y) * w + (x + n) % w] / 2 + 60;
  // Everything behind the luma plane is chroma, set to neutral grey.
  for (size_t i = size_t(w) * h; i < g.size(); ++i) g[i] = 128;
  return g;
}

}  // namespace

// ---- GOP structure ----

TEST(avc_encode_gop, picture_types_order_and_times_follow_the_group_structure) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  struct gop_case {
    const char* name;
    // `b` is the number of B pictures between two anchors, 0 for none.
    int idr_interval, b, pyramid, ref_b, fixed_i, frames;
    std::vector<int> chapters;
    bool cut;  // a scene cut at frame 2
    const char* display;
    const char* coded;
  } cases[] = {
      {"p_only", 8, 0, 0, 0, 0, 10, {}, false, "IPPPPPPPIP", "IPPPPPPPIP"},
      {"two_b", 8, 2, 0, 0, 0, 10, {}, false, "IBBPBBPPIP", "IPBBPBBPIP"},
      {"one_b", 30, 1, 0, 0, 0, 6, {}, false, "IBPBPP", "IPBPBP"},
      {"reference_b", 30, 2, 0, 1, 0, 7, {}, false, "IBBPBBP", "IPBBPBB"},
      {"pyramid", 30, 3, 1, 1, 0, 9, {}, false, "IBBBPBBBP", "IPBBBPBBB"},
      {"chapter", 30, 2, 0, 0, 0, 9, {5}, false, "IBBPPIBBP", "IPBBPIPBB"},
      {"scene_cut", 4, 0, 0, 0, 0, 10, {}, true, "IPIPPPIPPP", "IPIPPPIPPP"},
      {"scene_cut_fixed_i", 4, 0, 0, 0, 1, 10, {}, true, "IPIPIPPPIP", "IPIPIPPPIP"},
  };
  for (const auto& c : cases) {
    const int w = 160, h = 128;
    h264_settings s = base_settings(w, h);
    s.idr_interval = c.idr_interval;
    // The delay counts the anchor as well as the B pictures before it, so a structure without B
    // pictures has a delay of 1.
    s.reordering_delay = c.b + 1;
    s.use_b_slices = c.b > 0;
    s.b_slice_pyramid = c.pyramid;
    s.b_slice_reference = c.ref_b;
    s.fixed_i_position = c.fixed_i;
    s.num_reference_frames = 4;
    s.vcsd_mode = 1;
    s.min_idr_interval = 1;
    // The expected strings assume a fixed number of B pictures, not one chosen from the content.
    s.adaptive_b_frames = 0;
    s.idr_frequency = 1;
    s.bit_rate_mode = 2;  // the HRD (and with it pic_timing) needs a rate-control mode
    s.hrd_maintain = 1;
    s.write_timestamps = 1;
    s.num_threads = 2;
    host_log.clear();
    encode_options o;
    o.frames = c.frames;
    o.frame_info = true;
    o.chapters = c.chapters;
    // Without a cut the position lies far beyond the last frame, so cut_frame keeps returning the
    // moving first scene.
    g_cut = c.cut ? 2 : 1 << 20;
    o.source = cut_frame;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << c.name << ": " << e.failure;
    // An empty string means that the decoded pictures match the encoder's own reconstructions.
    // This comes first because the order and the times say little about a stream that decodes
    // wrongly.
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << c.name;
    const probe_result p = probe(e.stream);
    EXPECT_EQ(p.types, c.display) << c.name;
    EXPECT_EQ(p.coded, c.coded) << c.name;
    const std::string tr = trace(e.stream);
    // Time codes of pic_timing, in display order, count the input pictures.
    ASSERT_EQ(p.timecodes.size(), size_t(c.frames)) << c.name;
    // At 25 pictures a second picture 9 has the time code 00:00:00:09. The longest case has ten
    // pictures, so the seconds stay at zero here.
    for (int n = 0; n < c.frames; ++n) {
      char want[32];
      std::snprintf(want, sizeof want, "00:00:%02d:%02d", (n / 25) % 60, n % 25);
      EXPECT_EQ(p.timecodes[size_t(n)], want) << c.name << " picture " << n;
    }
    // The access units come in coding order with the input times of their pictures; the
    // decoder's output times (removal plus output delay of pic_timing) run in display order.
    std::vector<int64_t> pts;
    // A unit with picture type 3 and at most eight bytes is not counted as a picture. The
    // assertion that follows requires exactly one remaining time for each input frame.
    for (const auto& u : e.units)
      if (u.info.picture_type != 3 || u.bytes.size() > 8) pts.push_back(u.info.presentation_time);
    ASSERT_EQ(pts.size(), size_t(c.frames)) << c.name;
    // The units arrive in coding order, so with B pictures the times go back and forth. Sorted,
    // they must be the input times with none lost or repeated.
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    // Multiplying before dividing keeps the integers exact: picture 0 gives 10000000 * 27 / 10 =
    // 27000000, picture 1 gives 10400000 * 27 / 10 = 28080000, and so on in steps of 1080000.
    for (int n = 0; n < c.frames; ++n)
      EXPECT_EQ(sorted[size_t(n)], (400000LL * n + 10000000) * 27 / 10) << c.name;
    // Starts at the smallest value so that the first unit passes. Decode times may repeat but must
    // not go back, and no unit may be presented before it is decoded.
    int64_t last_dts = INT64_MIN;
    for (const auto& u : e.units) {
      EXPECT_LE(u.info.decode_time, u.info.presentation_time) << c.name;
      EXPECT_GE(u.info.decode_time, last_dts) << c.name;
      last_dts = u.info.decode_time;
    }
    // Output times: removal times (a removal delay counts from the first picture of the
    // buffering period before it) plus the output delays.
    std::vector<long long> display_times;
    // The removal time of the latest picture that opened a buffering period, in clock ticks. The
    // delays of the pictures after it count from here.
    long long base = 0;
    for (size_t at = tr.find("Packet:"); at != std::string::npos;) {
      const size_t end = tr.find("Packet:", at + 1);
      // One packet of the trace is one access unit. The last one has no successor and runs to the
      // end of the text.
      const std::string unit = tr.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const long long removal = traced(unit, "cpb_removal_delay"), output = traced(unit, "dpb_output_delay");
      // A packet without picture timing gives -1 and adds no time. The count checked after the
      // loop reveals a picture that lacked it.
      if (removal >= 0) {
        // The time is worked out before the base moves, since a picture that opens a buffering
        // period still counts from the previous one. With 2 ticks a picture and a period starting
        // at picture 8, its delay of 16 gives time 16. That becomes the base, and a delay of 2 on
        // the next picture means 18.
        const long long t = base + removal;
        if (unit.find("initial_cpb_removal_delay") != std::string::npos) base = t;
        display_times.push_back(t + output);
      }
      at = end;
    }
    ASSERT_EQ(display_times.size(), size_t(c.frames)) << c.name;
    // In coding order the output times jump about when B pictures are used. Sorting gives display
    // order, in which the spacing can be checked.
    std::sort(display_times.begin(), display_times.end());
    // One frame lasts two ticks, because the clock of H.264 counts fields. Any other step would
    // mean a gap or two pictures shown at once.
    for (size_t i = 1; i < display_times.size(); ++i)
      EXPECT_EQ(display_times[i] - display_times[i - 1], 2) << c.name << " output times " << i;
  }
}

// ---- levels ----

namespace {
// Gives the level the encoder writes for these settings, as ten times its number (42 is Level
// 4.2), or -1 when no parameter sets can be made. The record is taken by value, so the caller's
// copy stays untouched.
int sps_level(h264_settings s) {
  uint8_t buf[256];
  // The length goes in as the room in the buffer, so it must be set before the call.
  uint32_t len = sizeof buf;
  if (h264OutVideoGetParSets(0, &s, buf, &len)) return -1;
  // 00 00 00 01 67 profile constraints level
  return buf[7];
}
}  // namespace

TEST(avc_encode_levels, level_of_table_a1_for_size_and_rate) {
  // Size and rate decide through macroblocks per second. 1920x1080 is coded as 120 x 68 = 8160
  // macroblocks, at 60 pictures 489600 a second, which needs Level 4.2; at 25 it is 204000 and
  // Level 4 is enough. 1280x720 at 30 gives 3600 * 30 = 108000, exactly the limit of Level 3.1, so
  // a limit that is just reached must still count as met.
  struct {
    int w, h;
    double rate;
    int refs;
    int want;
  } cases[] = {
      {1920, 1080, 60, 4, 42}, {1920, 1080, 25, 4, 40}, {1280, 720, 30, 4, 31},
      {720, 576, 25, 4, 30},   {352, 288, 25, 4, 13},   {176, 144, 15, 2, 10},
  };
  for (const auto& c : cases) {
    h264_settings s = base_settings(c.w, c.h);
    s.vbv_buffer_units = 0;
    s.bit_rate_buffer_size = 8000;  // bytes: no level's buffer is too small
    s.frame_rate = c.rate;
    s.num_reference_frames = c.refs;
    // Levels limit the vertical reach of motion vectors too. With no search range asked for, the
    // size, the rate and the references are what decides.
    s.search_range = 0;
    ASSERT_EQ(h264OutVideoChkSettings(nullptr, &s, 0, 0), 0) << c.w << "x" << c.h;
    EXPECT_EQ(sps_level(s), c.want) << c.w << "x" << c.h << "@" << c.rate;
  }
  // An explicit level is carried as given when the stream fits it.
  h264_settings s = base_settings(352, 288);
  // Far more than a 352x288 stream needs, so a level worked out from the size would show up as a
  // smaller number.
  s.level_id = 51;
  EXPECT_EQ(sps_level(s), 51);
  // One it does not fit is refused by the check, with the level it needs.
  s = base_settings(1920, 1080);
  s.level_id = 30;
  // Messages pile up in the shared log. It is emptied so that the text found below can only come
  // from the call under test.
  host_log.clear();
  EXPECT_EQ(h264OutVideoNew(lookup, &s), nullptr);
  EXPECT_TRUE(host_log.mentions("Level 3.0 does not allow")) << host_log.all();
  // The same record now goes to the check with leave to change it. It is altered in place, which
  // is why the field and then the coded header are looked at afterwards.
  EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL, 0),
            H264_CHECK_CORRECTED);
  EXPECT_EQ(s.level_id, 40);
  EXPECT_EQ(sps_level(s), 40);
}

// ---- VUI, HRD and SEI ----

TEST(avc_encode_headers, vui_hrd_and_sei_as_the_settings_ask) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  const int w = 64, h = 48;
  h264_settings s = base_settings(w, h);
  s.sar_width = 16;
  s.sar_height = 11;
  // Takes the picture aspect ratio out of play, leaving the sample aspect ratio above as the one
  // given.
  s.pic_ar_x = s.pic_ar_y = -1;
  // 50 ticks a second at 25 frames a second are two ticks a frame, one for each field.
  s.time_scale = 50;
  s.num_units_in_tick = 1;
  s.frame_rate = 25;
  s.bit_rate_mode = 0;  // CBR: the HRD declares a constant rate
  s.hrd_maintain = 1;
  s.bit_rate = 1000000;
  s.max_bit_rate = 1000000;
  s.vbv_buffer_units = 1;
  s.bit_rate_buffer_size = 2000000;
  s.video_format = 1;
  s.video_full_range = 1;
  s.write_single_sei_per_nalu = 1;
  s.stream_type = 2;
  const encoded e = encode(s);
  ASSERT_TRUE(e.ok) << e.failure;
  const std::string tr = trace(e.stream);
  EXPECT_EQ(traced(tr, "aspect_ratio_idc"), 4);  // 16:11, Table E-1
  EXPECT_EQ(traced(tr, "video_format"), 1);
  EXPECT_EQ(traced(tr, "video_full_range_flag"), 1);
  EXPECT_EQ(traced(tr, "timing_info_present_flag"), 1);
  EXPECT_EQ(traced(tr, "num_units_in_tick"), 1);
  EXPECT_EQ(traced(tr, "time_scale"), 50);
  EXPECT_EQ(traced(tr, "nal_hrd_parameters_present_flag"), 1);
  EXPECT_EQ(traced(tr, "cbr_flag[0]"), 1);
  // The header stores the rate as (value + 1) shifted left by 6 + scale. 1000000 is 15625 * 64 and
  // 15625 is odd, so the exact rate needs scale 0 and a stored value of 15624. If the fields are
  // not in the trace, both reads give -1 and the result is 0, which fails.
  const long long rate = (traced(tr, "bit_rate_value_minus1[0]") + 1) << (6 + traced(tr, "bit_rate_scale"));
  // The field cannot express less than 64 bits a second, so the expected rate is rounded down to a
  // multiple of it. For this rate nothing is lost.
  EXPECT_EQ(rate, 1000000 / 64 * 64);
  // Buffering period and pic_timing, each in its own SEI NAL unit.
  EXPECT_NE(tr.find("initial_cpb_removal_delay[0]"), std::string::npos);
  // The trailing blank tells the field of pic_timing from the initial delay of the buffering
  // period, whose name goes on with a bracket.
  EXPECT_NE(tr.find("cpb_removal_delay "), std::string::npos);
  // Payload type 0 is the buffering period. The run of blanks is ffmpeg's column layout and has to
  // match exactly. From there another SEI heading must follow.
  const size_t bp = tr.find("last_payload_type_byte                               00000000 = 0");
  ASSERT_NE(bp, std::string::npos);
  EXPECT_NE(tr.find("Supplemental Enhancement Information", bp), std::string::npos);
}

// ---- scaling matrices ----

namespace {
// The six 4x4 lists follow each other in the record.
uint8_t* lists4x4(h264_settings& s) {
  // The callers write 96 bytes from this pointer, six lists of 16, and so run on from the first
  // member into the next five. Those members must stay adjacent and in order in the record; a
  // field put between them would be overwritten.
  return reinterpret_cast<uint8_t*>(&s) + offsetof(h264_settings, intra_y_4x4_scaling_list);
}
}  // namespace

TEST(avc_encode_quant, scaling_matrices_decode_exactly) {
  const int w = 64, h = 48;
  struct matrix_case {
    const char* name;
    std::function<void(h264_settings&)> set;
  } cases[] = {
      {"flat lists",
       [](h264_settings& s) {
         // A weight of 16 is neutral in H.264, so these lists scale as if there were none, yet
         // they are still sent. That is why this case is left out of the comparison with the plain
         // stream below.
         s.seq_scaling_matrix_present_flag = 1;
         for (auto& f : s.seq_scaling_list_present_flag) f = 1;
         std::memset(lists4x4(s), 16, 96);
         std::memset(s.intra_y_8x8_scaling_list, 16, 64);
         std::memset(s.inter_y_8x8_scaling_list, 16, 64);
       }},
      {"default lists",
       [](h264_settings& s) {
         s.seq_scaling_matrix_present_flag = 1;
         for (auto& f : s.seq_scaling_list_present_flag) f = 1;  // every first entry 0: the default list
       }},
      {"custom lists",
       [](h264_settings& s) {
         s.seq_scaling_matrix_present_flag = 1;
         for (int i = 0; i < 8; ++i) s.seq_scaling_list_present_flag[i] = i != 2;  // Cr falls back to Cb
         // The weights run from 6 to 65 in jumps, for example 6, 13, 20, so that a wrong scan
         // order or swapped lists would disturb the decoded picture. None may be zero: a zero has
         // a special meaning in the coded list, at the first entry that of the default list.
         for (int i = 0; i < 96; ++i) lists4x4(s)[i] = uint8_t(6 + (i * 7) % 60);
         for (int i = 0; i < 64; ++i) s.intra_y_8x8_scaling_list[i] = uint8_t(8 + i);
         // Falls from 70 to 39 while the intra list above rises from 8 to 71, so mixing up the two
         // 8x8 lists cannot go unnoticed.
         for (int i = 0; i < 64; ++i) s.inter_y_8x8_scaling_list[i] = uint8_t(70 - i / 2);
       }},
  };
  std::vector<uint8_t> plain;
  {
    h264_settings s = base_settings(w, h);
    const encoded e = encode(s);
    ASSERT_TRUE(e.ok) << e.failure;
    plain = e.stream;
  }
  for (const auto& c : cases)
    for (const int gop : {1, 4}) {
      h264_settings s = base_settings(w, h);
      // An interval of 1 gives intra pictures, which use the intra lists. With 4 there are P
      // pictures as well, which bring in the inter lists.
      s.idr_interval = gop;
      // A low quantiser leaves many coefficients to code, so a weight applied differently on the
      // two sides has something to act on.
      s.quant_pI = s.quant_pP = 20;
      c.set(s);
      encode_options o;
      o.frames = 4;
      const encoded e = encode(s, o);
      ASSERT_TRUE(e.ok) << c.name << ": " << e.failure;
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << c.name;
      if (gop == 1 && std::string(c.name) != "flat lists") {
        EXPECT_FALSE(e.stream == plain) << c.name;
      }
      if (have_ffmpeg() && gop == 1) {
        const std::string tr = trace(e.stream);
        EXPECT_EQ(traced(tr, "seq_scaling_matrix_present_flag"), 1) << c.name;
      }
    }
}

namespace {

// The encoder object alone: an access unit sink and the reconstructions of the previews.
struct capture : IVideoCallback {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recon;
  std::vector<int> display;
  // Units are appended in the order they are delivered, which makes one continuous stream for the
  // decoder. The bytes are copied here, so nothing relies on the engine's buffer after the call.
  int OnAccessUnit(const avc_au_desc* u) override {
    stream.insert(stream.end(), u->data, u->data + u->bytes);
    return 0;
  }
  // Packs the three planes tightly one after the other, the layout decode_and_compare is given for
  // the reconstructions elsewhere. The chroma planes are taken at half width and half height, so
  // this fits 4:2:0 pictures.
  int OnPreview(const avc_preview_info* p) override {
    std::vector<uint8_t> pic;
    for (int c = 0; c < 3; ++c) {
      const int w = c ? p->width / 2 : p->width, h = c ? p->height / 2 : p->height;
      // Copied row by row because the stride may be larger than the width, and the padding must
      // not get into the picture.
      for (int y = 0; y < h; ++y)
        pic.insert(pic.end(), p->planes[c] + ptrdiff_t(y) * p->strides[c],
                   p->planes[c] + ptrdiff_t(y) * p->strides[c] + w);
    }
    recon.push_back(std::move(pic));
    return 0;
  }
};

}  // namespace

// The scaling-matrix and quantiser-offset files are read by the encoder object (its engine
// configuration names them).
TEST(avc_encode_quant, matrix_and_offsets_files_decode_exactly) {
  const int w = 64, h = 48;
  const std::string dir = suite_test::make_temp_dir("matrix");
  const std::string file = dir + "/matrix.txt";
  {
    // The inner block closes the file at its end, so the text is on disk before an encoder opens
    // it.
    std::ofstream f(file);
    f << "# a steep luma matrix, chroma from its defaults\nINTRA4X4_LUMA =";
    // The first list is written with commas and the second with blanks alone, so the reader meets
    // both forms. The values climb from 8 to 68 here and from 10 to 73 in the 8x8 list.
    for (int i = 0; i < 16; ++i) f << " " << 8 + 4 * i << ",";
    f << "\nINTRA8X8_LUMA =";
    for (int i = 0; i < 64; ++i) f << " " << 10 + i;
    f << "\n";
  }
  const std::string offsets = dir + "/offsets.txt";
  {
    std::ofstream f(offsets);
    f << "INTRA4X4_LUMA_INTRA =";
    // The three entries at the start get a much larger offset than the rest, so rounding changes
    // by position and not by the same amount throughout.
    for (int i = 0; i < 16; ++i) f << " " << (i < 3 ? 500 : 80);
    f << "\nINTRA8X8_LUMA_INTRA =";
    for (int i = 0; i < 64; ++i) f << " " << (i < 6 ? 500 : 60);
    f << "\n";
  }
  std::vector<uint8_t> streams[3];
  // 0 plain, 1 the scaling-matrix file, 2 the quantiser-offsets file (dead-zone rounding).
  for (int with_file = 0; with_file < 3; ++with_file) {
    // The calls have a fixed order: defaults, settings, Init with the callback, pictures, Drain,
    // Close, destroy. Each run gets an encoder of its own, so nothing carries over between the
    // streams being compared.
    IAVCEncoder* enc = h264_create_engine();
    ASSERT_NE(enc, nullptr);
    avc_engine_settings s{};
    avc_frame_geometry g{};
    // Fills both records with workable values first. The assignments below override single fields,
    // so they must come after it.
    enc->GetDefaults(&s, &g);
    g.Width = w;
    g.Height = h;
    s.Profile = 100;
    s.TransformType = 1;
    s.EntropyMode = 0;
    s.RCMode = 0;
    s.QuantI = s.QuantP = 22;
    s.BFramesCount = 0;
    s.MaxIntraPeriod = 1;
    s.CalcQuality = 1;
    s.detach_thread = 0;
    // The two switches and their file names are the sole difference between the three runs. A
    // difference in the bytes therefore comes from the file that was read.
    s.UseScalingMatrix = with_file == 1;
    if (with_file == 1) std::snprintf(s.ScalingMatrixFile, sizeof s.ScalingMatrixFile, "%s", file.c_str());
    s.UseOffsetsMatrix = with_file == 2;
    if (with_file == 2) std::snprintf(s.OffsetsMatrixFile, sizeof s.OffsetsMatrixFile, "%s", offsets.c_str());
    ASSERT_EQ(enc->SetSettings(&s, &g), 0);
    capture cap;
    ASSERT_EQ(enc->Init(&cap, 0), 0);
    for (int n = 0; n < 2; ++n) {
      const auto pic = moving_frame(w, h, n);
      avc_input_picture in{};
      in.data = pic.data();
      in.width = w;
      in.height = h;
      in.stride = w;
      in.colour_code = 1;  // I420
      in.chroma_target = 1;
      in.option_a = &cap;  // any non-null request: the preview goes to the callback
      ASSERT_EQ(enc->PutPicture(&in), 0);
    }
    // Draining comes before closing so that pictures still held by the encoder reach the callback.
    // Without them the stream and the reconstructions would be short in the comparison below.
    enc->Drain();
    enc->Close();
    h264_destroy_engine(enc);
    EXPECT_EQ(decode_and_compare(cap.stream, cap.recon, w, h), "") << with_file;
    streams[with_file] = cap.stream;
  }
  // Exact decoding alone would also hold if a file had been ignored. The streams have to differ
  // from the plain one to show that it was used.
  EXPECT_FALSE(streams[0] == streams[1]);
  EXPECT_FALSE(streams[0] == streams[2]);
}

// Outside the High profiles the picture parameter set carries one chroma offset: Cr is coded with
// it (the stream decodes exactly) and the check says so.
TEST(avc_encode_quant, cr_offset_outside_high) {
  const int w = 64, h = 48;
  for (const int profile : {0, 1}) {
    h264_settings s = base_settings(w, h);
    s.profile_id = profile;
    // Neither Baseline nor Main has the 8x8 transform. It is turned off, as is weighted
    // prediction, so that the chroma offsets are what the check has to comment on.
    s.enable_intra_8x8 = s.enable_inter_8x8 = 0;
    s.me_weighted_p_mode = 0;
    if (profile == 0) s.entropy_coding_mode = 0;
    // The two offsets differ on purpose. The decoder knows just the 2 and applies it to Cr as
    // well, so an encoder that quantised Cr with -6 would drift from the decoded picture.
    s.cb_offset = 2;
    s.cr_offset = -6;
    host_log.clear();
    const encoded e = encode(s);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_TRUE(host_log.mentions("C071")) << host_log.all();
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, w, h), "") << profile;
  }
}

// CABAC is the default; the check turns it off where the profile has no CABAC (Baseline,
// Extended) and the picture parameter set says which coder the slices use.
TEST(avc_encode_check, cabac_by_default_and_cavlc_where_the_profile_has_none) {
  for (const int profile : {0, 1, 2, 3}) {
    h264_settings s = base_settings(64, 48);
    EXPECT_EQ(s.entropy_coding_mode, 1);
    s.profile_id = profile;
    s.me_weighted_p_mode = 0;
    // Profiles below 3 have no 8x8 transform. Turning it off here leaves the entropy coder as the
    // setting at odds with Baseline.
    if (profile < 3) s.enable_intra_8x8 = s.enable_inter_8x8 = 0;
    const bool cabac = profile == 1 || profile == 3;
    if (!cabac) {
      EXPECT_NE(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << profile;
    }
    // The result is not tested, since it depends on the profile: a record that was in order has
    // nothing to correct. For profile 2 the correction must do more than switch the coder, because
    // h264OutVideoNew refuses that profile as given and the encode below has to succeed.
    h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT, 0);
    EXPECT_EQ(s.entropy_coding_mode, cabac ? 1 : 0) << profile;
    const encoded e = encode(s);
    ASSERT_TRUE(e.ok) << profile << ": " << e.failure;
    // Read from the coded picture parameter set, so it shows what the stream declares and not just
    // what the settings record says.
    EXPECT_EQ(pps_entropy_flag(e.stream), cabac ? 1 : 0) << profile;
    EXPECT_EQ(decode_and_compare(e.stream, e.recon, 64, 48), "") << profile;
  }
}

// ---- what the engine cannot code, and fields without effect ----

TEST(avc_encode_check, settings_the_engine_cannot_code_are_refused_with_their_message) {
  struct {
    const char* field;
    std::function<void(h264_settings&)> set;
  } cases[] = {
      {"chroma_format", [](h264_settings& s) { s.chroma_format = 3; }},
      {"bit_depth_luma", [](h264_settings& s) { s.profile_id = 4, s.bit_depth_luma = 10; }},
      // 4:4:4 and monochrome video is coded progressive, or as intra-only fields.
      {"interlace_mode",
       [](h264_settings& s) { s.profile_id = 6, s.chroma_format = 4, s.interlace_mode = 2; }},
      {"interlace_mode", [](h264_settings& s) { s.chroma_format = 1, s.interlace_mode = 2; }},
      {"profile_id", [](h264_settings& s) { s.profile_id = 2; }},
      {"profile_id", [](h264_settings& s) { s.profile_id = 99; }},
      {"use_deblocking_filter", [](h264_settings& s) { s.use_deblocking_filter = 2; }},
      {"aux_picture", [](h264_settings& s) { s.aux_picture[0] = 1, s.aux_picture[1] = 10; }},
      {"def_horizontal_size", [](h264_settings& s) { s.def_horizontal_size = 63; }},
  };
  for (const auto& c : cases) {
    h264_settings s = base_settings(64, 48);
    c.set(s);
    host_log.clear();
    EXPECT_EQ(h264OutVideoNew(lookup, &s), nullptr) << c.field;
    // The closing quote is left out of the search, so a message that goes on after the name, such
    // as with an index, is found too.
    EXPECT_TRUE(host_log.mentions(std::string("'") + c.field)) << c.field << "\n" << host_log.all();
  }
  // Values outside the settings' own ranges are refused and repaired by the exported check too.
  for (const auto& c : cases) {
    h264_settings s = base_settings(64, 48);
    c.set(s);
    // Lets two of the cases through: profile_id 2 and use_deblocking_filter 2. Profile 99 counts
    // as "3 or more" and is skipped, as are the cases that leave the profile at a valid number and
    // change some other field.
    if (s.use_deblocking_filter != 2 && (s.profile_id == 0 || s.profile_id == 1 || s.profile_id >= 3))
      continue;
    host_log.clear();
    // Without the correction flag the check reports and leaves the record alone, so the next call
    // still finds the error to repair. The third call shows that the repair is complete, and the
    // encoder then has to start with it.
    EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_ERRORS) << c.field;
    EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, H264_CHECK_CORRECT, 0), H264_CHECK_CORRECTED) << c.field;
    EXPECT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << c.field << "\n" << host_log.all();
    void* enc = h264OutVideoNew(lookup, &s);
    EXPECT_NE(enc, nullptr) << c.field;
    h264OutVideoFree(enc);
  }
  // Profiles 4, 5 and 6 at 8 bits are coded as High 10, High 4:2:2 and High 4:4:4 Predictive.
  for (const int p : {4, 5, 6}) {
    h264_settings s = base_settings(64, 48);
    s.profile_id = p;
    uint8_t buf[256];
    uint32_t len = sizeof buf;
    ASSERT_EQ(h264OutVideoGetParSets(0, &s, buf, &len), 0);
    // Byte 5 follows the four bytes of the start code and the NAL header. It is the profile number
    // of the standard: 110, 122 or 244.
    EXPECT_EQ(buf[5], p == 4 ? 110 : p == 5 ? 122 : 244);
  }
}

// The check and the encoder object agree on every profile, chroma format and depth: a record the
// check passes starts an encoder, one it refuses does not; the sequence parameter set names the
// chroma format asked for.
TEST(avc_encode_check, check_and_new_agree_on_chroma_formats_and_depths) {
  for (int profile : {3, 4, 5, 6})
    for (int chroma = 1; chroma <= 4; ++chroma)
      for (int depth : {8, 10}) {
        h264_settings s = base_settings(64, 48);
        s.profile_id = profile;
        s.chroma_format = chroma;
        // Both depths change together, so a mix of 8 and 10 bits is not covered by this test.
        s.bit_depth_luma = s.bit_depth_chroma = depth;
        const std::string name =
            std::to_string(profile) + "/" + std::to_string(chroma) + "/" + std::to_string(depth);
        host_log.clear();
        // The check runs with no flags, so the record handed to h264OutVideoNew is the very one
        // that was judged. With correction on, a refused combination could be repaired in between
        // and the two answers would no longer be comparable.
        const int checked = h264OutVideoChkSettings(lookup, &s, 0, 0);
        void* enc = h264OutVideoNew(lookup, &s);
        EXPECT_EQ(checked == H264_CHECK_OK, enc != nullptr) << name << "\n" << host_log.all();
        h264OutVideoFree(enc);
        // What the profiles allow: chroma 1-2 in High and High 10, 1-3 in High 4:2:2, 1-4 in High
        // 4:4:4; 10 bits from High 10 on.
        const int top = profile <= 4 ? 2 : profile == 5 ? 3 : 4;
        const bool allowed = chroma <= top && (depth == 8 || profile >= 4);
        EXPECT_EQ(checked == H264_CHECK_OK, allowed) << name << "\n" << host_log.all();
      }
}

// Every field of the settings record either changes the stream, or the check names it in a
// refusal or in a warning (rate control and inter prediction are not built yet).
TEST(avc_encode_check, every_field_takes_effect_or_draws_a_message) {
  const int w = 64, h = 48;
  // A common starting point that has I, P and B pictures and more than one group, so that fields
  // which act on one picture type alone have something to change. The search shortcuts are off, so
  // that a case which turns one on departs from the reference.
  auto base = [&] {
    h264_settings s = base_settings(w, h);
    s.idr_interval = 4;
    s.reordering_delay = 2;
    s.use_b_slices = 1;
    s.num_reference_frames = 2;
    s.quant_pI = 26, s.quant_pP = 28, s.quant_pB = 30;
    s.me_subpel_mode = s.inter_search_shape = s.fast_multi_ref_me = s.fast_sub_block_me = 0;
    s.enable_fast_inter_decisions = s.fast_rd_optimization = s.air_mode = 0;
    s.me_weighted_p_mode = 0;
    s.write_timestamps = 0;
    s.idr_frequency = 2;  // I pictures that are not IDR pictures
    return s;
  };
  encode_options o;
  o.frames = 5;
  host_log.clear();
  const encoded ref = encode(base(), o);
  ASSERT_TRUE(ref.ok) << ref.failure;
  const std::string ref_messages = host_log.all();
  // `bytes` demands a stream that differs from the reference and still decodes exactly; `message`
  // demands that the log names the field, whether the encode succeeds or not.
  enum how { bytes, message };
  struct field_case {
    const char* name;
    how expect;
    std::function<void(h264_settings&)> set;
    std::function<void(h264_settings&)> prep = nullptr;  // applied to the reference as well
  } cases[] = {
      {"level_id", bytes, [](h264_settings& s) { s.level_id = 51; }},
      {"idr_interval", bytes, [](h264_settings& s) { s.idr_interval = 2; }},
      {"reordering_delay", bytes, [](h264_settings& s) { s.reordering_delay = 1, s.use_b_slices = 0; }},
      {"num_reference_frames", bytes, [](h264_settings& s) { s.num_reference_frames = 3; }},
      {"quant_pI", bytes, [](h264_settings& s) { s.quant_pI = 20; }},
      {"quant_pP", bytes, [](h264_settings& s) { s.quant_pP = 20; }},
      {"quant_pB", bytes, [](h264_settings& s) { s.quant_pB = 20; }},
      {"rd_optimization", bytes, [](h264_settings& s) { s.rd_optimization = 0; }},
      {"use_hadamard_transform", bytes,
       [](h264_settings& s) { s.use_hadamard_transform = !s.use_hadamard_transform; }},
      {"max_l0_active", bytes, [](h264_settings& s) { s.max_l0_active = 1; }},
      {"sar_width", bytes, [](h264_settings& s) { s.sar_width = 16, s.sar_height = 11; }},
      {"pic_ar_x", bytes,
       [](h264_settings& s) { s.pic_ar_x = 16, s.pic_ar_y = 9, s.sar_width = s.sar_height = 0; }},
      {"video_format", bytes, [](h264_settings& s) { s.video_format = 5; }},
      {"video_full_range", bytes, [](h264_settings& s) { s.video_full_range = 1; }},
      {"time_scale", bytes,
       [](h264_settings& s) { s.frame_rate = 30, s.time_scale = 60, s.num_units_in_tick = 1; }},
      {"use_deblocking_filter", bytes, [](h264_settings& s) { s.use_deblocking_filter = 0; }},
      {"deblocking_alphaC0_offset", bytes, [](h264_settings& s) { s.deblocking_alphaC0_offset = 3; }},
      {"deblocking_beta_offset", bytes, [](h264_settings& s) { s.deblocking_beta_offset = -3; }},
      {"adaptive_deblocking", bytes, [](h264_settings& s) { s.adaptive_deblocking = 1; }},
      {"stream_type", bytes, [](h264_settings& s) { s.stream_type = 0; }},
      {"frame_mbs_mode", bytes, [](h264_settings& s) { s.frame_mbs_mode = 1; }},
      {"vui_presentation", bytes, [](h264_settings& s) { s.vui_presentation = 1 | 0x40; }},
      {"write_au_delimiters", bytes,
       [](h264_settings& s) { s.write_au_delimiters = !s.write_au_delimiters; }},
      {"write_seq_end_code", bytes, [](h264_settings& s) { s.write_seq_end_code = !s.write_seq_end_code; }},
      {"write_seq_par_set", bytes, [](h264_settings& s) { s.write_seq_par_set = 1; }},
      {"write_pic_par_set", bytes, [](h264_settings& s) { s.write_pic_par_set = 1; }},
      {"log2_max_poc", bytes, [](h264_settings& s) { s.log2_max_poc = 10; }},
      {"log2_max_frame_num", bytes, [](h264_settings& s) { s.log2_max_frame_num = 10; }},
      {"pic_order_cnt_type", bytes,
       [](h264_settings& s) { s.pic_order_cnt_type = 2, s.reordering_delay = 1, s.use_b_slices = 0; }},
      {"pic_order_present_flag", bytes, [](h264_settings& s) { s.pic_order_present_flag = 1; }},
      {"fixed_frame_rate", bytes, [](h264_settings& s) { s.fixed_frame_rate = 0; }},
      {"frame_based_timing", bytes, [](h264_settings& s) { s.frame_based_timing = 1; }},
      {"slice_arg", bytes, [](h264_settings& s) { s.slice_arg = 2; }},
      {"b_slice_reference", bytes, [](h264_settings& s) { s.b_slice_reference = 1; }},
      {"cb_offset", bytes, [](h264_settings& s) { s.cb_offset = 4, s.cr_offset = 4; }},
      {"cr_offset", bytes, [](h264_settings& s) { s.cr_offset = -4; }},
      {"me_weighted_p_mode", bytes, [](h264_settings& s) { s.me_weighted_p_mode = 1; }},
      {"enable_fast_intra_decisions", bytes,
       [](h264_settings& s) { s.enable_fast_intra_decisions = !s.enable_fast_intra_decisions; },
       [](h264_settings& s) {
         // The preparation leaves the switch itself alone. The reference and the variant share
         // these values, so what differs between them is the intra decision.
         s.quant_pI = s.quant_pP = s.quant_pB = 48, s.rd_optimization = 0;
         s.idr_interval = 1, s.use_b_slices = 0, s.reordering_delay = 1;  // intra pictures only
       }},
      {"constrained_intra", bytes, [](h264_settings& s) { s.constrained_intra = 1; }},
      {"enable_intra_4x4", bytes, [](h264_settings& s) { s.enable_intra_4x4 = 0; }},
      {"enable_inter_big", bytes, [](h264_settings& s) { s.enable_inter_big = 0; },
       [](h264_settings& s) { s.quant_pP = s.quant_pB = 40; }},
      {"quant_mode", bytes, [](h264_settings& s) { s.quant_mode = 0; }},
      {"denoise_strength_y", bytes, [](h264_settings& s) { s.denoise_strength_y = 60; }},
      {"denoise_strength_c", bytes, [](h264_settings& s) { s.denoise_strength_c = 60; }},
      {"black_norm_level", bytes, [](h264_settings& s) { s.black_norm_level = 40; }},
      {"seq_scaling_matrix_present_flag", bytes,
       [](h264_settings& s) {
         // Just the first list is flagged as present. Its entries are left as they are in the base
         // record, so no weights are set here.
         s.seq_scaling_matrix_present_flag = 1, s.seq_scaling_list_present_flag[0] = 1;
       }},
      {"aux_picture", bytes, [](h264_settings& s) { s.aux_picture[0] = 0; }},
      {"timestamp_offset", bytes, [](h264_settings& s) { s.timestamp_offset = 3; },
       [](h264_settings& s) { s.write_timestamps = 1, s.hrd_maintain = 1, s.bit_rate_mode = 2; }},
      {"write_timestamps", bytes,
       [](h264_settings& s) { s.write_timestamps = 1, s.hrd_maintain = 1, s.bit_rate_mode = 2; }},
      {"max_slice_size", bytes, [](h264_settings& s) { s.max_slice_size = 2600; },
       [](h264_settings& s) { s.bit_rate = s.max_bit_rate = 50000; }},
      {"search_range", bytes, [](h264_settings& s) { s.search_range = 8; }},
      {"allow_out_of_pic_mvs", bytes,
       [](h264_settings& s) { s.allow_out_of_pic_mvs = !s.allow_out_of_pic_mvs; }},
      {"adaptive_quant_strength", bytes, [](h264_settings& s) { s.adaptive_quant_strength[1] = 40; }},
      {"hrd_maintain", bytes, [](h264_settings& s) { s.hrd_maintain = 1, s.bit_rate_mode = 2; }},
      {"bit_rate_mode", bytes, [](h264_settings& s) { s.bit_rate_mode = 2; }},
      {"bit_rate", bytes, [](h264_settings& s) { s.bit_rate = 20000; },
       [](h264_settings& s) { s.bit_rate_mode = 2, s.bit_rate = 80000; }},
      {"max_quant", bytes, [](h264_settings& s) { s.max_quant = 30; },
       [](h264_settings& s) { s.bit_rate_mode = 2, s.bit_rate = 20000; }},
      {"min_quant", bytes, [](h264_settings& s) { s.min_quant = 40; },
       [](h264_settings& s) { s.bit_rate_mode = 2, s.bit_rate = 400000; }},
      {"fast_rd_optimization", bytes, [](h264_settings& s) { s.fast_rd_optimization = 1; }},
      {"entropy_coding_mode", bytes,
       [](h264_settings& s) { s.entropy_coding_mode = 1 - s.entropy_coding_mode; }},
      {"air_mode", bytes, [](h264_settings& s) { s.air_mode = 1; }},
      {"enable_fast_inter_decisions", bytes, [](h264_settings& s) { s.enable_fast_inter_decisions = 1; }},
      {"me_subpel_mode", bytes, [](h264_settings& s) { s.me_subpel_mode = 2; }},
      {"inter_search_shape", bytes, [](h264_settings& s) { s.inter_search_shape = 1; }},
      {"grain_opt_strength", bytes, [](h264_settings& s) { s.grain_opt_strength = 10; }},
      {"grain_mode", message, [](h264_settings& s) { s.grain_mode = 1; }},
      {"use_deblocking_filter", message, [](h264_settings& s) { s.use_deblocking_filter = 2; }},
      {"profile_id", message, [](h264_settings& s) { s.profile_id = 2; }},
  };
  for (const auto& c : cases) {
    h264_settings s = base();
    encoded prepared;
    // Some fields act only in a setting the common base does not have, such as a rate limit under
    // rate control. Those cases encode a reference of their own with the preparation, and the
    // field is then changed on top of it.
    if (c.prep) {
      c.prep(s);
      prepared = encode(s, o);
      ASSERT_TRUE(prepared.ok) << c.name << ": " << prepared.failure;
    }
    // Binds to one of the two without copying. Both outlive the comparison: `prepared` lasts for
    // this round of the loop, `ref` for the whole test.
    const encoded& reference = c.prep ? prepared : ref;
    c.set(s);
    // Emptied after the prepared encode, so a message that one drew is not credited to the field.
    host_log.clear();
    const encoded e = encode(s, o);
    const std::string messages = host_log.all();
    if (c.expect == bytes) {
      ASSERT_TRUE(e.ok) << c.name << ": " << e.failure;
      // A field that is silently ignored produces the same bytes and fails here, with its name in
      // the output.
      EXPECT_FALSE(e.stream == reference.stream) << c.name << " changed nothing";
      std::vector<uint8_t> stream = e.stream;
      if (s.stream_type == 0) {  // slices only: the parameter sets travel beside the stream
        uint8_t sets[256];
        uint32_t len = sizeof sets;
        ASSERT_EQ(h264OutVideoGetParSets(0, &s, sets, &len), 0);
        // They go in front of the slices, because a decoder needs the parameter sets before the
        // first picture that refers to them.
        stream.insert(stream.begin(), sets, sets + len);
      }
      EXPECT_EQ(decode_and_compare(stream, e.recon, w, h), "") << c.name;
    } else {
      // Here the name must stand between both quotes, so a message about a longer name that starts
      // the same way does not count.
      EXPECT_NE(messages.find(std::string("'") + c.name + "'"), std::string::npos)
          << c.name << " drew no message naming it:\n"
          << messages;
    }
  }
}

// The summary's overall PSNR comes from the summed squared error of the session.
TEST(avc_encode_quality, overall_psnr_from_the_summed_error) {
  const int w = 64, h = 48;
  h264_settings s = base_settings(w, h);
  // A coarse quantiser makes sure that the noise picture is coded with a clear error.
  s.quant_pI = 44;
  encode_options o;
  o.frames = 2;
  // One picture with a large error and one with none: the case in which averaging the pictures'
  // PSNRs and summing their errors give very different results.
  o.source = [](int w, int h, int n) {
    if (n == 0) return noise_frame(w, h, 3);
    return std::vector<uint8_t>(size_t(w) * h * 3 / 2, 128);  // coded without error
  };
  host_log.clear();
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  double sse = 0;
  for (int n = 0; n < 2; ++n) {
    const auto src = o.source(w, h, n);
    // Luma alone is summed, the first w * h samples, to match the Y figure of the summary.
    for (size_t i = 0; i < size_t(w) * h; ++i) sse += std::pow(double(src[i]) - e.recon[size_t(n)][i], 2);
  }
  // An error of zero would make the division below meaningless.
  ASSERT_GT(sse, 0);
  // The peak of 255 squared over the mean squared error of both pictures: 2 * w * h samples share
  // the summed error.
  const double want = 10 * std::log10(2.0 * w * h * 255 * 255 / sse);
  double got = 0;
  // The prefix is 16 characters long and the number starts right behind it. If no such line was
  // logged, `got` stays 0 and the comparison fails.
  for (const auto& m : host_log.infos)
    if (m.rfind("Overall PSNR: Y=", 0) == 0) got = std::atof(m.c_str() + 16);
  EXPECT_NEAR(got, want, 0.01) << host_log.all();
  // The mean of the picture PSNRs (the second is 120 dB) is far from it.
  EXPECT_GT(std::fabs(got - (10 * std::log10(double(w) * h * 255 * 255 / sse) + 120) / 2), 20);
}

// The fastest performance level still searches for motion: at the same rate, a fast pan keeps a
// PSNR near the next level's instead of losing 10-20 dB to co-located prediction.
TEST(avc_encode_quality, fastest_level_searches_for_motion) {
  const int w = 320, h = 240, frames = 10;
  encode_options o;
  o.frames = frames;
  o.source = [](int w, int h, int n) { return pan_frame(w, h, 3 * n); };  // 6 right, 3 down a frame
  double quality[2] = {};
  for (int L = 0; L < 2; ++L) {
    h264_settings s = level_settings(w, h, L);
    // A range of zero would mean no search at all, so this catches the cause before the PSNR shows
    // the effect.
    EXPECT_GT(s.search_range, 0) << "level " << L;
    s.bit_rate_mode = 2;
    // Both levels get the same target, since the PSNRs can be compared only at an equal rate.
    s.bit_rate = 400000;
    s.max_bit_rate = 800000;
    s.calc_quality = 1;
    s.num_threads = 2;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    double sse = 0, n = 0;
    for (int f = 0; f < frames; ++f) {
      const auto src = o.source(w, h, f);
      for (size_t i = 0; i < size_t(w) * h; ++i) sse += std::pow(double(src[i]) - e.recon[size_t(f)][i], 2);
      n += double(w) * h;
    }
    // The floor of 1 keeps a perfect reconstruction from dividing by zero. `n` is the number of
    // luma samples, 320 * 240 * 10 = 768000.
    quality[L] = 10 * std::log10(n * 255 * 255 / std::max(sse, 1.0));
  }
  std::printf("PSNR: level 0 %.2f dB, level 1 %.2f dB\n", quality[0], quality[1]);
  // The fastest level may lose up to 2 dB, well short of the loss that comes with no motion
  // search.
  EXPECT_GT(quality[0], quality[1] - 2.0);
}

// A stream that takes fewer bytes than it was given fails the session with the engine's error.
TEST(avc_encode_output, a_failed_transfer_is_the_engines_error) {
  const int w = 64, h = 48;
  h264_settings s = base_settings(w, h);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  // The host's side of the output: a table of plain function pointers plus a context pointer. The
  // lambdas capture nothing, as they must to convert to such pointers, so they reach their state
  // through the context.
  struct short_stream {
    BufferStream bs{};
    std::vector<uint8_t> block;
    int commits = 0;
  } out;
  // The context points at the structure itself, so `out` must stay in place until the encoder has
  // been freed.
  out.bs.context = &out;
  out.bs.block_size = [](BufferStream*) -> uint32_t { return 256; };
  out.bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
    auto* s = static_cast<short_stream*>(b->context);
    // Resizing may move the block, so a pointer from one reserve holds only until the next.
    s->block.resize(n);
    return s->block.data();
  };
  out.bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
    auto* s = static_cast<short_stream*>(b->context);
    // The first two commits are taken in full and from the third on one byte is left over. The
    // session thus starts normally and fails while it is running.
    return ++s->commits > 2 ? n - 1 : n;  // the host's disk filled up
  };
  out.bs.control = [](BufferStream*, uint32_t, uint32_t, void*, uint32_t) -> int32_t { return 0; };
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  host_log.clear();
  const auto pic = moving_frame(w, h, 0);
  int result = 0;
  // The commits are counted over the whole session, not by picture, so the failure may come with a
  // later picture. The loop stops at the first one that reports it.
  for (int n = 0; n < 3 && !result; ++n)
    result = h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(host_log.mentions("Unable to transfer data to the output stream")) << host_log.all();
  // The error sticks: another picture, the flush and the closing call must all report it, so a
  // host that overlooks one result still learns of the failure. The encoder is freed all the same.
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  EXPECT_EQ(h264OutVideoFlush(enc, 0), 1);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 1);
  h264OutVideoFree(enc);
}

// The harness checks the user's assignments before it codes.
TEST(avc_encode_harness, checks_the_assignments) {
  const std::string dir = suite_test::make_temp_dir("harness");
  {
    // Opened as binary so that no sample value is changed as a line end. The block closes the file
    // before the tool reads it.
    std::ofstream f(dir + "/in.yuv", std::ios::binary);
    const auto p = moving_frame(48, 32, 0);
    f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  }
  // The common start of the command lines. It ends in a blank so that further assignments can be
  // appended directly.
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/avc_encode -i " + dir + "/in.yuv -w 48 -h 32 -o " +
                           dir + "/o.264 entropy_coding_mode=0 interlace_mode=0 ";
  std::string text;
  // The engine's refusal is a failed job (status 1), not a malformed command line (2).
  EXPECT_EQ(suite_test::run_command(tool + "use_deblocking_filter=2 2>&1", &text), 1) << text;
  EXPECT_NE(text.find("'use_deblocking_filter'"), std::string::npos) << text;
  EXPECT_EQ(suite_test::run_command(tool + "profile_id=2 2>&1", &text), 1) << text;
  EXPECT_NE(text.find("'profile_id'"), std::string::npos) << text;
  // The counterpart to the two refusals: assignments that are in order must let the job run to its
  // end, with no remark on rate control in the output.
  EXPECT_EQ(suite_test::run_command(tool + "bit_rate_mode=0 hrd_maintain=1 2>&1", &text), 0) << text;
  EXPECT_EQ(text.find("rate control"), std::string::npos) << text;
}
