// Quantisation tables and matrix files; NAL wrapping and header details.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avc_control/headers.h"
#include "avc_control/quant.h"
#include "suite_test/test_env.h"

namespace {

std::string write_file(const std::string& dir, const char* name, const std::string& text) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

std::string values(int n, int v) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::to_string(v) + " ";
  return s;
}

avc_engine_settings engine_defaults() {
  avc_engine_settings s;
  avc_frame_geometry g;
  engine_settings_defaults(&s, &g);
  return s;
}

// Removes emulation prevention bytes.
std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(p[i]);
    zeros = p[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

TEST(AvcQuant, DefaultListsAndFlatTables) {
  // Table 7-3 and 7-4 in zig-zag order as printed in the standard.
  const int intra4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
  const int inter8[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                          21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                          24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                          27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(default_4x4_intra[zigzag_4x4[k]], intra4[k]);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(default_8x8_inter[zigzag_8x8[k]], inter8[k]);

  avc_engine_settings s = engine_defaults();
  avc_scaling_state st;
  scaling_state_from_settings(&st, &s);
  avc_quant_tables* t = quant_tables_create();
  quant_build_tables(t, &st, 1, &s);
  EXPECT_EQ(t->fwd4x4[0][0][0], 13107);
  EXPECT_EQ(t->fwd4x4[0][0][1], 8066);
  EXPECT_EQ(t->fwd4x4[0][0][5], 5243);
  EXPECT_EQ(t->deq4x4[3][0][0], 160);
  EXPECT_EQ(t->deq8x8[0][0][0], 320);
  // With a matrix: an absent chroma list falls back to the list before it.
  s.UseScalingMatrix = 1;
  s.scaling_list_present[0] = 1;
  for (int k = 0; k < 16; ++k) s.scaling_4x4[0][k] = 32;
  scaling_state_from_settings(&st, &s);
  quant_build_tables(t, &st, 1, &s);
  EXPECT_EQ(t->deq4x4[0][0][0], 32 * 10);
  EXPECT_EQ(t->deq4x4[1][0][0], 32 * 10);  // Cb from Y
  EXPECT_EQ(t->fwd4x4[2][0][0], 13107 * 16 / 32);
  EXPECT_EQ(t->deq4x4[3][0][0], 10 * 10);  // inter Y: Default_4x4_Inter
  // A present list whose first entry is 0 uses the default list.
  s.scaling_4x4[0][0] = 0;
  scaling_state_from_settings(&st, &s);
  EXPECT_EQ(st.use_default[0], 1);
  quant_build_tables(t, &st, 0, &s);
  EXPECT_EQ(t->deq4x4[0][0][0], 6 * 10);
  quant_build_offsets(t, &s);
  EXPECT_EQ(t->round4x4[0][0][0][0], 341 << 5);
  EXPECT_EQ(t->round4x4[0][1][0][0], 1 << 13);             // 6 x 171 << 5 / 4, capped
  EXPECT_EQ(t->round4x4[1][2][0][0], 6 * (171 << 5) / 4);  // chroma inter: higher cap
  quant_tables_free(t);
}

TEST(AvcQuant, IntraClassLists) {
  avc_engine_settings s = engine_defaults();
  s.VideoType = 19;
  s.FrameMBsMode = 0;
  s.intra_format_index = 6;
  avc_scaling_state st;
  scaling_state_from_settings(&st, &s);
  st.present[1] = st.present[6] = 1;
  EXPECT_EQ(quant_intra_lists(&st, &s), 19);
  EXPECT_EQ(st.list4x4[0][0], 10);   // list A
  EXPECT_EQ(st.list4x4[3][15], 60);  // list B
  EXPECT_EQ(st.list4x4[1][1], 21);   // C1 (progressive)
  EXPECT_EQ(st.list4x4[2][1], 14);   // not present: stays A
  EXPECT_EQ(st.list8x8[0][63], 42);  // F2
  s.VideoType = 2;
  EXPECT_EQ(quant_intra_lists(&st, &s), 2);
}

TEST(AvcQuant, MatrixFiles) {
  std::string dir = suite_test::make_temp_dir("avc_quant");
  avc_scaling_state st{};
  // One token: read, nothing changes.
  EXPECT_EQ(scaling_matrix_file_read(write_file(dir, "one.txt", "# only\nINTRA4X4_LUMA\n").c_str(), &st), 0);
  EXPECT_EQ(st.present[0], 0);
  // "16," reads as 16; comments end tokens.
  std::string text =
      "INTER4X4_LUMA = 16, 17, " + values(14, 18) + "# note\nINTRA8X8_LUMA = 0 " + values(63, 20);
  EXPECT_EQ(scaling_matrix_file_read(write_file(dir, "ok.txt", text).c_str(), &st), 0);
  EXPECT_EQ(st.present[3], 1);
  EXPECT_EQ(st.list4x4[3][0], 16);
  EXPECT_EQ(st.list4x4[3][1], 17);
  EXPECT_EQ(st.use_default[6], 1);
  EXPECT_EQ(st.list8x8[0][0], 1);
  // Refused files change nothing.
  const char* bad[] = {
      "INTRA4X4_CHROMAU = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",  // key without the lower-case letter
      "INTRA4X4_LUMA = 1 2 3",                                      // cut short
      "INTRA4X4_LUMA 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",       // no "="
      "INTRA4X4_LUMA = 300 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",   // outside 1..255
      "INTRA4X4_LUMA = 5 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -1",
      "INTRA4X4_LUMA = 5 0 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
      "INTRA4X4_LUMA = x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
      "   # nothing but a comment\n",
  };
  int n = 0;
  for (const char* b : bad) {
    avc_scaling_state fresh{};
    std::string name = "bad" + std::to_string(n++) + ".txt";
    EXPECT_EQ(scaling_matrix_file_read(write_file(dir, name.c_str(), b).c_str(), &fresh), -1) << b;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fresh.present[i], 0) << b;
  }
  // More tokens than the reader holds.
  std::string big;
  for (int i = 0; i < 70; ++i) big += "INTRA4X4_LUMA = " + values(16, 9) + "\n";
  avc_scaling_state fresh{};
  EXPECT_EQ(scaling_matrix_file_read(write_file(dir, "big.txt", big).c_str(), &fresh), -1);
  EXPECT_EQ(fresh.present[0], 0);
  EXPECT_EQ(scaling_matrix_file_read((dir + "/missing.txt").c_str(), &fresh), -1);
  // Lists given by the settings take precedence: the file is not read.
  avc_scaling_state given{};
  given.present[2] = 1;
  EXPECT_EQ(scaling_matrix_file_read(write_file(dir, "ok2.txt", text).c_str(), &given), 0);
  EXPECT_EQ(given.present[3], 0);

  // Offsets file: zig-zag order, units of 1/1024 of the step.
  avc_quant_tables* t = quant_tables_create();
  std::string off = "INTER4X4_LUMA = 100 " + values(15, 50) + "\nINTRA8X8_LUMA_INTRA = " + values(64, 2000);
  EXPECT_EQ(quant_offsets_file_read(write_file(dir, "off.txt", off).c_str(), t), 0);
  EXPECT_EQ(t->round4x4[0][2][0][0], 100 << 5);
  EXPECT_EQ(t->round4x4[0][3][0][1], 50 << 5);
  EXPECT_EQ(t->round8x8[0][0][0], 1 << 15);  // limited
  EXPECT_EQ(quant_offsets_file_read(write_file(dir, "offbad.txt", "INTER4X4_LUMA = 1").c_str(), t), -1);
  quant_tables_free(t);
}

TEST(AvcNal, EmulationPreventionRoundTrip) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> raw(1 + rng() % 400);
    for (auto& b : raw) b = (rng() % 3) ? uint8_t(rng() % 4) : uint8_t(rng());
    raw.back() = uint8_t(raw.back() | 1);  // an RBSP ends with its stop bit
    bit_writer rbsp{}, out{};
    bs_create(&rbsp, raw.size() + 8);
    bs_create(&out, raw.size() * 2 + 64);
    for (uint8_t b : raw) bs_put_bits(8, &rbsp, b);
    bs_align_fill(&rbsp, 0);
    size_t n = nal_wrap(&rbsp, &out, {3, 7, 0, 1});
    ASSERT_EQ(n, bs_bytes(&out));
    const uint8_t* p = out.start;
    ASSERT_EQ(p[0] | p[1] | p[2], 0);
    ASSERT_EQ(p[3], 1);
    ASSERT_EQ(p[4], 0x67);
    // No start code emulation inside the payload.
    for (size_t i = 5; i + 2 < n; ++i)
      ASSERT_FALSE(p[i] == 0 && p[i + 1] == 0 && p[i + 2] <= 3 && !(p[i + 2] == 3)) << i;
    EXPECT_EQ(unescape(p + 5, n - 5), raw);
    // Padding with cabac_zero_words up to a minimum payload.
    bs_reset(&out);
    n = nal_wrap(&rbsp, &out, {2, 1, raw.size() + 30, 0});
    EXPECT_GE(n - 1, raw.size() + 30);
    bs_free(&rbsp);
    bs_free(&out);
  }
}

TEST(AvcHeaders, Details) {
  avc_frame_geometry g{};
  avc_engine_settings s = engine_defaults();
  g.Width = 176;
  g.Height = 144;
  s.Level = 16;
  s.Profile = 66;
  avc_sps sps;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.level_idc, 11);
  EXPECT_EQ(sps.constraint_set[3], 1);
  s.Profile = 100;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.level_idc, 9);

  // Colour description of the high profiles.
  g.Width = 720;
  g.Height = 576;
  s.Level = 100;
  s.video_format = 1;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.vui.colour_primaries, 5);
  g.Width = 1280;
  g.Height = 720;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.vui.colour_primaries, 1);
  s.Profile = 77;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.vui.colour_description_present, 0);

  // Aspect ratio from the picture aspect ratio.
  g.Width = 720;
  g.Height = 576;
  s.SAR_IDC = 300;
  s.SAR_Width = s.SAR_Height = 0;
  s.PAR_Width = 16;
  s.PAR_Height = 9;
  int w, h;
  EXPECT_EQ(sar_derive(&s, 720, 576, &w, &h), 4);
  s.PAR_Width = s.PAR_Height = 1;
  EXPECT_EQ(sar_derive(&s, 720, 576, &w, &h), 255);
  EXPECT_EQ(w, 0);
  s.SAR_Width = -1;
  EXPECT_EQ(sar_derive(&s, 720, 576, &w, &h), 255);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 5);
  s.SAR_Width = 12;
  s.SAR_Height = 11;
  EXPECT_EQ(sar_derive(&s, 720, 576, &w, &h), 2);

  // HRD scale for 20 Mbit/s.
  s = engine_defaults();
  s.HssRate = 20000000;
  s.UseNalHRD = 1;
  g.Width = 1920;
  g.Height = 1080;
  sps_setup(&sps, &s, &g);
  EXPECT_EQ(sps.vui.nal_hrd.bit_rate_scale, 3);
  EXPECT_EQ(sps.vui.nal_hrd.bit_rate_value_minus1, uint32_t((20000000 >> 9) - 1));
  EXPECT_EQ(sps.crop_bottom, 4);

  // A 255-byte SEI payload is sized 0xFF 0x00.
  avc_headers hd{};
  hd.sps = sps;
  s.sei_mask = 0x20;
  s.WriteSingleSEI = 0;
  std::vector<uint8_t> item(255, 0x41);
  avc_sei_picture pic{};
  pic.user_data = item.data();
  pic.user_data_size = item.size();
  bit_writer rbsp{}, out{};
  bs_create(&rbsp, 4096);
  bs_create(&out, 4096);
  size_t n = sei_write(&rbsp, &out, &pic, &hd, &s, 0x20, 0);
  ASSERT_EQ(n, 2u + 1 + 255);
  EXPECT_EQ(rbsp.start[0], 5);
  EXPECT_EQ(rbsp.start[1], 0xFF);
  EXPECT_EQ(rbsp.start[2], 0x00);
  // One message per NAL unit.
  s.WriteSingleSEI = 1;
  s.sei_mask = 0x03;
  hd.sps.vui.nal_hrd.present = 1;
  hd.sps.vui.pic_struct_present = 1;
  bs_reset(&rbsp);
  EXPECT_EQ(sei_write(&rbsp, &out, &pic, &hd, &s, 0x03, 0), 0u);
  int units = 0;
  for (size_t i = 0; i + 4 < bs_bytes(&out); ++i)
    if (out.start[i] == 0 && out.start[i + 1] == 0 && out.start[i + 2] == 0 && out.start[i + 3] == 1) {
      ++units;
      EXPECT_EQ(out.start[i + 4], 0x06);
    }
  EXPECT_EQ(units, 2);
  bs_free(&rbsp);
  bs_free(&out);
}

TEST(AvcNal, FillerPaddingDelimiterAndEndOfSequence) {
  bit_writer w{}, out{};
  bs_create(&w, 256);
  bs_create(&out, 256);
  EXPECT_EQ(filler_payload_write(&w, 10, 1), 4);
  ASSERT_EQ(bs_bytes(&w), 5u);
  EXPECT_EQ(w.start[0], 0xFF);
  EXPECT_EQ(w.start[4], 0x80);
  bs_reset(&w);
  EXPECT_EQ(filler_payload_write(&w, 5, 1), 0);
  bs_reset(&w);
  // End of sequence: the start code and the header byte only.
  EXPECT_EQ(nal_wrap(&w, &out, {0, 10, 0, 1}), 5u);
  const uint8_t eos[5] = {0, 0, 0, 1, 0x0A};
  EXPECT_EQ(memcmp(out.start, eos, 5), 0);
  // Access unit delimiter of an I picture.
  aud_write(&w, 0);
  ASSERT_EQ(bs_bytes(&w), 1u);
  EXPECT_EQ(w.start[0], 0x10);
  // A padded unit has exactly the requested size; zero runs stay escaped.
  for (size_t total : {size_t(6), size_t(7), size_t(20), size_t(33)}) {
    bs_reset(&out);
    bs_reset(&w);
    bs_put_bits(8, &w, 0x80);
    bs_align_fill(&w, 0);
    EXPECT_EQ(nal_wrap_padded(&w, &out, {3, 5, 0, 1}, total), total);
    ASSERT_EQ(bs_bytes(&out), total);
    // The final byte may complete a zero run: trailing zero bytes end a unit legitimately.
    for (size_t i = 5; i + 3 < total; ++i)
      ASSERT_FALSE(out.start[i] == 0 && out.start[i + 1] == 0 && out.start[i + 2] < 3)
          << total << " at " << i;
    EXPECT_EQ(out.start[total - 1], total > 6 ? 0 : 0x80);
  }
  bs_free(&w);
  bs_free(&out);
}

TEST(AvcSei, ClockTimestamps) {
  avc_engine_settings s = engine_defaults();
  avc_frame_geometry g{};
  g.Width = 720;
  g.Height = 576;
  s.WriteTS = 1;
  avc_headers hd{};
  sps_setup(&hd.sps, &s, &g);  // 25 frames per second: 50 fields
  EXPECT_EQ(hd.sps.vui.time_scale, 50u);
  EXPECT_EQ(hd.sps.vui.num_units_in_tick, 1u);
  avc_clock_ts c = clock_timestamp(100, &hd, &s);
  EXPECT_EQ(c.counting_type, 1);
  EXPECT_EQ(c.seconds, 2);
  EXPECT_EQ(c.n_frames, 0);
  EXPECT_EQ(c.time_offset, 0);
  c = clock_timestamp(2 * (3600 * 25 + 61 * 25 + 7) + 1, &hd, &s);
  EXPECT_EQ(c.hours, 1);
  EXPECT_EQ(c.minutes, 1);
  EXPECT_EQ(c.seconds, 1);
  EXPECT_EQ(c.n_frames, 7);
  EXPECT_TRUE(c.hours_flag && c.minutes_flag);
  EXPECT_EQ(c.time_offset, 1);

  // Drop-frame time code at 29.97 frames per second.
  s.NumUnitsInTick = 900900;
  s.drop_frame_timecode = 1;
  sps_setup(&hd.sps, &s, &g);
  EXPECT_EQ(hd.sps.vui.time_scale, 60000u);
  EXPECT_EQ(hd.sps.vui.num_units_in_tick, 1001u);
  c = clock_timestamp(2 * 1799, &hd, &s);
  EXPECT_EQ(c.counting_type, 4);
  EXPECT_EQ(c.minutes, 0);
  EXPECT_EQ(c.seconds, 59);
  EXPECT_EQ(c.n_frames, 29);
  EXPECT_EQ(c.cnt_dropped, 0);
  c = clock_timestamp(2 * 1800, &hd, &s);  // frames 0 and 1 of minute 1 are dropped
  EXPECT_EQ(c.minutes, 1);
  EXPECT_EQ(c.seconds, 0);
  EXPECT_EQ(c.n_frames, 2);
  EXPECT_EQ(c.cnt_dropped, 1);
  c = clock_timestamp(2 * 17982, &hd, &s);  // ten minutes keep every frame number
  EXPECT_EQ(c.minutes, 10);
  EXPECT_EQ(c.n_frames, 0);
  EXPECT_EQ(c.cnt_dropped, 0);
  // Without WriteTS the values stay zero.
  s.WriteTS = 0;
  c = clock_timestamp(2 * 1800, &hd, &s);
  EXPECT_EQ(c.minutes, 0);
  EXPECT_EQ(c.n_frames, 0);
}

TEST(AvcSei, IntraClassUserData) {
  avc_engine_settings s = engine_defaults();
  s.VideoType = 19;
  s.intra_format_index = 1;  // 1080-line interlaced 25 Hz
  s.TimeScale = 27000000;
  s.NumUnitsInTick = 1080000;
  s.PicNumOffset = 2 * (3600 * 25 + 61 * 25 + 7);
  uint8_t tc[4];
  intra_class_time_code(&s, 0, tc);
  EXPECT_EQ(tc[0], 0x07);
  EXPECT_EQ(tc[1], 0x01);
  EXPECT_EQ(tc[2], 0x01);
  EXPECT_EQ(tc[3], 0x01);
  // 59.94 Hz with drop-frame: frame pairs, the flag in bit 6 of the frames byte.
  s.NumUnitsInTick = 450450;
  s.drop_frame_timecode = 1;
  s.PicNumOffset = 4 * 1800;
  intra_class_time_code(&s, 0, tc);
  EXPECT_EQ(tc[0], 0x40 | 0x02);
  EXPECT_EQ(tc[2], 0x01);

  std::vector<uint8_t> area(9216, 0xFF);
  memcpy(area.data(), "VANC", 4);
  bit_writer out{};
  bs_create(&out, 1 << 16);
  avc_sei_picture pic{};
  EXPECT_EQ(sei_write_intra_class(&out, &s, &pic, 0, area.data(), area.size()), 9210u);
  EXPECT_EQ(bs_bytes(&out), 9210u);
  // First unit: start code, SEI header, type 5, size 497 (0xFF 0xF2), the UUID, "UMID".
  const uint8_t head[] = {0, 0, 0, 1, 6, 5, 0xFF, 0xF2, 0xF7, 0x49, 0x3E, 0xB3};
  EXPECT_EQ(memcmp(out.start, head, sizeof head), 0);
  EXPECT_EQ(memcmp(out.start + 8 + 16, "UMID", 4), 0);
  EXPECT_EQ(out.start[8 + 16 + 25], 34);  // class of type 19, format 1
  EXPECT_EQ(out.start[9209], 0);
  // A user-data item with its own time code replaces the computed one.
  const uint8_t item[] = {'U',  'M',  'I', 'D', 0,   'T', 'I', 'M', 'E', 0x11, 0x22,
                          0x33, 0x04, 'B', 'I', 'N', 'A', 1,   2,   3,   4};
  pic.user_data = item;
  pic.user_data_size = sizeof item;
  s.intra_format_index = 7;
  bs_reset(&out);
  EXPECT_EQ(sei_write_intra_class(&out, &s, &pic, 0, area.data(), area.size()), 5114u);
  const uint8_t* umid = out.start + 8 + 16;
  EXPECT_EQ(umid[6], 0x11);
  EXPECT_EQ(umid[10], 0x04);
  EXPECT_EQ(umid[14], 1);
  EXPECT_EQ(umid[18], 4);
  EXPECT_EQ(umid[25], 40);
  EXPECT_EQ(memcmp(area.data(), item, sizeof item), 0);
  EXPECT_EQ(sei_write_intra_class(&out, &s, &pic, 0, nullptr, 0), 0u);
  bs_free(&out);
}
