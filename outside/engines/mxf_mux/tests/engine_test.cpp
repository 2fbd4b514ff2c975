// The engine fed directly with held units: whichever way the units cut the pictures, the file holds
// the stream's pictures and sound, and every unit is released once, few of them kept at a time,
// also while pictures wait a whole second for their sound. The header metadata of each kind of file
// stays as it was written (set order, instance ids, values), the per-run bytes aside.
#include <cli/md5.h>
#include <gtest/gtest.h>
#include <mxf_mux/mxf_mux.h>
#include <suite_test/test_env.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// ---------------------------------------------------------------------------------------------
// Header metadata against the bytes the engine wrote when these hashes were taken.

// The value of the KLV at `at`, and where the next one starts; false past the end or on a bad length.
bool Klv(const std::string& b, size_t at, size_t* value, size_t* length) {
  if (at + 17 > b.size()) return false;
  const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  size_t n = u(at + 16), head = 17;
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes > 8 || at + 17 + bytes > b.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | u(at + 17 + i);
    head += bytes;
  }
  if (n > b.size() - at - head) return false;
  *value = at + head;
  *length = n;
  return true;
}

// The local item `tag` of a set's value, or "".
std::string Item(const std::string& v, uint16_t tag) {
  for (size_t i = 0; i + 4 <= v.size();) {
    const uint16_t t =
        static_cast<uint16_t>(static_cast<uint8_t>(v[i]) << 8 | static_cast<uint8_t>(v[i + 1]));
    const size_t n =
        static_cast<size_t>(static_cast<uint8_t>(v[i + 2]) << 8 | static_cast<uint8_t>(v[i + 3]));
    if (t == tag) return v.substr(i + 4, n);
    i += 4 + n;
  }
  return "";
}

// The header partition's metadata (primer pack and sets) with the bytes that differ from run to run
// zeroed: the instance ids' random prefix, the timestamp, the random part of the material UMID.
// `types` gets the sets' type bytes in order, to show where two runs part.
std::string StableMetadata(const std::string& file, std::string* types) {
  static const char kPrimer[] = "\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x05\x01";
  std::string meta, preface, material;
  size_t at = 0, value = 0, length = 0;
  bool in = false;
  while (Klv(file, at, &value, &length)) {
    const std::string key = file.substr(at, 16);
    if (!in && key.compare(0, 15, kPrimer, 15) == 0)
      in = true;
    else if (in && key[5] != 0x53)
      break;
    if (in) {
      meta += file.substr(at, value + length - at);
      if (key[5] == 0x53 && key[13] == 0x01 && key[14] == 0x2F && preface.empty())
        preface = file.substr(value, length);
      if (key[5] == 0x53 && key[13] == 0x01 && key[14] == 0x36 && material.empty())
        material = file.substr(value, length);
      if (key[5] == 0x53) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x ", static_cast<uint8_t>(key[14]));
        *types += t;
      }
    }
    at = value + length;
  }
  const std::string id = Item(preface, 0x3C0A), stamp = Item(preface, 0x3B02), umid = Item(material, 0x4401);
  if (id.size() != 16 || stamp.size() != 8 || umid.size() != 32) return "";
  for (const std::string& run : {id.substr(0, 8), stamp, umid.substr(16, 12)})
    for (size_t i = meta.find(run); i != std::string::npos; i = meta.find(run, i))
      std::fill_n(meta.begin() + static_cast<long>(i), run.size(), '\0');
  return meta;
}

std::string Md5(const std::string& s) {
  cli::Md5 md5;
  md5.Update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return md5.HexDigest();
}

// An elementary stream made once by ffmpeg for every case that names it.
std::string Stream(const std::string& name) {
  static const std::map<std::string, std::string> kArgs = {
      {"lgop.m2v", "testsrc=size=720x576:rate=25 -t 1 -c:v mpeg2video -g 12 -bf 2 -b:v 8M -f mpeg2video"},
      {"b.m2v", "testsrc2=size=720x576:rate=25 -t 1 -c:v mpeg2video -g 6 -b:v 6M -f mpeg2video"},
      {"interlaced.m2v",
       "testsrc=size=720x576:rate=25 -t 1 -c:v mpeg2video -g 12 -b:v 8M -flags +ildct+ilme -top 1 -f "
       "mpeg2video"},
      {"imx.m2v",
       "testsrc=size=720x608:rate=25 -t 1 -c:v mpeg2video -pix_fmt yuv422p -minrate 50M -maxrate 50M -b:v "
       "50M "
       "-g 1 -flags +ildct+low_delay -dc 10 -intra_vlc 1 -non_linear_quant 1 -ps 1 -qmin 1 -qmax 3 -top 1 "
       "-bufsize 2000000 -rc_init_occupancy 2000000 -rc_buf_aggressivity 0.25 -f mpeg2video"},
      {"dv.dv", "testsrc=size=720x576:rate=25 -t 1 -pix_fmt yuv420p -f dv"},
      {"j2k.j2k",
       "testsrc=size=2048x1080:rate=24 -t 0.25 -c:v jpeg2000 -format j2k -pix_fmt yuv422p10le -f rawvideo"},
      {"avci.h264",
       "testsrc=size=1920x1080:rate=25 -t 0.4 -c:v libx264 -x264-params keyint=1 -pix_fmt yuv422p10le -f "
       "h264"},
  };
  static const std::string dir = suite_test::make_temp_dir("mxfmeta");
  const std::string path = dir + "/" + name;
  if (!std::ifstream(path).good()) {
    std::string out;
    if (suite_test::run_command(
            "ffmpeg -nostdin -v error -y -f lavfi -i " + kArgs.at(name) + " '" + path + "' 2>&1", &out) != 0)
      ADD_FAILURE() << out;
  }
  return ReadAll(path);
}

// A sound input at 25 frames a second: its stream header's framing (11 AES3 elements, 12 PCM) and
// format byte (0x41 stereo 16-bit, 0x57 eight channels 24-bit, 0x40 mono 16-bit).
struct SoundInput {
  uint8_t framing, format;
};
constexpr SoundInput kStereo{12, 0x41}, kMono{12, 0x40}, kEight24{12, 0x57}, kAes3{11, 0x40};

struct MetadataCase {
  const char* name;
  uint32_t profile, pattern;
  std::vector<std::string> pictures;  // streams by name, one input each
  std::vector<SoundInput> sounds;
  size_t outputs;
  uint32_t flags, start_timecode;
  const char16_t* clip_name;
  std::vector<std::string> hashes;  // per file
};

void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class MxfMuxMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MxfMuxMetadata, HeaderMetadataKeepsItsBytes) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP();
  const MetadataCase& c = GetParam();
  MxfMuxSettings s{};
  s.family = MXF_FAMILY_DEFAULT;
  s.profile = c.profile;
  s.pattern = c.pattern;
  s.flags = c.flags;
  s.start_timecode = c.start_timecode;
  s.clip_name = c.clip_name;
  mxf_mux_engine* e = mxfOutMuxNew(nullptr, &s);
  ASSERT_NE(e, nullptr);
  std::vector<MemoryFile> files(c.outputs);
  for (size_t i = 0; i < c.pictures.size() + c.sounds.size(); ++i)
    ASSERT_EQ(mxfOutMuxAddStream(e, nullptr, nullptr), 0);
  for (MemoryFile& f : files) ASSERT_EQ(mxfOutMuxAddOutput(e, nullptr, &f.bs), 0);
  int32_t input = 0;
  for (const std::string& name : c.pictures) {
    const std::string es = Stream(name);
    ASSERT_FALSE(es.empty()) << name;
    for (size_t at = 0; at < es.size(); at += 65536)
      ASSERT_EQ(mxfOutMuxWriteUnit(e, input, MXF_UNIT_PICTURE, es.data() + at,
                                   static_cast<uint32_t>(std::min<size_t>(65536, es.size() - at))),
                0)
          << mxfOutMuxGetLastError(e);
    ++input;
  }
  for (const SoundInput& sound : c.sounds) {
    const uint8_t header[8] = {'A', 'E', 'S', '3', sound.framing, sound.format, 0, 0};
    ASSERT_EQ(mxfOutMuxWriteUnit(e, input, MXF_UNIT_SOUND_HEADER, header, 8), 0) << mxfOutMuxGetLastError(e);
    // A frame of 1920 samples: an AES3 element of two channels (16 bits used), or PCM.
    const bool aes3 = sound.framing == 11;
    std::string frame =
        aes3 ? std::string(4 + 1920 * 32, '\0')
             : std::string(1920 * ((sound.format & 7) + 1) * (((sound.format >> 3) & 3) ? 3 : 2), '\x11');
    if (aes3) {
      frame[1] = static_cast<char>(1920 & 0xFF), frame[2] = static_cast<char>(1920 >> 8), frame[3] = 0x03;
      for (size_t i = 4; i < frame.size(); i += 4) frame[i + 2] = 0x11;
    }
    for (int f = 0; f < 25; ++f)
      ASSERT_EQ(mxfOutMuxWriteUnit(e, input, aes3 ? MXF_UNIT_SOUND : MXF_UNIT_SOUND_INTERLEAVED, frame.data(),
                                   static_cast<uint32_t>(frame.size())),
                0)
          << mxfOutMuxGetLastError(e);
    ++input;
  }
  mxfOutMuxDone(e, 0);
  EXPECT_STREQ(mxfOutMuxGetLastError(e), "");
  mxfOutMuxFree(e);
  ASSERT_EQ(c.hashes.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string types;
    const std::string meta = StableMetadata(files[i].bytes, &types);
    ASSERT_FALSE(meta.empty()) << "file " << i << ": no preface or material package";
    EXPECT_EQ(Md5(meta), c.hashes[i]) << "file " << i << ", sets " << types;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, MxfMuxMetadata,
    ::testing::Values(
        MetadataCase{"video_only", MXF_PROFILE_DEFAULT, MXF_OP_1A, {"interlaced.m2v"}, {}, 1, 0, 0, nullptr, {"60552c51833179c79bee389b021be54d"}},
        MetadataCase{"video_and_two_sounds", MXF_PROFILE_DEFAULT, MXF_OP_1A, {"lgop.m2v"}, {kStereo, kMono}, 1, 0, 0, nullptr, {"229f026c916873e7d434496a26600e97"}},
        MetadataCase{"sound_only", MXF_PROFILE_DEFAULT, MXF_OP_1A, {}, {kEight24, kStereo}, 1, 0, 0, nullptr, {"ffc422df62531dd5cb10f8e5cc7518f6"}},
        MetadataCase{"op1b_named", MXF_PROFILE_DEFAULT, MXF_OP_1B, {"lgop.m2v", "b.m2v"}, {kStereo}, 1, MXF_FLAG_DROP_FRAME, 90000, u"Clip one", {"4ad443a759d59efe81c13d8c94030558"}},
        MetadataCase{"d10", MXF_PROFILE_XDCAM_IMX, MXF_OP_1A, {"imx.m2v"}, {kAes3}, 1, 0, 0, nullptr, {"e66725f615cc2c28340dc77dba936dcd"}},
        MetadataCase{"xdcam_dv", MXF_PROFILE_XDCAM_DV, MXF_OP_1A, {"dv.dv"}, {kStereo}, 1, 0, 0, nullptr, {"004309491642783cd2a5fbcffe6628f9"}},
        MetadataCase{"p2_dv_atom", MXF_PROFILE_P2_DVCPRO, MXF_OP_ATOM, {"dv.dv"}, {kStereo}, 3, 0, 0, nullptr, {"fc09eb246eecf17c3bfeccf9e8e588bd", "be454da86b836e85f0ec807693d05a04", "05af669468fac341878ad941ca709837"}},
        MetadataCase{"dci_2k_atom", MXF_PROFILE_DCI_2K, MXF_OP_ATOM, {"j2k.j2k"}, {}, 1, 0, 0, nullptr, {"e8fd3c5e153ec4febe541c95beafa43d"}},
        MetadataCase{"avc_intra_atom", MXF_PROFILE_P2_AVCI, MXF_OP_ATOM, {"avci.h264"}, {}, 1, 0, 0, nullptr, {"b0a97145ce2780e6363e215209478d7a"}}),
    [](const ::testing::TestParamInfo<MetadataCase>& i) { return std::string(i.param.name); });
// clang-format on

}  // namespace
