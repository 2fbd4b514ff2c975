// The engine fed directly with held units: whichever way the units cut the pictures, the file holds
// the stream's pictures and sound, and every unit is released once, few of them kept at a time,
// also while pictures wait a whole second for their sound.
#include <gtest/gtest.h>
#include <mxf_mux/mxf_mux.h>
#include <suite_test/test_env.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Size and MD5 of each picture, as `ffmpeg -f framemd5` gives them.
std::vector<std::string> FrameMd5(const std::string& path) {
  std::string out;
  suite_test::run_command("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -c copy -f framemd5 -", &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t size = line.rfind(',', line.rfind(',') - 1);
    v.push_back(line.substr(size + 1));
  }
  return v;
}

// The output: the file in memory, patches applied where they belong.
struct MemoryFile {
  BufferStream bs{};
  std::string bytes;

  MemoryFile() {
    bs.context = this;
    bs.available = [](BufferStream*) -> uint32_t { return 1u << 30; };
    bs.reserve = [](BufferStream*, uint32_t) -> uint8_t* { return nullptr; };
    bs.commit = [](BufferStream*, uint32_t) -> uint32_t { return 0; };
    bs.transfer = [](BufferStream* b, uint8_t* d, uint32_t n) -> uint32_t {
      static_cast<MemoryFile*>(b->context)->bytes.append(reinterpret_cast<const char*>(d), n);
      return n;
    };
    bs.block_size = [](BufferStream*) -> uint32_t { return 65536; };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t) -> int32_t {
      if (id != STREAM_CTRL_PATCH) return 0;
      const auto* p = static_cast<const stream_patch_info*>(data);
      std::string& f = static_cast<MemoryFile*>(b->context)->bytes;
      const size_t at = static_cast<size_t>(p->offset);
      if (f.size() < at + p->size) f.resize(at + p->size);
      std::memcpy(f.data() + at, p->data, p->size);
      return 0;
    };
    bs.split = [](BufferStream*) -> int32_t { return 0; };
    bs.finish = [](BufferStream*, int32_t) {};
    bs.release = [](BufferStream*) {};
  }
};

// Held units: each one's bytes live on the heap until the engine releases them (a read after the
// release is a use after free).
struct Holds {
  int out = 0, most = 0, released = 0, handed = 0;
};
struct HeldUnit {
  Holds* holds;
  std::vector<uint8_t> bytes;
};
void ReleaseUnit(void* c) {
  auto* u = static_cast<HeldUnit*>(c);
  --u->holds->out;
  ++u->holds->released;
  delete u;
}

int32_t Hand(mxf_mux_engine* e, int32_t input, Holds* holds, const std::string& bytes, size_t from,
             size_t to) {
  auto* u = new HeldUnit{holds, std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                                     bytes.begin() + static_cast<long>(to))};
  ++holds->handed;
  holds->most = std::max(holds->most, ++holds->out);
  return mxfOutMuxWriteUnitHeld(e, input, MXF_UNIT_PICTURE, u->bytes.data(),
                                static_cast<uint32_t>(u->bytes.size()), ReleaseUnit, u);
}

std::vector<size_t> PacketSizes(const std::string& path) {
  std::string out;
  suite_test::run_command("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'", &out);
  std::vector<size_t> sizes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) sizes.push_back(std::stoul(line));
  return sizes;
}

struct Cutting {
  const char* name;
  const char* es;  // which stream
  // Unit boundaries from the picture boundaries (`starts`, the stream's end last).
  std::vector<size_t> (*cut)(const std::vector<size_t>& starts);
  bool header_first;  // the sound's stream header before the pictures (else after all of them)
};

void PrintTo(const Cutting& c, std::ostream* os) { *os << c.name; }

std::vector<size_t> PerPicture(const std::vector<size_t>& s) { return s; }
std::vector<size_t> TwoPerUnit(const std::vector<size_t>& s) {
  std::vector<size_t> v;
  for (size_t i = 0; i < s.size(); i += 2) v.push_back(s[i]);
  if (v.back() != s.back()) v.push_back(s.back());
  return v;
}
// Each unit ends 5 bytes into the next picture: no unit starts at a picture's headers.
std::vector<size_t> Straddling(const std::vector<size_t>& s) {
  std::vector<size_t> v{0};
  for (size_t i = 1; i + 1 < s.size(); ++i) v.push_back(s[i] + 5);
  v.push_back(s.back());
  return v;
}
std::vector<size_t> OneAndAHalf(const std::vector<size_t>& s) {
  std::vector<size_t> v{0};
  const size_t step = s.size() > 1 ? s[1] * 3 / 2 : 1;
  for (size_t at = step; at < s.back(); at += step) v.push_back(at);
  v.push_back(s.back());
  return v;
}

class MxfMuxEngine : public ::testing::TestWithParam<Cutting> {};

TEST_P(MxfMuxEngine, HeldUnitsMakeTheStreamsFileAndAreAllReleased) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe")) GTEST_SKIP();
  const Cutting& c = GetParam();
  const std::string dir = suite_test::make_temp_dir("mxfengine");
  const bool dv = std::string(c.es) == "dv";
  const std::string es = dir + (dv ? "/in.dv" : "/in.m2v"), out = dir + "/out.mxf";
  ASSERT_EQ(
      suite_test::run_command(dv ? "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=720x576:rate=25 -t 1 "
                                   "-c:v dvvideo -pix_fmt yuv420p -f dv '" +
                                       es + "' 2>&1"
                                 : "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=352x288:rate=25 -t 1 "
                                   "-c:v mpeg2video -g 12 -bf 2 -f mpeg2video '" +
                                       es + "' 2>&1"),
      0);
  const std::string stream = ReadAll(es);
  std::vector<size_t> starts{0};
  for (size_t n : PacketSizes(es)) starts.push_back(starts.back() + n);
  ASSERT_EQ(starts.back(), stream.size());
  ASSERT_EQ(starts.size(), 26u);  // 25 pictures
  const std::vector<size_t> cuts = c.cut(starts);

  MxfMuxSettings s{};
  s.family = MXF_FAMILY_DEFAULT;
  s.profile = MXF_PROFILE_DEFAULT;
  s.pattern = MXF_OP_1A;
  mxf_mux_engine* e = mxfOutMuxNew(nullptr, &s);
  ASSERT_NE(e, nullptr);
  MemoryFile file;
  ASSERT_EQ(mxfOutMuxAddStream(e, nullptr, nullptr), 0);
  ASSERT_EQ(mxfOutMuxAddStream(e, nullptr, nullptr), 0);
  ASSERT_EQ(mxfOutMuxAddOutput(e, nullptr, &file.bs), 0);
  // Stereo 16-bit at 25 frames a second: 1920 samples a frame.
  const uint8_t header[8] = {'A', 'E', 'S', '3', 12, 0x41, 0, 0};
  std::string pcm(25 * 1920 * 4, '\0');
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7 + i / 4096);
  Holds holds;
  if (c.header_first) {
    ASSERT_EQ(mxfOutMuxWriteUnit(e, 1, MXF_UNIT_SOUND_HEADER, header, 8), 0);
  }
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    ASSERT_EQ(Hand(e, 0, &holds, stream, cuts[i], cuts[i + 1]), 0) << mxfOutMuxGetLastError(e);
  if (!c.header_first) {
    ASSERT_EQ(mxfOutMuxWriteUnit(e, 1, MXF_UNIT_SOUND_HEADER, header, 8), 0);
  }
  for (size_t f = 0; f < 25; ++f)
    ASSERT_EQ(mxfOutMuxWriteUnit(e, 1, MXF_UNIT_SOUND_INTERLEAVED, pcm.data() + f * 7680, 7680), 0);
  mxfOutMuxDone(e, 0);
  EXPECT_STREQ(mxfOutMuxGetLastError(e), "");
  mxfOutMuxFree(e);
  // Every unit back, once; few of them out at any time although every picture waited.
  EXPECT_EQ(holds.released, holds.handed);
  EXPECT_EQ(holds.out, 0);
  EXPECT_LE(holds.most, 10);
  std::ofstream(out, std::ios::binary) << file.bytes;
  const std::vector<std::string> mine = FrameMd5(out), theirs = FrameMd5(es);
  EXPECT_EQ(mine.size(), 25u);
  EXPECT_EQ(mine, theirs);
  std::string sound;
  suite_test::run_command("ffmpeg -nostdin -v error -i '" + out + "' -map 0:a -f s16le -", &sound);
  EXPECT_TRUE(sound == pcm);
}

INSTANTIATE_TEST_SUITE_P(
    Cuttings, MxfMuxEngine,
    ::testing::Values(Cutting{"mpeg2_picture_a_unit", "m2v", PerPicture, true},
                      Cutting{"mpeg2_picture_a_unit_sound_last", "m2v", PerPicture, false},
                      Cutting{"mpeg2_two_a_unit", "m2v", TwoPerUnit, true},
                      Cutting{"mpeg2_straddling", "m2v", Straddling, true},
                      Cutting{"mpeg2_one_and_a_half", "m2v", OneAndAHalf, false},
                      Cutting{"dv_frame_a_unit", "dv", PerPicture, true},
                      Cutting{"dv_frame_a_unit_sound_last", "dv", PerPicture, false},
                      Cutting{"dv_one_and_a_half", "dv", OneAndAHalf, true}),
    [](const ::testing::TestParamInfo<Cutting>& i) { return std::string(i.param.name); });

}  // namespace
