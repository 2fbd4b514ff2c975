// Header fields parsed by the library must equal what ffmpeg's trace_headers filter prints for the
// same MPEG-2 and H.264 streams.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "spl/spl_h264.h"
#include "spl/spl_ves.h"
#include "suite_test/test_env.h"

namespace {

using Fields = std::map<std::string, std::vector<int64_t>>;

Fields Trace(const std::string& file, const std::string& fmt) {
  std::string out;
  EXPECT_EQ(suite_test::run_command("ffmpeg -hide_banner -f " + fmt + " -i '" + file +
                                        "' -c copy -bsf:v trace_headers -f null - 2>&1",
                                    &out),
            0);
  Fields f;
  std::istringstream in(out);
  std::string line;
  bool extradata = false;  // the headers of the extradata repeat those of the first packet
  while (std::getline(in, line)) {
    const size_t b = line.find("[trace_headers @");
    if (b == std::string::npos) continue;
    const std::string rest = line.substr(line.find(']', b) + 1);
    if (rest.rfind(" Extradata", 0) == 0) extradata = true;
    if (rest.rfind(" Packet:", 0) == 0) extradata = false;
    if (extradata) continue;
    std::istringstream t(rest);
    std::string pos, name, bits, eq;
    long long v;
    if (t >> pos >> name >> bits >> eq >> v && eq == "=") f[name].push_back(v);
  }
  return f;
}

void ExpectSame(const Fields& ours, const Fields& trace) {
  for (const auto& [name, values] : ours) {
    auto it = trace.find(name);
    ASSERT_NE(it, trace.end()) << name;
    EXPECT_EQ(values, it->second) << name;
  }
}

struct VesFields : SPL::BaseNotify {
  explicit VesFields(SPL_VES::VESProcessor* p) : p_(p) {}
  void Notify(SPL::StreamStateHelper*) override {
    auto& c = p_->GetConsumer();
    switch (p_->GetStream().GetState()) {
      case SPL_VES::SeqHdr:
        Put("horizontal_size_value", c.seq.horizontal_size_value);
        Put("vertical_size_value", c.seq.vertical_size_value);
        Put("aspect_ratio_information", c.seq.aspect_ratio_information);
        Put("frame_rate_code", c.seq.frame_rate_code);
        Put("bit_rate_value", c.seq.bit_rate_value);
        Put("vbv_buffer_size_value", c.seq.vbv_buffer_size_value);
        Put("constrained_parameters_flag", c.seq.constrained_parameters_flag);
        Put("load_intra_quantiser_matrix", c.seq.load_intra_quantiser_matrix);
        Put("load_non_intra_quantiser_matrix", c.seq.load_non_intra_quantiser_matrix);
        break;
      case SPL_VES::SeqExt:
        Put("profile_and_level_indication", c.seq_ext.profile_and_level_indication);
        Put("progressive_sequence", c.seq_ext.progressive_sequence);
        Put("chroma_format", c.seq_ext.chroma_format_code);
        Put("bit_rate_extension", c.seq_ext.bit_rate_extension);
        Put("vbv_buffer_size_extension", c.seq_ext.vbv_buffer_size_extension);
        Put("low_delay", c.seq_ext.low_delay);
        Put("frame_rate_extension_n", c.seq_ext.frame_rate_extension_n);
        Put("frame_rate_extension_d", c.seq_ext.frame_rate_extension_d);
        break;
      case SPL_VES::Gop:
        Put("closed_gop", c.gop.closed_gop);
        Put("broken_link", c.gop.broken_link);
        break;
      case SPL_VES::PictureHdr:
        Put("temporal_reference", c.picture.temporal_reference);
        Put("picture_coding_type", c.picture.picture_coding_type);
        Put("vbv_delay", c.picture.vbv_delay);
        break;
      case SPL_VES::PictureCodingExt:
        Put("f_code[0][0]", c.picture_ext.f_code[0][0]);
        Put("f_code[1][1]", c.picture_ext.f_code[1][1]);
        Put("intra_dc_precision", c.picture_ext.intra_dc_precision);
        Put("picture_structure", c.picture_ext.picture_structure);
        Put("top_field_first", c.picture_ext.top_field_first);
        Put("frame_pred_frame_dct", c.picture_ext.frame_pred_frame_dct);
        Put("q_scale_type", c.picture_ext.q_scale_type);
        Put("intra_vlc_format", c.picture_ext.intra_vlc_format);
        Put("alternate_scan", c.picture_ext.alternate_scan);
        Put("repeat_first_field", c.picture_ext.repeat_first_field);
        Put("progressive_frame", c.picture_ext.progressive_frame);
        break;
      case SPL_VES::SeqDisplayExt:
        Put("video_format", c.display_ext.video_format);
        Put("display_horizontal_size", c.display_ext.display_horizontal_size);
        Put("display_vertical_size", c.display_ext.display_vertical_size);
        break;
      default:
        break;
    }
  }
  void Put(const char* n, int64_t v) { fields[n].push_back(v); }
  SPL_VES::VESProcessor* p_;
  Fields fields;
};

struct H264Fields : SPL::BaseNotify {
  explicit H264Fields(SPL_H264::H264Processor* p) : p_(p) {}
  void Notify(SPL::StreamStateHelper*) override {
    auto& c = p_->GetConsumer();
    switch (p_->GetStream().GetState()) {
      case SPL_H264::H264_SPS: {
        const auto& s = c.sps;
        Put("profile_idc", s.profile_idc);
        Put("constraint_set0_flag", s.constraint_set0_flag);
        Put("constraint_set1_flag", s.constraint_set1_flag);
        Put("constraint_set3_flag", s.constraint_set3_flag);
        Put("constraint_set4_flag", s.constraint_set4_flag);
        Put("constraint_set5_flag", s.constraint_set5_flag);
        Put("level_idc", s.level_idc);
        if (s.profile_idc >= 100) {
          Put("chroma_format_idc", s.chroma_format_idc);
          Put("bit_depth_luma_minus8", s.bit_depth_luma_minus8);
          Put("bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
          Put("seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag);
        }
        Put("log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
        Put("pic_order_cnt_type", s.pic_order_cnt_type);
        Put("max_num_ref_frames", s.max_num_ref_frames);
        Put("pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
        Put("pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
        Put("frame_mbs_only_flag", s.frame_mbs_only_flag);
        if (!s.frame_mbs_only_flag) Put("mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
        Put("direct_8x8_inference_flag", s.direct_8x8_inference_flag);
        Put("frame_cropping_flag", s.frame_cropping_flag);
        if (s.frame_cropping_flag) Put("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
        Put("vui_parameters_present_flag", s.vui_parameters_present_flag);
        if (s.vui_parameters_present_flag) {
          Put("timing_info_present_flag", s.timing_info_present_flag);
          if (s.timing_info_present_flag) {
            Put("num_units_in_tick", s.num_units_in_tick);
            Put("time_scale", s.time_scale);
          }
          Put("nal_hrd_parameters_present_flag", s.nal_hrd_parameters_present_flag);
          if (s.nal_hrd_parameters_present_flag) {
            Put("bit_rate_scale", s.nal_hrd.bit_rate_scale);
            Put("cpb_size_scale", s.nal_hrd.cpb_size_scale);
            Put("bit_rate_value_minus1[0]", s.nal_hrd.bit_rate_value_minus1[0]);
            Put("cpb_removal_delay_length_minus1", s.nal_hrd.cpb_removal_delay_length_minus1);
          }
          Put("pic_struct_present_flag", s.pic_struct_present_flag);
          Put("bitstream_restriction_flag", s.bitstream_restriction_flag);
          if (s.bitstream_restriction_flag) Put("max_dec_frame_buffering", s.max_dec_frame_buffering);
        }
        break;
      }
      case SPL_H264::H264_PPS: {
        const auto& p = c.pps;
        Put("entropy_coding_mode_flag", p.entropy_coding_mode_flag);
        Put("bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag);
        Put("num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
        Put("num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
        Put("weighted_pred_flag", p.weighted_pred_flag);
        Put("weighted_bipred_idc", p.weighted_bipred_idc);
        Put("pic_init_qp_minus26", p.pic_init_qp_minus26);
        Put("chroma_qp_index_offset", p.chroma_qp_index_offset);
        Put("deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
        break;
      }
      case SPL_H264::H264_SEI:
        if (c.sei.pic_timing.valid && c.sps.pic_struct_present_flag)
          Put("pic_struct", c.sei.pic_timing.pic_struct);
        break;
      case SPL_H264::H264_SLICE: {
        const auto& s = c.slice;
        const auto& sps = c.sps;
        const auto& pps = c.pps;
        const uint32_t t = s.slice_type % 5;
        Put("first_mb_in_slice", s.first_mb_in_slice);
        Put("slice_type", s.slice_type);
        Put("frame_num", s.frame_num);
        if (!sps.frame_mbs_only_flag) Put("field_pic_flag", s.field_pic_flag);
        if (s.nal_unit_type == 5) Put("idr_pic_id", s.idr_pic_id);
        if (sps.pic_order_cnt_type == 0) Put("pic_order_cnt_lsb", s.pic_order_cnt_lsb);
        if (t == 1) Put("direct_spatial_mv_pred_flag", s.direct_spatial_mv_pred_flag);
        if (t == 0 || t == 1 || t == 3) {
          Put("num_ref_idx_active_override_flag", s.num_ref_idx_active_override_flag);
          if (s.num_ref_idx_active_override_flag)
            Put("num_ref_idx_l0_active_minus1", s.num_ref_idx_l0_active_minus1);
        }
        if ((pps.weighted_pred_flag && (t == 0 || t == 3)) || (pps.weighted_bipred_idc == 1 && t == 1))
          Put("luma_log2_weight_denom", s.luma_log2_weight_denom);
        if (pps.entropy_coding_mode_flag && t != 2 && t != 4) Put("cabac_init_idc", s.cabac_init_idc);
        Put("slice_qp_delta", s.slice_qp_delta);
        if (pps.deblocking_filter_control_present_flag) {
          Put("disable_deblocking_filter_idc", s.disable_deblocking_filter_idc);
          if (s.disable_deblocking_filter_idc != 1) Put("slice_beta_offset_div2", s.slice_beta_offset_div2);
        }
        break;
      }
      default:
        break;
    }
  }
  void Put(const char* n, int64_t v) { fields[n].push_back(v); }
  SPL_H264::H264Processor* p_;
  Fields fields;
};

struct TraceCase {
  const char* name;
  const char* make;
  bool h264;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

#define SRC(size, rate) "ffmpeg -v error -y -f lavfi -i testsrc=size=" size ":rate=" rate " -t 1 "
#define X264(extra)                                                      \
  "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 " extra \
  " -f yuv4mpegpipe - | x264 --quiet --demuxer y4m "

const TraceCase kTraceCases[] = {
    {"mpeg2", SRC("720x576", "25") "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video v", false},
    {"mpeg2_interlaced",
     SRC("720x480", "30000/1001") "-c:v mpeg2video -flags +ilme+ildct -top 0 -f mpeg2video v", false},
    {"mpeg2_422_matrices",
     SRC("352x288", "25") "-c:v mpeg2video -pix_fmt yuv422p -intra_matrix 8,16,19,22,26,27,29,34,16,"
                          "16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,22,"
                          "26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,"
                          "29,35,38,46,56,69,83 -f mpeg2video v",
     false},
    {"h264_main", X264("-pix_fmt yuv420p") "--profile main --bframes 3 --b-pyramid normal --weightp 2 -o v -",
     true},
    {"h264_high_hrd",
     X264("-pix_fmt yuv420p") "--cqm jvt --nal-hrd vbr --vbv-maxrate 1500 --vbv-bufsize 1500 "
                              "--pic-struct --slices 2 -o v -",
     true},
    {"h264_interlaced", X264("-pix_fmt yuv420p") "--interlaced --bframes 2 -o v -", true},
    {"h264_baseline", X264("-pix_fmt yuv420p") "--profile baseline --ref 4 -o v -", true},
    {"h264_444_10",
     X264("-pix_fmt yuv444p10le -strict -1") "--input-depth 10 --output-depth 10 --output-csp i444 -o v -",
     true},
};

class SplTraceHeaders : public ::testing::TestWithParam<TraceCase> {};

TEST_P(SplTraceHeaders, FieldsEqualTraceHeaders) {
  const TraceCase& c = GetParam();
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir(c.name);
  std::string out;
  ASSERT_EQ(suite_test::run_command("cd '" + dir + "' && " + c.make, &out), 0) << out;
  const auto data = suite_test::read_bytes(dir + "/v");
  ASSERT_FALSE(data.empty());
  Fields ours;
  if (c.h264) {
    SPL_H264::H264Processor p;
    H264Fields f(&p);
    p.GetStream().AddListener(&f);
    p.ProcessData(0, data.data(), static_cast<int32_t>(data.size()), false, false);
    p.GetStream().RemoveListener(&f);
    ours = f.fields;
  } else {
    SPL_VES::VESProcessor p;
    VesFields f(&p);
    p.GetStream().AddListener(&f);
    p.ProcessData(0, data.data(), static_cast<int32_t>(data.size()), false, false);
    p.GetStream().RemoveListener(&f);
    ours = f.fields;
  }
  ASSERT_FALSE(ours.empty());
  ExpectSame(ours, Trace(dir + "/v", c.h264 ? "h264" : "mpegvideo"));
}

INSTANTIATE_TEST_SUITE_P(Es, SplTraceHeaders, ::testing::ValuesIn(kTraceCases),
                         [](const ::testing::TestParamInfo<TraceCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

namespace {

// The same H.264 stream with 4-byte length prefixes instead of start codes (as in MP4 and sync-layer
// PIDs) gives the same parameter sets and slices through the length-prefixed processor, in any pieces.
TEST(SplH264Nalu, LengthPrefixedMatchesAnnexB) {
  if (!suite_test::have_program("x264")) GTEST_SKIP() << "no x264";
  const std::string dir = suite_test::make_temp_dir("nalu");
  std::string out;
  ASSERT_EQ(suite_test::run_command(
                "cd '" + dir + "' && " X264("-pix_fmt yuv420p") "--bframes 2 --slices 3 -o v -", &out),
            0)
      << out;
  const auto data = suite_test::read_bytes(dir + "/v");
  struct Log : SPL::BaseNotify {
    explicit Log(SPL::StreamState<SPL_H264::E_H264StreamState>* s) : s_(s) {}
    void Notify(SPL::StreamStateHelper*) override {
      const int st = s_->GetState();
      if (st == SPL_H264::H264_SPS || st == SPL_H264::H264_PPS || st == SPL_H264::H264_SLICE) {
        states.push_back(st);
        auto* e = dynamic_cast<SPL::BaseEventParser<SPL_H264::H264HdrSlice>*>(s_->GetEvent());
        if (e) frame_nums.push_back(e->GetHeader()->frame_num * 1000 + e->GetHeader()->first_mb_in_slice);
      }
    }
    SPL::StreamState<SPL_H264::E_H264StreamState>* s_;
    std::vector<int> states;
    std::vector<uint32_t> frame_nums;
  };
  SPL_H264::H264Processor annexb;
  Log a(&annexb.GetStream());
  annexb.GetStream().AddListener(&a);
  annexb.ProcessData(0, data.data(), static_cast<int32_t>(data.size()), false, false);
  annexb.GetStream().RemoveListener(&a);
  // Start codes to lengths.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
  std::vector<uint8_t> lp;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
    while (end > starts[k] && data[end - 1] == 0) --end;  // zero bytes before the next start code
    const uint32_t n = static_cast<uint32_t>(end - starts[k]);
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    lp.insert(lp.end(), len, len + 4);
    lp.insert(lp.end(), data.begin() + static_cast<long>(starts[k]), data.begin() + static_cast<long>(end));
  }
  for (size_t piece : {lp.size(), size_t(1000), size_t(37)}) {
    SPL_H264::H264ParserProcessorNALU nalu;
    Log b(&nalu.GetStream());
    nalu.GetStream().AddListener(&b);
    for (size_t off = 0; off < lp.size(); off += piece)
      nalu.ProcessData(static_cast<int64_t>(off), lp.data() + off,
                       static_cast<int32_t>(std::min(piece, lp.size() - off)), false, off == 0);
    nalu.GetStream().RemoveListener(&b);
    EXPECT_EQ(b.states, a.states) << piece;
    EXPECT_EQ(b.frame_nums, a.frame_nums) << piece;
  }
  EXPECT_GT(a.frame_nums.size(), 50u);
}

}  // namespace
