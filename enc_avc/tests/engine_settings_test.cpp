// Level tables, engine settings normalisation, minimum level, derived tables and the public mapping.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "avc_control/avc_levels.h"
#include "avc_control/engine_settings.h"
#include "h264_api.h"
#include "avc_control/headers.h"
#include "avc_control/hrd_units.h"
#include "avc_control/settings_map.h"
#include "suite_test/test_env.h"

namespace {

// H.264 Table A-1 as printed in the standard: level, MaxMBPS, MaxFS, MaxDPB (1,024 bytes),
// MaxBR and MaxCPB (1,000 bits, VCL), MaxVmvR (vertical range in whole samples), MinCR.
struct A1 {
  const char* level;
  int idc;
  long mbps, fs;
  double dpb_kb;
  long br, cpb;
  double vmv_lo, vmv_hi;
  int min_cr;
};
const A1 table_a1[] = {
    {"1", 10, 1485, 99, 148.5, 64, 175, -64, 63.75, 2},
    {"1b", 16, 1485, 99, 148.5, 128, 350, -64, 63.75, 2},
    {"1.1", 11, 3000, 396, 337.5, 192, 500, -128, 127.75, 2},
    {"1.2", 12, 6000, 396, 891.0, 384, 1000, -128, 127.75, 2},
    {"1.3", 13, 11880, 396, 891.0, 768, 2000, -128, 127.75, 2},
    {"2", 20, 11880, 396, 891.0, 2000, 2000, -128, 127.75, 2},
    {"2.1", 21, 19800, 792, 1782.0, 4000, 4000, -256, 255.75, 2},
    {"2.2", 22, 20250, 1620, 3037.5, 4000, 4000, -256, 255.75, 2},
    {"3", 30, 40500, 1620, 3037.5, 10000, 10000, -256, 255.75, 2},
    {"3.1", 31, 108000, 3600, 6750.0, 14000, 14000, -512, 511.75, 4},
    {"3.2", 32, 216000, 5120, 7680.0, 20000, 20000, -512, 511.75, 4},
    {"4", 40, 245760, 8192, 12288.0, 20000, 25000, -512, 511.75, 4},
    {"4.1", 41, 245760, 8192, 12288.0, 50000, 62500, -512, 511.75, 2},
    {"4.2", 42, 522240, 8704, 13056.0, 50000, 62500, -512, 511.75, 2},
    {"5", 50, 589824, 22080, 41400.0, 135000, 135000, -512, 511.75, 2},
    {"5.1", 51, 983040, 36864, 69120.0, 240000, 240000, -512, 511.75, 2},
};

avc_engine_settings defaults(avc_frame_geometry* g) {
  avc_engine_settings s;
  engine_settings_defaults(&s, g);
  return s;
}

}  // namespace

TEST(AvcLevels, TableA1) {
  const avc_level_row* t = avc_level_table();
  ASSERT_EQ(sizeof(table_a1) / sizeof(table_a1[0]), size_t(avc_level_count));
  for (int i = 0; i < avc_level_count; ++i) {
    const A1& a = table_a1[i];
    SCOPED_TRACE(a.level);
    EXPECT_EQ(t[i].level_idc, a.idc);
    EXPECT_EQ(t[i].max_mbps, a.mbps);
    EXPECT_EQ(t[i].max_fs, a.fs);
    EXPECT_EQ(t[i].max_dpb_bytes, int64_t(a.dpb_kb * 1024));
    EXPECT_EQ(t[i].max_br, a.br);
    EXPECT_EQ(t[i].max_cpb, a.cpb);
    EXPECT_EQ(t[i].max_vmv_r, int(a.vmv_hi));
    EXPECT_EQ(t[i].min_cr, a.min_cr);
    EXPECT_EQ(avc_level_find(a.idc), &t[i]);
    // The limits both checks take from the rows; the public check's 4.2 keeps the DPB of 4 and 4.1.
    EXPECT_EQ(avc_level_max_bit_rate(t[i], 1000), a.br * 1000);
    EXPECT_EQ(avc_level_max_cpb_bits(t[i], 1200), int64_t(a.cpb) * 1200);
    EXPECT_EQ(avc_level_max_cpb_bytes(t[i], 1000), a.cpb * 1000 / 8);
    EXPECT_EQ(avc_check_dpb_bytes(t[i]), a.idc == 42 ? 12582912 : int64_t(a.dpb_kb * 1024));
  }
  EXPECT_EQ(avc_level_find(33), nullptr);
  // Table A-2 factors.
  EXPECT_EQ(avc_cpb_vcl_factor(66), 1000);
  EXPECT_EQ(avc_cpb_vcl_factor(100), 1250);
  EXPECT_EQ(avc_cpb_nal_factor(100), 1500);
  EXPECT_EQ(avc_cpb_nal_factor(110), 3600);
  EXPECT_EQ(avc_cpb_nal_factor(122), 4800);
}

TEST(AvcLevels, FrameRateRows) {
  const auto& l10 = avc_frame_rate_rows(10);
  ASSERT_EQ(l10.size(), 2u);
  EXPECT_EQ(l10[0].size_mbs, 48);
  EXPECT_DOUBLE_EQ(l10[0].rate, 30.9);
  EXPECT_DOUBLE_EQ(l10[1].rate, 15.0);
  const auto& l31 = avc_frame_rate_rows(31);
  EXPECT_EQ(l31.back().size_mbs, 3600);
  EXPECT_DOUBLE_EQ(l31.back().rate, 30.0);
  EXPECT_DOUBLE_EQ(l31[l31.size() - 2].rate, 35.2);
  const auto& l51 = avc_frame_rate_rows(51);
  EXPECT_EQ(l51.back().size_mbs, 36864);
  EXPECT_DOUBLE_EQ(l51.back().rate, 26.7);
  EXPECT_DOUBLE_EQ(l51[0].rate, 172.0);
  for (const auto& r : avc_frame_rate_rows(42)) {
    if (r.size_mbs == 3680) {
      EXPECT_DOUBLE_EQ(r.rate, 142.0);
    } else if (r.size_mbs == 3072) {
      EXPECT_DOUBLE_EQ(r.rate, 172.0);
    }
  }
  for (const auto& r : avc_frame_rate_rows(50)) {
    if (r.size_mbs == 3680) {
      EXPECT_DOUBLE_EQ(r.rate, 160.24);
    }
  }
  EXPECT_EQ(avc_frame_rate_rows(16).size(), 2u);
}

TEST(AvcEngineSettings, MinimumLevelAndFit) {
  avc_frame_geometry g;
  avc_engine_settings s = defaults(&g);
  g.Width = 1920;
  g.Height = 1080;
  s.FrameMBsMode = 0;
  s.NumRefFrames = 4;
  s.PyramidCoding = 0;
  s.RCMode = 0;
  s.SearchRange = 255;
  EXPECT_EQ(level_minimum(&s, &g), 40);
  s.InterlaceMode = 0;
  g.Width = 176;
  g.Height = 144;
  s.NumRefFrames = 1;
  s.SearchRange = 32;
  s.CpbSize = 100000;
  EXPECT_EQ(level_minimum(&s, &g), 11);  // 25 fps QCIF is beyond level 1
  s.NumUnitsInTick = 1800000;            // 15 fps
  EXPECT_EQ(level_minimum(&s, &g), 10);
  s.InterlaceMode = 1;
  EXPECT_EQ(level_minimum(&s, &g), 21);  // interlaced needs 2.1
  // An explicit level too small for the frame size cannot be met.
  s = defaults(&g);
  g.Width = 1920;
  g.Height = 1080;
  s.Level = 30;
  EXPECT_EQ(engine_settings_normalize(&s, &g), -3);
  // The rate is lowered to the level's macroblock rate.
  s = defaults(&g);
  g.Width = 1280;
  g.Height = 720;
  s.RCMode = 0;
  s.NumRefFrames = 1;
  s.BFramesCount = 0;
  s.SearchRange = 200;
  s.Level = 31;
  s.TimeScale = 27000000;
  s.NumUnitsInTick = 450000;  // 60 fps
  EXPECT_EQ(engine_settings_normalize(&s, &g), 1);
  double fps = double(s.TimeScale) / s.NumUnitsInTick;
  EXPECT_LE(fps * 3600, 108000.0);
  EXPECT_GT(fps, 29.9);
}

TEST(AvcEngineSettings, Normalisation) {
  avc_frame_geometry g;
  avc_engine_settings s = defaults(&g);
  EXPECT_EQ(engine_settings_validate(&s, &g), 0);

  s = defaults(&g);
  s.VideoType = 64;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.VideoType, 64);
  s.VideoType = 30;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.VideoType, 25);

  s = defaults(&g);
  s.IDRPeriod = 2;
  s.MaxIntraPeriod = 300;
  s.Log2MaxFrameNum = 4;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.Log2MaxFrameNum, 10);

  // Constant bit rate: rounded down to the HRD unit, HssRate equal.
  s = defaults(&g);
  s.RCMode = 2;
  s.UseNalHRD = 1;
  s.AvgBitrate = 1000001;
  s.HssRate = 1000001;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.AvgBitrate % 64, 0);
  EXPECT_LE(s.AvgBitrate, 1000001);
  EXPECT_EQ(s.HssRate, s.AvgBitrate);

  s = defaults(&g);
  s.LosslessCompression = 1;
  const int rc = s.RCMode;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.LosslessCompression, 0);
  EXPECT_EQ(s.RCMode, rc);

  // High 10 and High 4:2:2 keep their profile and depth; the old High 4:4:4 is not coded.
  s = defaults(&g);
  s.Profile = 110;
  s.BitDepthLuma = s.BitDepthChroma = 10;
  s.ChromaFormat = 2;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.Profile, 110);
  EXPECT_EQ(s.BitDepthLuma, 10);
  EXPECT_EQ(s.ChromaFormat, 1);
  s = defaults(&g);
  s.Profile = 122;
  s.BitDepthLuma = s.BitDepthChroma = 10;
  s.ChromaFormat = 2;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.Profile, 122);
  EXPECT_EQ(s.BitDepthLuma, 10);
  EXPECT_EQ(s.ChromaFormat, 2);
  // Depths other than 8 and 10 have no coding path: refused, naming the field, in every profile.
  struct depth_case {
    int profile, luma, chroma;
    const char* why;
  };
  const depth_case depths[] = {
      {122, 9, 10, "'BitDepthLuma' is 9: only 8- and 10-bit samples are coded"},
      {110, 10, 12, "'BitDepthChroma' is 12: only 8- and 10-bit samples are coded"},
      {77, 7, 8, "'BitDepthLuma' is 7"},
      {100, 8, 0, "'BitDepthChroma' is 0"},
  };
  for (const depth_case& c : depths) {
    s = defaults(&g);
    s.Profile = c.profile;
    s.BitDepthLuma = c.luma;
    s.BitDepthChroma = c.chroma;
    EXPECT_NE(engine_settings_refusal(&s).find(c.why), std::string::npos) << engine_settings_refusal(&s);
    EXPECT_EQ(engine_settings_normalize(&s, &g), -4) << c.why;
    EXPECT_EQ(engine_settings_validate(&s, &g), -4) << c.why;
  }
  s = defaults(&g);
  EXPECT_EQ(engine_settings_refusal(&s), "");
  s = defaults(&g);
  // The withdrawn High 4:4:4 profile is coded as High 4:4:4 Predictive, whose tools the stream
  // uses; the format and depth stay.
  s.Profile = 144;
  s.ChromaFormat = 3;
  s.BitDepthLuma = 10;
  s.BitDepthChroma = 10;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.Profile, 244);
  EXPECT_EQ(s.ChromaFormat, 3);
  EXPECT_EQ(s.BitDepthLuma, 10);

  // Intra-class types.
  s = defaults(&g);
  g.Width = 1920;
  g.Height = 1080;
  s.VideoType = 19;
  s.RCMode = 0;
  engine_settings_normalize(&s, &g);
  EXPECT_EQ(s.Profile, 122);
  EXPECT_EQ(s.ChromaFormat, 2);
  EXPECT_EQ(s.MaxIntraPeriod, 1);
  EXPECT_EQ(s.BitDepthLuma, 10);
  EXPECT_EQ(s.DeblockMode, 1);
}

TEST(AvcEngineSettings, DerivedTables) {
  avc_param_state st;
  memset(&st, 0, sizeof st);
  engine_settings_defaults(&st.settings, &st.geometry);
  st.settings.BFramesCount = 0;
  engine_geometry_derive(&st.settings, &st.geometry, &st.planes);
  avc_config_view v;
  ASSERT_EQ(config_view_build(&st, &v), 0);
  EXPECT_EQ(v.lambda[26], 345);
  EXPECT_EQ(v.mv_bits_centre[0], 1);
  EXPECT_EQ(v.mv_bits_centre[1], 3);
  EXPECT_EQ(v.mv_bits_centre[-1], 3);
  EXPECT_EQ(v.mv_bits_centre[-2], 5);
  EXPECT_EQ(v.mv_bits_centre[32768], 33);
  EXPECT_EQ(v.mv_bits_centre[32767], 31);
  EXPECT_EQ(v.mv_bits_range, 32768);
  config_view_free(&v);
  st.settings.BFramesCount = 2;
  ASSERT_EQ(config_view_build(&st, &v), 0);
  EXPECT_EQ(v.lambda[26], 276);
  config_view_free(&v);

  // Plane geometry: 4:2:0 chroma with a 16-sample border; interlaced heights round to 32.
  st.geometry.Width = 720;
  st.geometry.Height = 576;
  st.settings.InterlaceMode = 1;
  engine_geometry_derive(&st.settings, &st.geometry, &st.planes);
  EXPECT_EQ(st.planes.luma.width, 720);
  EXPECT_EQ(st.planes.luma.height, 576);
  EXPECT_EQ(st.planes.luma.stride, 784);
  EXPECT_EQ(st.planes.chroma.border, 16);
  EXPECT_EQ(st.planes.chroma.height, 288);
  EXPECT_EQ(st.planes.mbs.width, 45);
  st.geometry.Height = 1080;
  engine_geometry_derive(&st.settings, &st.geometry, &st.planes);
  EXPECT_EQ(st.planes.luma.height, 1088);
}

TEST(AvcEngineSettings, PendingUpdates) {
  avc_param_state st;
  memset(&st, 0, sizeof st);
  engine_settings_defaults(&st.settings, &st.geometry);
  avc_engine_settings next = st.settings;
  next.DeblockMode = 1;
  next.NumRefFrames = 2;
  next.AvgBitrate = 900000;
  param_state_set_pending(&st, &next, &st.geometry);
  EXPECT_EQ(st.tools_changed, 1);
  param_state_apply_tools(&st);
  EXPECT_EQ(st.settings.DeblockMode, 1);
  EXPECT_EQ(st.settings.NumRefFrames, 4);  // taken over only at the next IDR picture
  EXPECT_EQ(st.settings.AvgBitrate, 500000);
  EXPECT_EQ(param_state_apply_pending(&st), 1);
  EXPECT_EQ(st.settings.NumRefFrames, 2);
  EXPECT_EQ(st.settings.AvgBitrate, 900000);
  param_state_set_pending(&st, &st.settings, &st.geometry);
  EXPECT_EQ(param_state_apply_pending(&st), 0);
  EXPECT_EQ(st.update_pending, 0);
}

TEST(AvcSettingsMap, PublicToEngine) {
  h264_settings p;
  memset(&p, 0, sizeof p);
  p.profile_id = 3;
  p.chroma_format = 2;
  p.reordering_delay = 0;
  p.bit_rate_mode = 1;
  p.vbv_buffer_units = 0;
  p.bit_rate_buffer_size = 1000000;
  p.vbv_buffer_fullness = 10;
  p.timestamp_offset = 3;
  p.video_pulldown_flag = 1;
  p.video_format = -1;
  p.frame_rate = 25;
  p.def_vertical_size = 1080;
  p.rd_optimization = 1;
  p.fast_rd_optimization = 0;
  avc_engine_settings e;
  avc_frame_geometry g;
  engine_settings_defaults(&e, &g);
  e.QuantB2 = 33;  // a word the mapping does not write
  h264_map_settings(&p, &e);
  EXPECT_EQ(e.Profile, 100);
  EXPECT_EQ(e.TransformType, 1);
  EXPECT_EQ(e.ChromaFormat, 1);
  EXPECT_EQ(e.RCMode, 0);
  EXPECT_EQ(e.BFramesCount, 0);
  EXPECT_EQ(e.CpbSize, 8000000);
  EXPECT_EQ(e.CpbFullness, 90);
  EXPECT_EQ(e.max_l0_active, -1);
  EXPECT_EQ(e.pulldown_offset, 7);
  EXPECT_EQ(e.PicNumOffset, 6);
  EXPECT_EQ(e.video_format, 1);
  EXPECT_EQ(e.RDOMode, 3);
  EXPECT_EQ(e.DeblockMode, 1);
  EXPECT_EQ(e.SAR_IDC, 300);
  EXPECT_EQ(e.QuantB2, 33);
  p.frame_rate = 24;
  h264_map_settings(&p, &e);
  EXPECT_EQ(e.video_format, 5);
  // Intra-class format index.
  p.video_type = 18;
  p.def_horizontal_size = 1440;
  p.interlace_mode = 2;
  p.frame_rate = 25;
  h264_map_settings(&p, &e);
  EXPECT_EQ(e.intra_format_index, 1);
  EXPECT_EQ(e.UseScalingMatrix, 1);
  struct {
    int mode, t, off;
  } pd[] = {{0, 5, 10}, {2, 3, 8}, {4, 3, 14}, {5, 3, 16}, {7, 3, 12}, {8, 3, 18}};
  for (auto c : pd) EXPECT_EQ(h264_pulldown_offset(c.t, c.mode), c.off) << c.mode;
  EXPECT_EQ(h264_frame_rate_code(30000.0 / 1001), 4);
  EXPECT_EQ(h264_frame_rate_code(23.976), 1);
  EXPECT_EQ(h264_frame_rate_code(1.0), 0);
  EXPECT_EQ(h264_frame_rate_code(12.0), 0);
}

// The level x264 chooses for a progressive stream without rate limits, read back by ffprobe.
TEST(AvcLevels, MinimumLevelAgreesWithX264) {
  if (!suite_test::have_program("x264") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "x264 or ffprobe not installed";
  struct Case {
    int w, h, fps, refs;
  } cases[] = {{176, 144, 15, 1},   {352, 288, 30, 4},   {720, 576, 25, 3},   {1280, 720, 50, 4},
               {1920, 1080, 25, 4}, {1920, 1080, 50, 4}, {1920, 1080, 60, 5}, {640, 480, 30, 6}};
  const std::string dir = suite_test::make_temp_dir("avc_levels");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps << " refs " << c.refs);
    avc_frame_geometry g;
    avc_engine_settings s = defaults(&g);
    g.Width = c.w;
    g.Height = c.h;
    s.RCMode = 0;
    s.CpbSize = 0;
    s.SearchRange = 0;
    s.NumRefFrames = c.refs;
    s.TimeScale = 27000000;
    s.NumUnitsInTick = 27000000 / c.fps;
    const int ours = level_minimum(&s, &g);

    const std::string out = dir + "/l.264";
    const std::string cmd =
        "head -c " + std::to_string(c.w * c.h * 3 / 2) + " /dev/zero | x264 --input-res " +
        std::to_string(c.w) + "x" + std::to_string(c.h) + " --fps " + std::to_string(c.fps) + " --ref " +
        std::to_string(c.refs) + " --bframes 0 --frames 1 --crf 30 -o '" + out +
        "' - >/dev/null 2>&1 && ffprobe -v error -show_entries stream=level -of csv=p=0 '" + out + "'";
    std::string level;
    ASSERT_EQ(suite_test::run_command(cmd, &level), 0);
    EXPECT_EQ(ours, std::atoi(level.c_str()));
  }
}

// Every preset maps onto engine settings that normalise once and then stay as they are.
TEST(AvcEngineSettings, PresetsNormaliseStably) {
  for (int type :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 64})
    for (int pal : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " pal " << pal);
      h264_settings pub;
      memset(&pub, 0, sizeof pub);
      h264OutVideoDefaults(&pub, type, pal);
      avc_frame_geometry g;
      avc_engine_settings e = defaults(&g);
      h264_map_settings(&pub, &e);
      g.Width = pub.def_horizontal_size;
      g.Height = pub.def_vertical_size;
      EXPECT_EQ(engine_settings_validate(&e, &g), 0);
      EXPECT_EQ(e.Level, pub.level_id);
      EXPECT_EQ(e.VideoType, type);
      // The HRD rates survive: the presets already hold HRD-expressible values.
      if (pub.hrd_maintain && type != 18 && type != 19) {
        EXPECT_EQ(e.HssRate, pub.max_bit_rate);
        EXPECT_EQ(int64_t(e.CpbSize), pub.bit_rate_buffer_size * 8LL);
      }
    }
}

// Arbitrary public records through mapping, normalisation and the parameter-set writers.
TEST(AvcEngineSettings, ArbitraryRecordsStayDefined) {
  std::mt19937 rng(unsigned(std::getenv("AVC_FUZZ_SEED") ? std::atoi(std::getenv("AVC_FUZZ_SEED")) : 77));
  const int32_t specials[] = {0, 1, -1, 2, 3, 8, 10, 16, 100, 255, 4096, 27000000, INT32_MAX, INT32_MIN};
  bit_writer w{};
  bs_create(&w, 1 << 16);
  for (int round = 0; round < 2000; ++round) {
    h264_settings pub;
    h264OutVideoDefaults(&pub, int(rng() % 25), int(rng() % 2));
    int32_t* words = reinterpret_cast<int32_t*>(&pub);
    for (int k = 0, n = 1 + int(rng() % 10); k < n; ++k) {
      size_t i = rng() % (sizeof pub / 4);
      if (i == 8 || i == 9) continue;
      words[i] = (rng() % 2) ? specials[rng() % (sizeof specials / sizeof specials[0])] : int32_t(rng());
    }
    avc_frame_geometry g;
    avc_engine_settings e = defaults(&g);
    h264_map_settings(&pub, &e);
    g.Width = std::clamp(pub.def_horizontal_size, 16, 4096);
    g.Height = std::clamp(pub.def_vertical_size, 16, 2304);
    if (engine_settings_normalize(&e, &g) < 0) continue;
    avc_headers hd;
    sps_setup(&hd.sps, &e, &g);
    pps_setup(&hd.pps, &e);
    sps_write(&w, &hd.sps);
    pps_write(&w, &hd.pps);
    EXPECT_GT(bs_bytes(&w), 0u);
  }
  bs_free(&w);
}

namespace {

std::vector<std::string> g_warnings;
int capture_warning(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_warnings.emplace_back(text);
  return 0;
}
void* warning_lookup(const char* name) {
  return std::string(name) == "wrn_printf" ? reinterpret_cast<void*>(&capture_warning) : nullptr;
}
// Whether a warning since the last call mentions text; clears them.
bool captured_warnings_mention(const std::string& text) {
  bool found = false;
  for (const std::string& w : g_warnings) found |= w.find(text) != std::string::npos;
  g_warnings.clear();
  return found;
}

}  // namespace

// The HRD units: a given scale of 1..15 as it is, beyond 15 the largest the stream carries, 0 or
// below the smallest that keeps 16 significant bits.
TEST(AvcHrdUnits, ScaleRule) {
  struct Case {
    int64_t given, value;
    int rate_scale, size_scale;
  } cases[] = {
      {0, 20000000, 3, 5},  {0, 64, 0, 0},      {0, 0, 0, 0},          {5, 20000000, 5, 5},
      {15, 1000, 15, 15},   {16, 1000, 15, 15}, {31, 1000, 15, 15},    {40, 1000, 15, 15},
      {-1, 20000000, 3, 5}, {-40, 64, 0, 0},    {0, INT32_MAX, 9, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hrd_rate_scale(c.given, c.value), c.rate_scale) << c.given << " " << c.value;
    EXPECT_EQ(hrd_size_scale(c.given, c.value), c.size_scale) << c.given << " " << c.value;
  }
  EXPECT_EQ(hrd_round_down(1000001, 6), 1000000);
  EXPECT_EQ(hrd_round_down(10, 6), 64);  // at least one unit
  for (const auto& [given, carried] : {std::pair{-1, 0}, {0, 0}, {7, 7}, {15, 15}, {16, 15}, {63, 15}})
    EXPECT_EQ(hrd_scale_carried(given), carried) << given;
  EXPECT_EQ(hrd_carried_rate(0, 1000001), 1000000);
  EXPECT_EQ(hrd_carried_size(0, 1000001), 1000000);
}

// The settings check asks for the rounding the engine applies and the stream carries, for every
// scale a host may put in the record: the check once counted shifts modulo 32 and the engine
// held the scale to 15, so for scales past 15 the two named different rates.
TEST(AvcHrdUnits, CheckAndEngineRoundAlike) {
  for (const int scale : {0, 1, 3, 15, 16, 20, 26, 30, 40, -3}) {
    SCOPED_TRACE(scale);
    h264_settings p;
    memset(&p, 0, sizeof p);
    h264OutVideoDefaults(&p, 2, 1);
    p.bit_rate_mode = 0;
    p.hrd_maintain = 1;
    p.bit_rate = p.max_bit_rate = 1000001;
    p.bit_rate_scale = scale;
    h264_settings checked = p;
    ASSERT_NE(h264OutVideoChkSettings(warning_lookup, &checked, 1, 0), 0);  // the rate is not in HRD units
    // A scale the stream cannot carry is named, and the correction writes the one used.
    const bool outside = scale < 0 || scale > 15;
    EXPECT_EQ(captured_warnings_mention("'bit_rate_scale'"), outside);
    if (outside) EXPECT_EQ(checked.bit_rate_scale, scale < 0 ? 0 : 15);
    avc_engine_settings e;
    avc_frame_geometry g;
    engine_settings_defaults(&e, &g);
    h264_map_settings(&p, &e);
    engine_settings_normalize(&e, &g);
    EXPECT_EQ(int64_t(checked.bit_rate), int64_t(e.AvgBitrate));
    EXPECT_EQ(int64_t(checked.max_bit_rate), int64_t(e.HssRate));
    // The stream carries the same rate in its units.
    e.UseNalHRD = 1;
    avc_sps sps;
    sps_setup(&sps, &e, &g);
    const avc_hrd& h = sps.vui.nal_hrd;
    EXPECT_LE(h.bit_rate_scale, 15);
    EXPECT_EQ((int64_t(h.bit_rate_value_minus1) + 1) << (h.bit_rate_scale + 6), int64_t(e.HssRate));
  }
}

namespace {

std::vector<std::string> g_errors;
int capture_error(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_errors.emplace_back(text);
  return 0;
}
void* error_lookup(const char* name) {
  return std::string(name) == "err_printf" ? reinterpret_cast<void*>(&capture_error) : nullptr;
}

}  // namespace

// The levels whose streams are frame-coded only are one rule: the check names interlace there
// (C020) and the engine codes progressive frames there, at every level, for Main and High.
TEST(AvcLevelRules, CheckAndEngineAgreeOnFrameOnlyLevels) {
  const int frame_only[] = {10, 16, 11, 12, 13, 20, 42, 50, 51};
  for (const int profile_id : {1, 3})
    for (int i = 0; i < avc_level_count; ++i) {
      const int level = avc_level_table()[i].level_idc;
      SCOPED_TRACE(std::to_string(profile_id) + " at " + std::to_string(level));
      const bool expected =
          std::find(std::begin(frame_only), std::end(frame_only), level) != std::end(frame_only);
      EXPECT_EQ(avc_level_frame_only(level), expected);
      h264_settings p;
      memset(&p, 0, sizeof p);
      h264OutVideoDefaults(&p, 2, 1);
      p.profile_id = profile_id;
      p.level_id = level;
      p.def_horizontal_size = 160;  // 80 macroblocks as field pairs: every level holds it
      p.def_vertical_size = 128;
      p.frame_rate = 15;
      p.interlace_mode = 1;
      p.frame_mbs_mode = 1;
      p.b_slice_reference = p.b_slice_pyramid = 0;
      g_errors.clear();
      h264_settings checked = p;
      h264OutVideoChkSettings(error_lookup, &checked, 0, 0);
      bool named = false;
      for (const std::string& e : g_errors) named |= e.rfind("C020:", 0) == 0;
      EXPECT_EQ(named, expected);
      avc_frame_geometry g;
      avc_engine_settings e = defaults(&g);
      h264_map_settings(&p, &e);
      g.Width = 160;
      g.Height = 128;
      ASSERT_GE(engine_settings_normalize(&e, &g), 0);
      EXPECT_EQ(e.InterlaceMode == 0, expected);
    }
  EXPECT_FALSE(avc_level_frame_only(100));  // automatic
  EXPECT_FALSE(avc_level_frame_only(33));   // undefined
}

// The limits of both sides from one row: Table A-2's factors, rounded to the nearest unit where
// the check scales a limit that is not a rate.
TEST(AvcLevelRules, LimitsUnderFactors) {
  const avc_level_row& l31 = *avc_level_find(31);
  EXPECT_EQ(avc_public_cpb_factor(1, true), 1200);
  EXPECT_EQ(avc_public_cpb_factor(3, true), 1500);
  EXPECT_EQ(avc_public_cpb_factor(3, false), 1250);
  EXPECT_EQ(avc_public_cpb_factor(6, true), 4800);
  EXPECT_EQ(avc_public_cpb_factor(9, true), 1200);  // unknown ids count as Baseline
  EXPECT_EQ(avc_level_scaled(l31.max_vmv_r, 1200), 613);
  EXPECT_EQ(avc_level_scaled(l31.max_vmv_r, 1500), 767);  // 766.5 rounds up
  EXPECT_EQ(avc_level_max_bit_rate(l31, 1500), 21000000);
  EXPECT_EQ(avc_level_max_cpb_bytes(*avc_level_find(10), 1500), 32813);  // 32,812.5 rounds up
  // 1080 lines: 8,160 macroblocks; level 4 holds four frames, the pyramid's B picture takes one.
  EXPECT_EQ(avc_dpb_max_refs(avc_level_find(40)->max_dpb_bytes, 8160, 0), 4);
  EXPECT_EQ(avc_dpb_max_refs(avc_level_find(40)->max_dpb_bytes, 8160, 1), 3);
  EXPECT_EQ(avc_dpb_max_refs(avc_level_find(51)->max_dpb_bytes, 99, 0), 16);  // at most 16
}

namespace {

struct PublicField {
  const char* name;
  size_t offset;
  char type;  // 'i' int32, 'd' double, 'b' byte
  int count;
};
#define PUBLIC_FIELD_TYPE_i32 'i'
#define PUBLIC_FIELD_TYPE_f64 'd'
#define PUBLIC_FIELD_TYPE_u8 'b'
#define PUBLIC_FIELD(f, off, type, count, key, range, help) \
  PublicField{#f, (off), PUBLIC_FIELD_TYPE_##type, (count)},
#define PUBLIC_GAP(m, off, bytes)
const PublicField public_fields[] = {H264_SETTINGS_FIELDS(PUBLIC_FIELD, PUBLIC_GAP)};
#undef PUBLIC_FIELD
#undef PUBLIC_GAP

// Every element of the field moved to another value: with `step` one up, else zero to one and
// anything else to zero (so both flags and enumerations move).
void change_field(h264_settings* p, const PublicField& f, bool step) {
  uint8_t* at = reinterpret_cast<uint8_t*>(p) + f.offset;
  for (int i = 0; i < f.count; ++i) {
    if (f.type == 'i') {
      int32_t v;
      memcpy(&v, at + 4 * i, 4);
      v = step ? v + 1 : v == 0 ? 1 : 0;
      memcpy(at + 4 * i, &v, 4);
    } else if (f.type == 'd') {
      double v;
      memcpy(&v, at, 8);
      v = v == 30 ? 25 : 30;
      memcpy(at, &v, 8);
    } else {
      at[i] = at[i] == 16 ? 17 : 16;
    }
  }
}

}  // namespace

// The public-to-engine mapping walks the record's field list: every field reaches the engine
// settings, but for the fields below, which the engine takes elsewhere or which only the check
// reads.
TEST(AvcSettingsMap, EveryFieldOfTheListReachesTheEngine) {
  const char* const elsewhere[] = {
      "def_horizontal_size",
      "def_vertical_size",  // the picture geometry, from the input format
      "frame_rate",         // time_scale and num_units_in_tick carry it
      // Read by the settings check only, which names a value that would ask for something else
      // (message C076): reordering_delay decides the B pictures, slice_arg the slices; B
      // pictures take the default weights, scene cuts one threshold.
      "use_b_slices",
      "slice_mode",
      "me_weighted_b_mode",
      "vcsd_sensibility",
      "low_delay",
  };
  h264_settings base;
  memset(&base, 0, sizeof base);
  h264OutVideoDefaults(&base, 5, 1);
  base.rd_optimization = 1;  // fast_rd_optimization chooses between the two full decisions
  avc_engine_settings e0;
  avc_frame_geometry g;
  engine_settings_defaults(&e0, &g);
  h264_map_settings(&base, &e0);
  std::string silent;
  for (const PublicField& f : public_fields) {
    bool reached = false;
    for (const bool step : {false, true}) {
      h264_settings p = base;
      change_field(&p, f, step);
      avc_engine_settings e = e0;
      engine_settings_defaults(&e, &g);
      h264_map_settings(&p, &e);
      reached |= memcmp(&e, &e0, sizeof e) != 0;
    }
    const bool exempt = std::any_of(std::begin(elsewhere), std::end(elsewhere),
                                    [&](const char* n) { return std::string(n) == f.name; });
    if (!reached && !exempt) silent += std::string(" ") + f.name;
    EXPECT_FALSE(reached && exempt) << f.name << " is mapped: take it off the list";
  }
  EXPECT_EQ(silent, "");
}
