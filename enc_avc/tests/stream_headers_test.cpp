// Parameter sets, SEI and slice headers of every preset, written into a stream with one I_PCM
// picture, parsed back by FFmpeg's trace_headers and decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "h264_api.h"
#include "avc_control/headers.h"
#include "avc_control/settings_map.h"
#include "avc_mbcode/cabac.h"
#include "suite_test/test_env.h"

namespace {

// ---- A minimal CABAC encoder for I_PCM macroblocks (H.264 clause 9.3.4) ----

const uint8_t trans_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                               13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                               24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                               33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// One adaptive context: a probability state from 0 to 62 and the bin value currently held more
// likely. It outlives restarts of the arithmetic coder, so adaptation carries on across I_PCM
// macroblocks within a slice.
struct Ctx {
  int state, mps;
  void init(int m, int n, int qp) {
    // The initial state is linear in the slice QP and clamped to 1..126; values up to 63 mean the
    // likely bin is 0, larger ones mean 1. With m=20, n=-15 and QP 26, (520 >> 4) - 15 = 17,
    // giving state 46 and mps 0. With m=3, n=74 the result is 78, giving state 14 and mps 1.
    int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
    if (pre <= 63) {
      state = 63 - pre;
      mps = 0;
    } else {
      state = pre - 64;
      mps = 1;
    }
  }
};

// Arithmetic encoder over a borrowed bit writer. The interval is [low, low + range), with low kept
// in 10 bits and range brought back to at least 256 after each bin. Call start() before the first
// bin and again after raw bits have been written to the same writer, and close each run with
// terminate(1), which flushes low.
struct Cabac {
  bit_writer* w;
  uint32_t low = 0, range = 510;
  // Number of bits held back because a later carry could still change them; put() resolves them.
  int outstanding = 0;
  bool first = true;

  void start() {
    low = 0;
    range = 510;
    outstanding = 0;
    first = true;
  }
  // Writes a settled bit followed by the held-back bits, which take the opposite value: with b=1
  // and outstanding=3 the output is 1000. The first bit after start() is dropped because the
  // 10-bit register yields one leading bit that the decoder does not read. Held-back bits are
  // still written in that case.
  void put(int b) {
    if (first)
      first = false;
    else
      bs_put_bits(1, w, uint32_t(b));
    for (; outstanding > 0; --outstanding) bs_put_bits(1, w, uint32_t(1 - b));
  }
  void renorm() {
    // Each pass doubles the interval and settles one bit. Below 256 the interval lies in the lower
    // half, so the bit is 0; from 512 up it is 1. In between it straddles the middle, so the
    // choice is postponed by raising outstanding and removing 256 from low.
    while (range < 256) {
      if (low < 256) {
        put(0);
      } else if (low >= 512) {
        low -= 512;
        put(1);
      } else {
        low -= 256;
        ++outstanding;
      }
      range <<= 1;
      low <<= 1;
    }
  }
  void decision(Ctx& c, int bin) {
    // Bits 6 and 7 of range pick one of four columns, which works because range lies in 256..510
    // here; 510 >> 6 is 7, so column 3.
    uint32_t lps = avc::cabac_range_lps[c.state][(range >> 6) & 3];
    range -= lps;
    if (bin != c.mps) {
      // The less likely bin takes the upper part of the interval, so low moves up by the already
      // reduced range before range becomes the LPS width.
      low += range;
      range = lps;
      // The likely value flips only when a miss occurs in state 0, so this test has to come before
      // the state is replaced.
      if (c.state == 0) c.mps = 1 - c.mps;
      c.state = trans_lps[c.state];
    } else {
      // State 62 is the ceiling for adaptation; 63 is kept for the non-adapting terminate bin.
      c.state = std::min(c.state + 1, 62);
    }
    renorm();
  }
  // Codes a bin with a fixed width of 2 and no context. A 0 costs at most one renormalisation
  // shift, since range was at least 256. A 1 ends the arithmetic codeword: range 2 needs seven
  // doublings, then the top three bits of low are flushed with the last one forced to 1. Straight
  // after start(), terminate(1) gives low 508, seven held-back bits and the output 1111111 01.
  void terminate(int bin) {
    range -= 2;
    if (bin) {
      low += range;
      range = 2;
      renorm();
      put(int((low >> 9) & 1));
      bs_put_bits(2, w, ((low >> 7) & 3) | 1);
    } else {
      renorm();
    }
  }
};

// ---- Stream assembly ----

struct Stream {
  std::vector<uint8_t> bytes;
  avc_headers hd;
  avc_engine_settings eng;
  avc_frame_geometry geo;
};

// Copies the written bytes, so the caller can free the writer afterwards.
void append(Stream& st, const bit_writer& out) {
  st.bytes.insert(st.bytes.end(), out.start, out.start + bs_bytes(&out));
}

// Writes one macroblock of mid-grey samples, luma first and then both chroma planes, each at its
// own bit depth. At 8 bits each sample is 128, at 10 bits 512. The chroma table holds samples per
// plane indexed by chroma_format_idc, so 8-bit 4:2:0 gives 256 + 2 * 64 = 384 bytes. The writer
// has to be byte aligned on entry.
void write_pcm_samples(bit_writer* w, const avc_sps& sps) {
  const int bl = sps.bit_depth_luma_minus8 + 8, bc = sps.bit_depth_chroma_minus8 + 8;
  for (int i = 0; i < 256; ++i) bs_put_bits(bl, w, 1u << (bl - 1));
  static const int chroma[4] = {0, 64, 128, 256};
  for (int i = 0; i < 2 * chroma[sps.chroma_format_idc]; ++i) bs_put_bits(bc, w, 1u << (bc - 1));
}

// Slice data of one I slice of I_PCM macroblocks covering the picture (or field).
void write_pcm_slice_data(bit_writer* w, const avc_headers& hd, int width_mbs, int height_mbs, int slice_qp) {
  // MBAFF needs both flags: the adaptive flag has no effect when the sequence holds only frame
  // macroblocks.
  const bool mbaff = hd.sps.mb_adaptive_frame_field && !hd.sps.frame_mbs_only;
  const bool cabac = hd.pps.entropy_coding_mode;
  Cabac c{w};
  Ctx mbtype[3], field[3];
  if (cabac) {
    // Contexts are set up once per slice and must use the QP signalled in the slice header, or the
    // decoder starts from different states and loses sync.
    mbtype[0].init(20, -15, slice_qp);
    mbtype[1].init(2, 54, slice_qp);
    mbtype[2].init(3, 74, slice_qp);
    field[0].init(0, 11, slice_qp);
    field[1].init(1, 55, slice_qp);
    field[2].init(0, 69, slice_qp);
    c.start();
  }
  const int total = width_mbs * height_mbs;
  for (int n = 0; n < total; ++n) {
    int x, top_avail_inc, is_top = 1;
    if (mbaff) {
      // In MBAFF, macroblocks are numbered top then bottom within a pair, and pairs run in raster
      // order. With a width of 45, n=91 is pair 45: column 0, pair row 1, bottom macroblock.
      const int pair = n / 2;
      is_top = (n % 2) == 0;
      x = pair % width_mbs;
      const int ypair = pair / width_mbs;
      // A bottom macroblock always has the top one of its own pair above it; a top macroblock
      // needs a pair row above.
      top_avail_inc = is_top ? (ypair > 0) : 1;
    } else {
      x = n % width_mbs;
      top_avail_inc = (n / width_mbs) > 0;
    }
    if (cabac) {
      if (n > 0 && !(mbaff && !is_top))
        c.terminate(0);  // end_of_slice_flag of the previous macroblock (none inside a pair)
      // Every pair is sent as a frame pair. No neighbour is therefore a field pair, and the
      // context increment stays 0.
      if (mbaff && is_top) c.decision(field[0], 0);
      // The context index counts the left and upper neighbours that exist and are not I_NxN. Since
      // each macroblock is I_PCM and one slice covers the picture, existence alone decides: 0 for
      // the first macroblock, 2 away from the left and top edges.
      c.decision(mbtype[(x > 0) + top_avail_inc], 1);  // not I_NxN
      c.terminate(1);                                  // I_PCM
      bs_align_fill(w, 0);
      write_pcm_samples(w, hd.sps);
      // The raw samples break the arithmetic codeword, so the coder restarts after them. The
      // contexts are deliberately left as they are, as the decoder also keeps its own.
      c.start();
    } else {
      if (mbaff && is_top) bs_put_bits(1, w, 0);
      bs_put_ue(25, w);
      bs_align_fill(w, 0);
      write_pcm_samples(w, hd.sps);
    }
  }
  if (cabac) {
    // The last macroblock got no end_of_slice_flag inside the loop, because the loop writes that
    // flag only when the next macroblock begins. The forced final 1 of the flush serves as the
    // RBSP stop bit, so adding normal trailing bits here would write a second one.
    c.terminate(1);  // end_of_slice_flag; the flush carries the stop bit
    bs_align_fill(w, 0);
  } else {
    bs_write_trailing_bits(w, 0);
  }
}

// Turns a public settings record into a complete Annex B test stream: one intra picture as a frame
// or two fields, optionally followed by a P and a B picture. Settings are mapped and normalised
// before the parameter sets are derived from them, and the slice writers then read those same
// parameter sets, so headers and slice data agree.
Stream build_stream(const h264_settings& pub, bool inter = false) {
  Stream st;
  engine_settings_defaults(&st.eng, &st.geo);
  h264_map_settings(&pub, &st.eng);
  st.geo.Width = pub.def_horizontal_size;
  st.geo.Height = pub.def_vertical_size;
  int r = engine_settings_normalize(&st.eng, &st.geo);
  EXPECT_GE(r, 0);
  const avc_engine_settings& e = st.eng;
  sps_setup(&st.hd.sps, &e, &st.geo);
  sps_ext_setup(&st.hd.ext, &e);
  pps_setup(&st.hd.pps, &e);

  const int width_mbs = st.hd.sps.width_mbs_minus1 + 1;
  const int map_units = st.hd.sps.height_map_units_minus1 + 1;
  const bool fields = st.hd.sps.field_coding;
  // When field coding is possible a map unit spans two macroblock rows, so map_units is also the
  // height of one field. A 1080-line interlaced picture has 34 map units and 68 frame rows.
  const int frame_height_mbs = st.hd.sps.frame_mbs_only ? map_units : map_units * 2;
  // Room for 256 samples in three planes at two bytes each per macroblock, plus 1 MiB for headers
  // and other overhead.
  const size_t cap = size_t(width_mbs) * frame_height_mbs * 256 * 3 * 2 + (1 << 20);

  bit_writer out{}, rbsp{};
  bs_create(&out, cap);
  bs_create(&rbsp, cap);
  // The first two values are nal_ref_idc and nal_unit_type: 9 is the access unit delimiter, 7 the
  // SPS, 8 the PPS and 6 SEI.
  const avc_nal_header aud{0, 9, 0, 1}, spsn{3, 7, 0, 1}, ppsn{3, 8, 0, 1}, sein{0, 6, 0, 1};

  for (int f = 0; f < (fields ? 2 : 1); ++f) {
    if (e.WriteAUD) {
      aud_write(&rbsp, 0);
      nal_wrap(&rbsp, &out, aud);
    }
    if (f == 0) {
      sps_write(&rbsp, &st.hd.sps);
      nal_wrap(&rbsp, &out, spsn);
      // A negative aux_format_idc means that no SPS extension (NAL type 13) is written.
      if (st.hd.ext.aux_format_idc >= 0) {
        sps_ext_write(&rbsp, &st.hd.ext);
        nal_wrap(&rbsp, &out, {3, 13, 0, 1});
      }
      pps_write(&rbsp, &st.hd.pps);
      nal_wrap(&rbsp, &out, ppsn);
      // These two types get their own SEI messages, written straight to the output and ahead of
      // the general ones below. ParseAndDecode relies on that order when it reads payload entries
      // 0 and 1.
      if (e.VideoType == 18 || e.VideoType == 19) {
        std::vector<uint8_t> area(9216, 0xFF);
        std::memcpy(area.data(), "VANC", 4);
        avc_sei_picture none{};
        EXPECT_EQ(sei_write_intra_class(&out, &e, &none, 0, area.data(), area.size()),
                  intra_class_sei_size(e.intra_format_index));
      }
    }
    avc_sei_picture pic{};
    // Counted on the 90 kHz clock, so 45000 is half a second.
    pic.initial_cpb_removal_delay = 45000;
    pic.dpb_output_delay = 2;
    // 0 stands for a frame, 1 for the first field and 2 for the second.
    pic.field = fields ? 1 + f : 0;
    pic.time_fields = f;
    pic.width_mbs = width_mbs;
    bs_reset(&rbsp);
    // The second field asks for a smaller set of messages, with bit 0 cleared. When nothing is
    // written, the SEI unit is left out.
    size_t n = sei_write(&rbsp, &out, &pic, &st.hd, &e, f == 0 ? 0x03u : 0x02u, 1);
    if (n > 0) {
      bs_write_trailing_bits(&rbsp, 0);
      nal_wrap(&rbsp, &out, sein);
    }
    avc_slice_header sh{};
    sh.slice_type = 2;
    sh.field_pic = fields;
    sh.bottom_field = f;
    sh.poc_lsb = f;
    sh.delta_poc_bottom = 1;
    // ParseAndDecode expects slice_qp_delta 0 with this value. The same QP is passed on to
    // initialise the CABAC contexts.
    sh.slice_qp = 26;
    sh.disable_deblocking_filter_idc = e.DeblockMode;
    sh.alpha_offset = e.AlphaC0Offset;
    sh.beta_offset = e.BetaOffset;
    const int nal_type = f == 0 ? 5 : 1;
    bs_reset(&rbsp);
    slice_header_write(&rbsp, &sh, nal_type, 1, &st.hd, &e);
    write_pcm_slice_data(&rbsp, st.hd, width_mbs, fields ? map_units : frame_height_mbs, sh.slice_qp);
    nal_wrap(&rbsp, &out, {f == 0 ? 3 : 2, nal_type, 0, 1});
  }
  if (inter) {
    // A P picture and a non-reference B picture of skipped macroblocks (CAVLC), or with a
    // placeholder slice body (CABAC, header checks only).
    const int mbs = width_mbs * (fields ? map_units : frame_height_mbs);
    for (int kind = 0; kind < 2; ++kind) {
      const bool is_p = kind == 0;
      for (int f = 0; f < (fields ? 2 : 1); ++f) {
        if (e.WriteAUD) {
          aud_write(&rbsp, is_p ? 1 : 2);
          nal_wrap(&rbsp, &out, aud);
        }
        avc_slice_header sh{};
        sh.slice_type = is_p ? 0 : 1;
        sh.frame_num = is_p ? 1 : 2;
        sh.field_pic = fields;
        sh.bottom_field = f;
        sh.poc_lsb = (is_p ? 8 : 4) + f;
        sh.delta_poc_bottom = 1;
        sh.direct_spatial_mv_pred = 1;
        sh.num_ref_idx_active[0] = sh.num_ref_idx_active[1] = 1;
        // One active reference per list is wanted, so the override is set when a PPS default
        // differs from that; list 1 matters only for B slices.
        sh.num_ref_idx_override = st.hd.pps.num_ref_idx_default_minus1[0] != 0 ||
                                  (!is_p && st.hd.pps.num_ref_idx_default_minus1[1] != 0);
        sh.modification_count = 1;
        sh.modification_frame_num[0] = 0;
        sh.uses_weights = 1;
        sh.luma_log2_weight_denom = 5;
        // With a denominator exponent of 5, 32 / 2^5 is a luma weight of exactly 1. The prediction
        // is unchanged while the weight syntax is still exercised.
        sh.luma_weight[0] = 32;
        sh.chroma_weight[0][0] = sh.chroma_weight[0][1] = 1;
        sh.slice_qp = 30;
        sh.disable_deblocking_filter_idc = e.DeblockMode;
        sh.alpha_offset = e.AlphaC0Offset;
        sh.beta_offset = e.BetaOffset;
        bs_reset(&rbsp);
        slice_header_write(&rbsp, &sh, 1, is_p, &st.hd, &e);
        if (st.hd.pps.entropy_coding_mode) {
          bs_put_bits(16, &rbsp, 0xA580);
          bs_align_fill(&rbsp, 0);
        } else {
          // A single run covers the whole picture or field, so no macroblock data follows it.
          bs_put_ue(uint32_t(mbs), &rbsp);  // mb_skip_run
          bs_write_trailing_bits(&rbsp, 0);
        }
        nal_wrap(&rbsp, &out, {is_p ? 2 : 0, 1, 0, 1});
      }
    }
  }
  if (e.WriteEOS) {
    // An end-of-sequence unit has no payload, so the buffer is emptied first to keep the last
    // slice out of it.
    bs_reset(&rbsp);
    nal_wrap(&rbsp, &out, {0, 10, 0, 1});
  }
  append(st, out);
  bs_free(&out);
  bs_free(&rbsp);
  return st;
}

// name -> values in order of appearance, per unit kind.
struct Trace {
  std::map<std::string, std::map<std::string, std::vector<long long>>> units;
  // Returns -999999 when the unit, the name or the occurrence is missing, so a comparison with a
  // real expected value fails instead of crashing.
  long long get(const std::string& unit, const std::string& name, size_t i = 0) const {
    auto u = units.find(unit);
    if (u == units.end()) return -999999;
    auto v = u->second.find(name);
    return v == u->second.end() || v->second.size() <= i ? -999999 : v->second[i];
  }
  bool has(const std::string& unit, const std::string& name) const { return get(unit, name) != -999999; }
};

// Splits the log into titles and fields, filing each field under the latest title. After the title
// "Sequence Parameter Set", the text "24 profile_idc 01100100 = 100" has five tokens with "="
// fourth, so 100 is appended to profile_idc of that unit. Lines without the trace_headers prefix
// are ignored.
Trace parse_trace(const std::string& text) {
  // Lines: "[trace_headers @ 0x...] <bit position> <name> <bits> = <value>" or a unit title.
  Trace t;
  std::istringstream in(text);
  std::string line, unit;
  while (std::getline(in, line)) {
    if (line.rfind("[trace_headers", 0) != 0) continue;
    size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    std::istringstream f(line.substr(close + 2));
    std::vector<std::string> tok;
    for (std::string w; f >> w;) tok.push_back(w);
    const bool is_field =
        tok.size() == 5 && std::isdigit(static_cast<unsigned char>(tok[0][0])) && tok[3] == "=";
    if (is_field)
      t.units[unit][tok[1]].push_back(std::stoll(tok[4]));
    else if (!tok.empty() && std::isalpha(static_cast<unsigned char>(tok[0][0])))
      unit = line.substr(close + 2);
  }
  return t;
}

// The two arguments handed to h264OutVideoDefaults.
struct Preset {
  int type, pal;
};

class AvcStreamHeaders : public testing::TestWithParam<Preset> {};

}  // namespace

// Builds the intra stream for a preset and runs FFmpeg twice: a strict decode that must stay
// silent, then a header trace whose values are compared with the public settings. Expected values
// are worked out here from the public record rather than read from the engine structures.
TEST_P(AvcStreamHeaders, ParseAndDecode) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Preset p = GetParam();
  h264_settings pub;
  memset(&pub, 0, sizeof pub);
  h264OutVideoDefaults(&pub, p.type, p.pal);
  Stream st = build_stream(pub);

  const std::string dir = suite_test::make_temp_dir("avc_headers");
  const std::string file = dir + "/s.264";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(st.bytes.data(), 1, st.bytes.size(), f);
  std::fclose(f);

  std::string decode_log;
  int rc = suite_test::run_command(
      "ffmpeg -hide_banner -v error -xerror -err_detect explode -f h264 -i '" + file + "' -f null - 2>&1",
      &decode_log);
  EXPECT_EQ(rc, 0) << decode_log;
  EXPECT_EQ(decode_log, "");

  std::string log;
  rc = suite_test::run_command(
      "ffmpeg -hide_banner -v info -f h264 -i '" + file + "' -c copy -bsf:v trace_headers -f null - 2>&1",
      &log);
  ASSERT_EQ(rc, 0) << log;
  // Matches both "Error" and "error", since the trace run can report a problem and still exit with
  // 0.
  EXPECT_EQ(log.find("rror"), std::string::npos) << log.substr(0, 2000);
  const Trace t = parse_trace(log);
  const char* SPS = "Sequence Parameter Set";
  const char* PPS = "Picture Parameter Set";

  // Sequence parameter set against the public record.
  static const int profile_idc[7] = {66, 77, 0, 100, 110, 122, 144};
  // Types 18 and 19 fix the profile whatever profile_id says; the others use it as an index into
  // the table.
  const int want_profile = pub.video_type == 18   ? 110
                           : pub.video_type == 19 ? 122
                                                  : profile_idc[pub.profile_id];
  EXPECT_EQ(t.get(SPS, "profile_idc"), want_profile);
  EXPECT_EQ(t.get(SPS, "level_idc"), pub.level_id);
  EXPECT_EQ(t.get(SPS, "pic_width_in_mbs_minus1"), (pub.def_horizontal_size + 15) / 16 - 1);
  const bool frame_only = pub.interlace_mode == 0 && pub.frame_mbs_mode == 0;
  EXPECT_EQ(t.get(SPS, "frame_mbs_only_flag"), frame_only);
  // Rounds up to whole map units of 16 or 32 lines: 1080 gives 68 for frame-only coding and 34
  // otherwise.
  const int map_h = frame_only ? (pub.def_vertical_size + 15) / 16 : (pub.def_vertical_size + 31) / 32;
  EXPECT_EQ(t.get(SPS, "pic_height_in_map_units_minus1"), map_h - 1);
  if (!frame_only) {
    EXPECT_EQ(t.get(SPS, "mb_adaptive_frame_field_flag"), pub.interlace_mode == 2);
  }
  // Intra-only sequences keep no reference frames.
  EXPECT_EQ(t.get(SPS, "max_num_ref_frames"), pub.idr_interval == 1 ? 0 : pub.num_reference_frames);
  EXPECT_EQ(t.get(SPS, "log2_max_frame_num_minus4"), pub.log2_max_frame_num - 4);
  EXPECT_EQ(t.get(SPS, "pic_order_cnt_type"), pub.pic_order_cnt_type);
  if (pub.pic_order_cnt_type == 0) {
    EXPECT_EQ(t.get(SPS, "log2_max_pic_order_cnt_lsb_minus4"), pub.log2_max_poc - 4);
  }
  if (want_profile >= 100) {
    // The public chroma_format is one higher than chroma_format_idc, so 2 stands for 4:2:0.
    EXPECT_EQ(t.get(SPS, "chroma_format_idc"), pub.video_type == 19 ? 2 : pub.chroma_format - 1);
    EXPECT_EQ(t.get(SPS, "bit_depth_luma_minus8"), pub.bit_depth_luma - 8);
    EXPECT_EQ(t.get(SPS, "bit_depth_chroma_minus8"), pub.bit_depth_chroma - 8);
  } else {
    EXPECT_FALSE(t.has(SPS, "chroma_format_idc"));
  }
  const int w = pub.def_horizontal_size, h = pub.def_vertical_size;
  // Cropping is needed as soon as either dimension is not a whole number of macroblocks or map
  // units, as with 1080 lines.
  EXPECT_EQ(t.get(SPS, "frame_cropping_flag"), (w % 16 != 0) || (h % (frame_only ? 16 : 32) != 0));
  // Timing: the VUI counts fields.
  ASSERT_EQ(t.get(SPS, "timing_info_present_flag"), 1);
  const long long ts = t.get(SPS, "time_scale"), nu = t.get(SPS, "num_units_in_tick");
  // Cross-multiplying compares the ratios, not the terms: for 25 frames per second, 50/1 and 100/2
  // both pass.
  EXPECT_EQ(ts * pub.num_units_in_tick, 2LL * pub.time_scale * nu);
  // With bit 0 of vui_presentation each element is selected by its own bit.
  const bool signal = !(pub.vui_presentation & 1) || (pub.vui_presentation & 0x8);
  EXPECT_EQ(t.get(SPS, "video_signal_type_present_flag"), signal);
  if (signal) {
    EXPECT_EQ(t.get(SPS, "video_format"), pub.video_format);
    EXPECT_EQ(t.get(SPS, "video_full_range_flag"), pub.video_full_range);
  }
  // Aspect ratio.
  if (pub.pic_ar_x < 1 && pub.pic_ar_y < 1 && t.get(SPS, "aspect_ratio_info_present_flag") == 1) {
    // Indexed by aspect_ratio_idc. Entry 0 is only a filler, as the range check below starts at 1;
    // 255 means the width and height are sent explicitly.
    static const int sar[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                   {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};
    long long idc = t.get(SPS, "aspect_ratio_idc");
    if (idc == 255) {
      EXPECT_EQ(t.get(SPS, "sar_width"), pub.sar_width);
      EXPECT_EQ(t.get(SPS, "sar_height"), pub.sar_height);
    } else {
      ASSERT_TRUE(idc >= 1 && idc <= 13) << idc;
      EXPECT_EQ(sar[idc][0], pub.sar_width);
      EXPECT_EQ(sar[idc][1], pub.sar_height);
    }
  }
  // HRD.
  const bool hrd = pub.hrd_maintain && pub.video_type != 18 && pub.video_type != 19;
  EXPECT_EQ(t.get(SPS, "nal_hrd_parameters_present_flag"), hrd);
  if (hrd) {
    const long long brs = t.get(SPS, "bit_rate_scale"), css = t.get(SPS, "cpb_size_scale");
    // The standard codes the rate in units of 64 bits and the buffer in units of 16 bits, each
    // scaled by a power of two. 6,000,000 bit/s at scale 0 is stored as 93749. The match is exact,
    // so a rate that is not a multiple of 64 would fail.
    const long long rate = (t.get(SPS, "bit_rate_value_minus1[0]") + 1) << (6 + brs);
    const long long cpb = (t.get(SPS, "cpb_size_value_minus1[0]") + 1) << (4 + css);
    EXPECT_EQ(rate, pub.max_bit_rate);
    // The buffer size is compared in bits; with vbv_buffer_units at 0 the public value counts
    // bytes.
    EXPECT_EQ(cpb, pub.vbv_buffer_units ? pub.bit_rate_buffer_size : pub.bit_rate_buffer_size * 8LL);
    EXPECT_EQ(t.get(SPS, "cbr_flag[0]"), pub.bit_rate_mode == 0);
    EXPECT_EQ(t.get(SPS, "time_offset_length"), pub.video_type == 16 ? 0 : 24);
  }

  // Picture parameter set.
  EXPECT_EQ(t.get(PPS, "entropy_coding_mode_flag"), pub.entropy_coding_mode);
  EXPECT_EQ(t.get(PPS, "bottom_field_pic_order_in_frame_present_flag"), pub.pic_order_present_flag);
  EXPECT_EQ(t.get(PPS, "weighted_pred_flag"), pub.me_weighted_p_mode != 0);
  EXPECT_EQ(t.get(PPS, "deblocking_filter_control_present_flag"), 1);
  if (want_profile >= 100) {
    EXPECT_EQ(t.get(PPS, "transform_8x8_mode_flag"), 1);
  }
  if (pub.video_type != 19) {
    EXPECT_EQ(t.get(PPS, "chroma_qp_index_offset"), pub.cb_offset);
  }

  // Slice header(s).
  const char* SLICE = "Slice Header";
  EXPECT_EQ(t.get(SLICE, "slice_type"), 7);
  EXPECT_EQ(t.get(SLICE, "slice_qp_delta"), 0);
  EXPECT_EQ(t.get(SLICE, "disable_deblocking_filter_idc"), pub.use_deblocking_filter ? 0 : 1);
  if (pub.interlace_mode == 1) {
    EXPECT_EQ(t.get(SLICE, "field_pic_flag"), 1);
    EXPECT_EQ(t.get(SLICE, "bottom_field_flag", 1), 1);
  }
  if (hrd) {
    EXPECT_TRUE(t.units.count("Supplemental Enhancement Information")) << "no SEI";
  }
  // Intra-class IDR pictures carry the UMID and the user-data messages.
  if (pub.video_type == 18 || pub.video_type == 19) {
    const char* SEI = "Supplemental Enhancement Information";
    EXPECT_EQ(t.get(SEI, "last_payload_type_byte", 0), 5);
    EXPECT_EQ(t.get(SEI, "last_payload_type_byte", 1), 5);
    // SEI sizes are coded as 0xFF bytes worth 255 each plus a final byte, so a 497-byte message
    // ends with 242.
    EXPECT_EQ(t.get(SEI, "last_payload_size_byte", 0), 497 - 255);
  }
}

// Checks which syntax elements appear in P and B slice headers by counting them over the stream.
// Intra-only presets are skipped, as they have no such slices.
TEST_P(AvcStreamHeaders, InterSliceHeaders) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Preset p = GetParam();
  h264_settings pub;
  memset(&pub, 0, sizeof pub);
  h264OutVideoDefaults(&pub, p.type, p.pal);
  if (pub.idr_interval == 1) GTEST_SKIP() << "intra-only preset";
  Stream st = build_stream(pub, true);
  const std::string file = suite_test::make_temp_dir("avc_inter") + "/s.264";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(st.bytes.data(), 1, st.bytes.size(), f);
  std::fclose(f);

  std::string log;
  int rc = suite_test::run_command(
      "ffmpeg -hide_banner -v info -f h264 -i '" + file + "' -c copy -bsf:v trace_headers -f null - 2>&1",
      &log);
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(log.find("rror"), std::string::npos) << log.substr(0, 2000);
  const Trace t = parse_trace(log);
  const char* SLICE = "Slice Header";
  const bool fields = pub.interlace_mode == 1;
  const size_t per = fields ? 2 : 1;
  // Slices come in the order I, P, B with one or two per picture, so for field coding the first P
  // slice is entry 2 and the first B slice entry 4.
  const size_t ip = per, ib = 2 * per;  // first P and first B slice
  EXPECT_EQ(t.get(SLICE, "slice_type", ip), 5);
  EXPECT_EQ(t.get(SLICE, "slice_type", ib), 6);
  EXPECT_EQ(t.get(SLICE, "frame_num", ip), 1);
  const bool cabac = pub.entropy_coding_mode != 0;
  // Number of times an element occurs in slice headers, or 0 if it never does.
  auto count = [&](const char* name) {
    auto u = t.units.find(SLICE);
    if (u == t.units.end()) return size_t(0);
    auto v = u->second.find(name);
    return v == u->second.end() ? size_t(0) : v->second.size();
  };
  EXPECT_EQ(count("cabac_init_idc"), cabac ? 2 * per : 0u);
  EXPECT_EQ(count("direct_spatial_mv_pred_flag"), per);
  EXPECT_EQ(count("num_ref_idx_active_override_flag"), 2 * per);
  // List modification only for P slices with reference B pictures.
  EXPECT_EQ(t.get(SLICE, "ref_pic_list_modification_flag_l0", 0), pub.b_slice_reference != 0);
  if (pub.b_slice_reference) {
    // Each P slice holds one modification command and the closing value, hence two entries per
    // slice.
    EXPECT_EQ(count("modification_of_pic_nums_idc"), 2 * per);
  }
  // Weights in P slices when weighted prediction is on; never in B slices.
  EXPECT_EQ(count("luma_log2_weight_denom"), pub.me_weighted_p_mode ? per : 0u);
  if (pub.me_weighted_p_mode) {
    EXPECT_EQ(t.get(SLICE, "luma_log2_weight_denom"), 5);
  }
  // Reference pictures that are not IDR: the P picture and the second field of the I frame.
  EXPECT_EQ(count("adaptive_ref_pic_marking_mode_flag"), per + (fields ? 1 : 0));

  // Skipped pictures decode (CAVLC progressive streams).
  if (!cabac && pub.interlace_mode == 0 && pub.frame_mbs_mode == 0) {
    std::string decode_log;
    rc = suite_test::run_command(
        "ffmpeg -hide_banner -v error -xerror -err_detect explode -f h264 -i '" + file + "' -f null - 2>&1",
        &decode_log);
    EXPECT_EQ(rc, 0) << decode_log;
    EXPECT_EQ(decode_log, "");
  }
}

namespace {
// 26 types in both PAL and NTSC form, 52 presets in total, each run through both tests.
std::vector<Preset> all_presets() {
  std::vector<Preset> v;
  for (int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (int pal : {1, 0}) v.push_back({type, pal});
  return v;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Presets, AvcStreamHeaders, testing::ValuesIn(all_presets()),
                         [](const testing::TestParamInfo<Preset>& i) {
                           return "type" + std::to_string(i.param.type) + (i.param.pal ? "_pal" : "_ntsc");
                         });
