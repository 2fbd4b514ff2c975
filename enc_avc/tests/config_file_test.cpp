// The engine configuration file through the encoder object's LoadConfig, ParseConfigArgs and
// WriteConfig: every key written and read back, the reader's syntax, and the files and argument
// vectors it refuses with the place named.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "avc_control/config_file.h"
#include "avc_engine/encoder.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

namespace {

struct records {
  avc_engine_settings s{};
  avc_frame_geometry g{};
  avc_input_description f{};
};

class AvcConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = suite_test::make_temp_dir("avc_config");
    enc_ = h264_create_engine();
    ASSERT_NE(enc_, nullptr);
    enc_->GetDefaults(&r_.s, &r_.g);
  }
  void TearDown() override { h264_destroy_engine(enc_); }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int load(const std::string& path, std::string* why) {
    return enc_->LoadConfig(path.c_str(), &r_.s, &r_.g, &r_.f, why);
  }

  std::string dir_;
  IAVCEncoder* enc_ = nullptr;
  records r_;
};

}  // namespace

// Every key of the table takes a value of its own, is written and comes back unchanged.
TEST_F(AvcConfigFile, EveryKeyWrittenAndReadBack) {
  const std::vector<config_key> keys = engine_config_keys(&r_.s, &r_.g, &r_.f);
  ASSERT_EQ(keys.size(), 125u);  // 124 keys and the end
  int n = 0;
  for (const config_key& k : keys) {
    if (!k.name) break;
    if (k.type == config_int)
      *static_cast<int32_t*>(k.field) = (++n % 2 ? 1 : -1) * (1000 + 7 * n);
    else
      std::snprintf(static_cast<char*>(k.field), engine_text_size, "%s", n % 2 ? "" : "/a dir/with, a comma");
    ++n;
  }
  const std::string path = dir_ + "/all.cfg";
  std::string why;
  ASSERT_EQ(enc_->WriteConfig(path.c_str(), &r_.s, &r_.g, &r_.f, &why), 0) << why;

  records back;
  std::memset(&back.s, 0x5A, sizeof back.s);
  std::memset(&back.g, 0x5A, sizeof back.g);
  std::memset(&back.f, 0x5A, sizeof back.f);
  ASSERT_EQ(enc_->LoadConfig(path.c_str(), &back.s, &back.g, &back.f, &why), 0) << why;
  const std::vector<config_key> again = engine_config_keys(&back.s, &back.g, &back.f);
  for (size_t i = 0; keys[i].name; ++i) {
    if (keys[i].type == config_int)
      EXPECT_EQ(*static_cast<int32_t*>(again[i].field), *static_cast<int32_t*>(keys[i].field))
          << keys[i].name;
    else
      EXPECT_STREQ(static_cast<char*>(again[i].field), static_cast<char*>(keys[i].field)) << keys[i].name;
  }

  // Three header lines, then one line per key in table order, the value in column 31 (30 characters before it).
  std::istringstream text(suite_test::read_file(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 127u);
  EXPECT_EQ(lines[0], std::string(79, '#'));
  EXPECT_EQ(lines[1], "# Encoder settings and input data");
  EXPECT_EQ(lines[2], std::string(79, '#'));
  for (size_t i = 0; keys[i].name; ++i) EXPECT_EQ(lines[3 + i].rfind(keys[i].name, 0), 0u) << lines[3 + i];
  EXPECT_EQ(lines.back().substr(0, 30), "PreciseTimeMeasurement      = ");
  EXPECT_EQ(lines[3].substr(0, 30), "SourceFileName              = ");
}

// The reader's syntax: keys in any case, comments, quotes, commas, line ends of both kinds.
TEST_F(AvcConfigFile, ReaderSyntax) {
  std::string why;
  const std::string path = file("syntax.cfg",
                                "# a comment line\r\n"
                                "width = 720 ; and a comment after it\r\n"
                                "Profile = 77 # High would be 100\n"
                                "QuantI = -3, QuantP = +12\n"
                                "ScalingMatrixFile = \"/some dir/m.txt\"\n"
                                "OffsetsMatrixFile = \"\"\n"
                                "StatFile = \"cut#here\n"
                                "\tHEIGHT\t=\t576\n");
  std::snprintf(r_.s.OffsetsMatrixFile, engine_text_size, "before");
  ASSERT_EQ(load(path, &why), 0) << why;
  EXPECT_EQ(r_.g.Width, 720);
  EXPECT_EQ(r_.g.Height, 576);
  EXPECT_EQ(r_.s.Profile, 77);
  EXPECT_EQ(r_.s.QuantI, -3);
  EXPECT_EQ(r_.s.QuantP, 12);
  EXPECT_STREQ(r_.s.ScalingMatrixFile, "/some dir/m.txt");
  EXPECT_STREQ(r_.s.OffsetsMatrixFile, "");
  EXPECT_STREQ(r_.s.StatFile, "cut");  // a comment character ends a quoted text too
}

// Refused files name the file and the line; what came before the fault stays assigned.
TEST_F(AvcConfigFile, RefusedFilesNameTheLine) {
  struct refusal {
    const char* name;
    std::string text;
    std::string message;
  };
  std::string many;
  for (int i = 0; i < 334; ++i) many += "Width = 1\n";  // 1,002 words in 3,340 bytes
  std::string big(60001, ' ');
  const refusal cases[] = {
      {"unknown", "Width = 720\n\nFrameRate = 25\n", "line 3: unknown key 'FrameRate'"},
      {"no blanks", "Width=720\n",
       "line 1: 'Width=720': a key, '=' and its value must be separated by blanks"},
      {"bad number", "Width = 720\nQuantI = abc\n", "line 2: 'QuantI' takes a whole number, not 'abc'"},
      {"trailing letters", "QuantI = 12abc\n", "line 1: 'QuantI' takes a whole number, not '12abc'"},
      {"past 32 bits", "QuantI = 4294967296\n", "line 1: 'QuantI' takes a whole number"},
      {"no equals", "QuantI 20\n", "line 1: 'QuantI' must be followed by '=' and a value"},
      {"no value at the end", "Width = 720\nQuantI =", "line 2: 'QuantI' has no value"},
      {"key at the end", "Width = 720\nQuantI", "line 2: 'QuantI' must be followed by '='"},
      {"long text", "StatFile = " + std::string(1024, 'x') + "\n",
       "line 1: the value of 'StatFile' is longer than 1023"},
      {"too many words", many, "line 334: the file holds more than 1000 words"},
      {"too large", big, "the file is larger than 60000 bytes"},
  };
  for (const refusal& c : cases) {
    enc_->GetDefaults(&r_.s, &r_.g);
    std::string why;
    const std::string path = file(std::string(c.name) + ".cfg", c.text);
    EXPECT_EQ(load(path, &why), -1) << c.name;
    EXPECT_NE(why.find("'" + path + "'"), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find(c.message), std::string::npos) << c.name << ": " << why;
  }
  // The assignment before the fault was made.
  std::string why;
  enc_->GetDefaults(&r_.s, &r_.g);
  EXPECT_EQ(load(file("partial.cfg", "Width = 720\nQuantI = abc\n"), &why), -1);
  EXPECT_EQ(r_.g.Width, 720);
  // 999 words (333 assignments) are taken.
  std::string most;
  for (int i = 0; i < 333; ++i) most += "Height = 2\n";
  EXPECT_EQ(load(file("most.cfg", most), &why), 0) << why;
  // A missing file names the file and the reason.
  EXPECT_EQ(load(dir_ + "/missing.cfg", &why), -1);
  EXPECT_NE(why.find("missing.cfg': No such file"), std::string::npos) << why;
}

// The same assignments as an argument vector.
TEST_F(AvcConfigFile, ArgumentVector) {
  struct args_case {
    std::vector<const char*> args;
    int result;
    std::string message;
  };
  const args_case cases[] = {
      {{"QuantI", "=", "30", "scalingmatrixfile", "=", "a b.txt"}, 0, ""},
      {{"QuantI", "=", "x"}, -1, "argument 3: 'QuantI' takes a whole number, not 'x'"},
      {{"QuantI", "30"}, -1, "argument 1: 'QuantI' must be followed by '='"},
      {{"Bogus", "=", "1"}, -1, "argument 1: unknown key 'Bogus'"},
      {{"QuantI", "="}, -1, "argument 1: 'QuantI' has no value"},
  };
  for (const args_case& c : cases) {
    enc_->GetDefaults(&r_.s, &r_.g);
    std::vector<const char*> argv = c.args;
    argv.push_back(nullptr);
    std::string why;
    EXPECT_EQ(enc_->ParseConfigArgs(argv.data(), &r_.s, &r_.g, &r_.f, &why), c.result) << c.message;
    if (c.result == 0) {
      EXPECT_EQ(r_.s.QuantI, 30);
      EXPECT_STREQ(r_.s.ScalingMatrixFile, "a b.txt");
    } else {
      EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
  }
}

// A text the file cannot carry is refused, and an earlier file stays as it was.
TEST_F(AvcConfigFile, WriterRefusesWhatItCannotCarry) {
  const std::string path = file("kept.cfg", "Width = 64\n");
  std::snprintf(r_.s.ScalingMatrixFile, engine_text_size, "%s", "matrix#1.txt");
  std::string why;
  EXPECT_EQ(enc_->WriteConfig(path.c_str(), &r_.s, &r_.g, &r_.f, &why), -1);
  EXPECT_NE(why.find("'ScalingMatrixFile' holds '#'"), std::string::npos) << why;
  EXPECT_EQ(suite_test::read_file(path), "Width = 64\n");
  EXPECT_EQ(enc_->WriteConfig("", &r_.s, &r_.g, &r_.f, &why), -1);
  r_.s.ScalingMatrixFile[0] = 0;
  EXPECT_EQ(enc_->WriteConfig((dir_ + "/none/x.cfg").c_str(), &r_.s, &r_.g, &r_.f, &why), -1);
  EXPECT_NE(why.find("none/x.cfg'"), std::string::npos) << why;
}
