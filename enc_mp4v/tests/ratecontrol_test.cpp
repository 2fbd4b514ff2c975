// Rate control: the bit rate reached by one-pass constant and variable bit rate, the two-pass
// statistics file ("M4VS", version 1, 44-byte records) written by a first pass and read by a
// second pass that meets its target; files with a wrong size or header are ignored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../src/engine/engine.h"
#include "stream_recorder.h"
#include "suite_test/test_env.h"

using namespace mp4v_test;

namespace {

struct collector : IMPEG4VideoCallback {
  std::vector<int> bytes, types;
  int OnAccessUnit(const m4_coded_picture& p) override {
    bytes.push_back(p.bytes);
    types.push_back(p.type);
    return -1;
  }
  double bitrate(double fps) const {
    double sum = 0;
    for (int b : bytes) sum += b * 8.0;
    return sum * fps / static_cast<double>(bytes.size());
  }
};

m4_engine_params params(int rc_mode, int bitrate, int b_vops = 0) {
  m4_engine_params p{};
  m4_internal_defaults(&p);
  p.width = 176;
  p.height = 144;
  p.frame_rate = 15;
  p.profile = 1;
  p.level = 3;
  p.rc_mode = rc_mode;
  p.target_bitrate = bitrate;
  p.max_bitrate = 2 * bitrate;
  p.vbv_buffer_size = 327680;
  p.gop_length = 30;
  p.b_vop_count = b_vops;
  return p;
}

// A smooth moving sequence whose detail changes every 20 pictures, so that pictures differ in cost.
std::vector<uint8_t> picture(int t) {
  std::vector<uint8_t> p(176 * 144 * 3 / 2, 128);
  const double detail = (t / 20) % 2 ? 3.0 : 1.0;
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x) {
      double v = 128 + 50 * std::sin((x + 2 * t) * detail / 9.0) * std::cos((y + t) / 7.0);
      if (x > 40 + t % 60 && x < 80 + t % 60 && y > 30 && y < 90) v = 230 - y;
      p[static_cast<size_t>(y) * 176 + x] = static_cast<uint8_t>(v);
    }
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 88; ++x) p[176 * 144 + y * 88 + x] = static_cast<uint8_t>(128 + (x + t) % 32);
  return p;
}

collector run(const m4_engine_params& p, int n) {
  m4_callbacks cb;
  m4_resolve_callbacks(nullptr, &cb, nullptr);
  collector out;
  m4_engine* e = nullptr;
  EXPECT_EQ(m4_engine_create(&p, &e, &cb, &out), 0);
  if (!e) return out;
  m4_engine_start(e);
  for (int t = 0; t < n; ++t) {
    auto pic = picture(t);
    m4_input_frame in{pic.data(), 176, 144, 176, 3, p.frame_rate, 0, nullptr, 0};
    m4_encode_frame(e, &in);
  }
  m4_encode_flush(e);
  m4_engine_destroy(e);
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct rate_case {
  const char* name;
  int mode, bitrate, b_vops;
};

class mp4v_rate : public ::testing::TestWithParam<rate_case> {};

TEST_P(mp4v_rate, ReachesTheTargetWithinTenPercent) {
  const auto& c = GetParam();
  collector out = run(params(c.mode, c.bitrate, c.b_vops), 90);
  ASSERT_EQ(out.bytes.size(), 90u);
  const double rate = out.bitrate(15);
  EXPECT_NEAR(rate, c.bitrate, 0.10 * c.bitrate) << c.name;
}

const rate_case rate_cases[] = {
    {"cbr_64k", 0, 64000, 0},
    {"cbr_96k", 0, 96000, 0},
    {"vbr_96k", 1, 96000, 0},
    {"vbr_b_vops", 1, 128000, 2},
};
INSTANTIATE_TEST_SUITE_P(Modes, mp4v_rate, ::testing::ValuesIn(rate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(mp4v_rate_control, ConstantQuantiserKeepsTheQuantisers) {
  m4_rc_params p;
  p.mode = 3;
  p.qp[0] = 7;
  p.qp[1] = 9;
  p.qp[2] = 12;
  m4_rate_control rc(p);
  int lo, hi;
  EXPECT_EQ(rc.choose_qp(0, 0, 1000, 1000, -1, 0, nullptr, &lo, &hi), 7);
  EXPECT_EQ(rc.choose_qp(1, 1, 1000, 1000, -1, 0, nullptr, &lo, &hi), 9);
  EXPECT_EQ(rc.choose_qp(2, 2, 1000, 1000, -1, 0, nullptr, &lo, &hi), 12);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 268435455);
  p.mode = 2;
  p.quality_index = 13;
  m4_rate_control q(p);
  const int v = q.choose_qp(1, 0, 1000, 1000, -1, 0, nullptr, &lo, &hi);
  EXPECT_GE(v, 3);
  EXPECT_LE(v, 5);
}

TEST(mp4v_rate_control, StartingQuantiserFromBitsPerMacroblock) {
  // 64 kbit/s, 15 pictures per second, 99 macroblocks: about 43 bits per macroblock.
  m4_rc_params p;
  p.mode = 1;
  p.bit_rate = 64000;
  p.max_bit_rate = 128000;
  p.vbv_size = 655360;
  p.frame_rate = 15;
  p.mb_count = 99;
  m4_rate_control rc(p);
  EXPECT_EQ(rc.last_model_qp(), 8);
}

TEST(mp4v_rate_control, TwoPassStatisticsFile) {
  const std::string dir = suite_test::make_temp_dir("mp4v_rc");
  const std::string stats = dir + "/pass1.stats";
  // First pass at constant quantiser statistics of a VBR run.
  m4_engine_params p1 = params(1, 96000);
  p1.rc_pass = 1;
  std::snprintf(p1.stats_out_name, sizeof p1.stats_out_name, "%s", stats.c_str());
  collector first = run(p1, 60);
  auto file = read_file(stats);
  ASSERT_EQ(file.size(), 8u + 44u * first.bytes.size());
  const uint8_t header[8] = {'M', '4', 'V', 'S', 1, 0, 44, 0};
  EXPECT_EQ(0, std::memcmp(file.data(), header, 8));
  std::vector<m4_stats_record> recs;
  ASSERT_TRUE(m4_stats_file_read(stats.c_str(), &recs));
  ASSERT_EQ(recs.size(), first.bytes.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].v[0], first.types[i]) << i;
    EXPECT_EQ(recs[i].v[2], static_cast<int>(i));
    EXPECT_EQ(recs[i].v[3], 1);
    EXPECT_EQ(recs[i].v[4], first.bytes[i] * 8) << i;
    EXPECT_EQ(recs[i].v[8] + recs[i].v[9] + recs[i].v[10], 99) << i;
  }
  // Second pass at another rate: the plan from the first pass meets the new target.
  m4_engine_params p2 = params(1, 64000);
  p2.rc_pass = 2;
  std::snprintf(p2.stats_file_name, sizeof p2.stats_file_name, "%s", stats.c_str());
  collector second = run(p2, 60);
  ASSERT_EQ(second.bytes.size(), 60u);
  EXPECT_NEAR(second.bitrate(15), 64000, 0.10 * 64000);
}

TEST(mp4v_rate_control, BadStatisticsFilesAreIgnored) {
  const std::string dir = suite_test::make_temp_dir("mp4v_rc");
  std::vector<m4_stats_record> recs;
  EXPECT_FALSE(m4_stats_file_read((dir + "/missing").c_str(), &recs));
  auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir + "/" + name;
  };
  std::vector<uint8_t> good = {'M', '4', 'V', 'S', 1, 0, 44, 0};
  good.resize(8 + 44 * 2, 0);
  EXPECT_TRUE(m4_stats_file_read(write("good", good).c_str(), &recs));
  EXPECT_EQ(recs.size(), 2u);
  std::vector<uint8_t> short_file(good.begin(), good.begin() + 51);
  EXPECT_FALSE(m4_stats_file_read(write("short", short_file).c_str(), &recs));
  std::vector<uint8_t> odd(good.begin(), good.begin() + 8 + 43);
  EXPECT_FALSE(m4_stats_file_read(write("odd", odd).c_str(), &recs));
  std::vector<uint8_t> version = good;
  version[4] = 2;
  EXPECT_FALSE(m4_stats_file_read(write("version", version).c_str(), &recs));
  std::vector<uint8_t> magic = good;
  magic[0] = 'X';
  EXPECT_FALSE(m4_stats_file_read(write("magic", magic).c_str(), &recs));
  // A second pass over a rejected file runs as one pass.
  m4_engine_params p = params(1, 64000);
  p.rc_pass = 2;
  std::snprintf(p.stats_file_name, sizeof p.stats_file_name, "%s", (dir + "/magic").c_str());
  collector out = run(p, 20);
  EXPECT_EQ(out.bytes.size(), 20u);
}

}  // namespace
