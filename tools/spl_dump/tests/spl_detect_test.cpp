// spl_dump --ps/--ts against ffmpeg: each stream's codec as ffprobe names it, and each unit's bytes as
// ffmpeg's framemd5 gives its packets, for program streams of MPEG-2, H.264 and MPEG-4 video without
// a map with MPEG audio, AC-3, DTS and DVD LPCM, and transport streams with AAC (ADTS, LATM) and
// SMPTE 302M. M2TS arrival stamps that hold 0x47; a LOAS file read as ADTS; MPEG-4 systems
// (initial and object descriptors, sync-layer packets) written with the library for ffmpeg's H.264
// and AAC.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "spl/spl_mpeg4sys.h"
#include "spl/spl_ts.h"
#include "suite_test/test_env.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Shell(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(suite_test::run_command(cmd, &out), 0) << cmd << "\n" << out;
  return out;
}

std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> v;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, c)) v.push_back(cur);
  return v;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

std::string SplDump(const std::string& args) {
  return Shell(std::string("'") + SUITE_TOOL_DIR + "/spl_dump' " + args);
}

struct Stream {
  int index;
  std::string codec;
  unsigned id;
};

std::vector<Stream> ProbeStreams(const std::string& file) {
  std::vector<Stream> v;
  for (const auto& l : Split(
           Shell("ffprobe -v error -show_entries stream=index,codec_name,id -of compact=p=0 '" + file + "'"),
           '\n')) {
    std::map<std::string, std::string> kv;
    for (const auto& f : Split(l, '|')) {
      const size_t eq = f.find('=');
      if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
    }
    if (!kv.count("index")) continue;
    v.push_back({std::stoi(kv["index"]), kv["codec_name"],
                 kv["id"].empty() ? 0u : unsigned(std::stoul(kv["id"], nullptr, 16))});
  }
  return v;
}

// "size,md5" of each packet of one stream, by ffprobe (ffmpeg's stream copy drops the packets of
// sync-layer streams).
std::vector<std::string> PacketMd5(const std::string& file, int index) {
  std::vector<std::string> v;
  std::string size;
  for (const auto& l :
       Split(Shell("ffprobe -v error -select_streams " + std::to_string(index) +
                   " -show_data_hash MD5 -show_entries packet=size,data_hash -of compact=p=0 '" + file + "'"),
             '\n')) {
    if (l.rfind("size=", 0) == 0) size = l.substr(5, l.find('|') - 5);
    const size_t h = l.find("data_hash=MD5:");
    if (h != std::string::npos) v.push_back(size + "," + Trim(l.substr(h + 14)));
  }
  return v;
}

// "size,md5" of each packet of one stream, by ffmpeg.
std::vector<std::string> FrameMd5(const std::string& file, int index) {
  std::vector<std::string> v;
  for (const auto& l : Split(Shell("ffmpeg -v error -i '" + file + "' -map 0:" + std::to_string(index) +
                                   " -c copy -f framemd5 -"),
                             '\n')) {
    if (l.empty() || l[0] == '#') continue;
    const auto f = Split(l, ',');
    if (f.size() >= 6) v.push_back(Trim(f[4]) + "," + Trim(f[5]));
  }
  return v;
}

// "size,md5" of our units of one stream, and the kinds our dump gives per stream id.
struct Dump {
  std::map<std::string, std::vector<std::string>> units;
  std::map<std::string, std::string> kinds;
  std::map<std::string, int> pictures;
  std::map<std::string, int> pes;
};

Dump ParseDump(const std::string& out) {
  Dump d;
  for (const auto& l : Split(out, '\n')) {
    const auto f = Split(l, ',');
    if (f.size() >= 5 && f[0] == "unit") d.units[f[1]].push_back(f[3] + "," + f[4]);
    if (f.size() >= 3 && f[0] == "es") d.kinds[f[1]] = f[2];
    if (f.size() >= 4 && f[0] == "pic" && f[3] != "A") ++d.pictures[f[1]];
    if (f.size() >= 3 && f[0] == "pes") ++d.pes[f[1]];
  }
  return d;
}

std::string Hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Our id form of an ffprobe stream id: PID in a transport stream; stream id, or 0xbd.<sub> for a
// private-stream-1 sub-stream, in a program stream.
std::string OurId(unsigned id, bool ts) {
  if (ts) return Hex(id);
  return id >= 0x100 ? Hex(id & 0xFF) : "0xbd." + Hex(id);
}

const std::map<std::string, std::string> kKindOf = {{"mpeg2video", "mpeg_video"},
                                                    {"mpeg1video", "mpeg_video"},
                                                    {"h264", "h264"},
                                                    {"mpeg4", "mpeg4_visual"},
                                                    {"mp2", "mpeg_audio"},
                                                    {"mp3", "mpeg_audio"},
                                                    {"ac3", "ac3"},
                                                    {"dts", "dts"},
                                                    {"pcm_dvd", "lpcm"},
                                                    {"aac", "aac_adts"},
                                                    {"aac_latm", "aac_latm"},
                                                    {"s302m", "aes3"},
                                                    {"dvd_nav_packet", "private_stream_2"}};

struct Case {
  const char* name;
  const char* video;
  const char* audio;
  const char* format;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplDetectOracle : public ::testing::TestWithParam<Case> {};

TEST_P(SplDetectOracle, KindsAndUnitsEqualFfmpeg) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const Case& c = GetParam();
  const bool ts = std::string(c.format) == "mpegts";
  const std::string dir = suite_test::make_temp_dir("spl_detect");
  const std::string file = dir + "/f." + (ts ? "ts" : "mpg");
  Shell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                    "sine=sample_rate=48000 -t 1.2 -map 0:v -map 1:a -ac 2 -c:v ") +
        c.video + " -c:a " + c.audio + " -f " + c.format + " '" + file + "'");
  const Dump d = ParseDump(SplDump(std::string(ts ? "--ts" : "--ps") + " '" + file + "'"));
  const auto streams = ProbeStreams(file);
  ASSERT_GE(streams.size(), 2u);
  for (const auto& s : streams) {
    const std::string id = OurId(s.id, ts);
    ASSERT_TRUE(kKindOf.count(s.codec)) << s.codec;
    EXPECT_EQ(d.kinds.count(id) ? d.kinds.at(id) : "none", kKindOf.at(s.codec)) << c.name << " " << id;
    if (s.codec == "dvd_nav_packet") continue;
    const auto want = FrameMd5(file, s.index);
    ASSERT_FALSE(want.empty()) << id;
    const auto it = d.units.find(id);
    ASSERT_NE(it, d.units.end()) << c.name << " " << id;
    EXPECT_EQ(it->second, want) << c.name << " " << id;
    if (s.codec == "h264" || s.codec == "mpeg4" || s.codec == "mpeg2video") {
      // Every picture, also those in the packets the detection looked at first.
      const std::string frames =
          Shell("ffprobe -v error -count_frames -select_streams " + std::to_string(s.index) +
                " -show_entries stream=nb_read_frames -of default=nw=1:nk=1 '" + file + "'");
      EXPECT_EQ(d.pictures.count(id) ? d.pictures.at(id) : 0, std::stoi(frames)) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spl, SplDetectOracle,
                         ::testing::Values(Case{"mpeg2_mp2_vob", "mpeg2video", "mp2", "vob"},
                                           Case{"mpeg2_ac3_dvd", "mpeg2video", "ac3", "dvd"},
                                           Case{"mpeg2_dts_svcd", "mpeg2video", "dca -strict -2", "svcd"},
                                           Case{"mpeg2_lpcm_vob", "mpeg2video", "pcm_dvd", "vob"},
                                           Case{"h264_mp2_dvd", "libx264 -bf 2", "mp2", "dvd"},
                                           Case{"h264_ac3_svcd", "libx264 -bf 2", "ac3", "svcd"},
                                           Case{"h264_dts_vob", "libx264 -bf 2", "dca -strict -2", "vob"},
                                           Case{"h264_lpcm_dvd", "libx264 -bf 2", "pcm_dvd", "dvd"},
                                           Case{"mpeg4_mp2_svcd", "mpeg4 -bf 2", "mp2", "svcd"},
                                           Case{"mpeg4_ac3_vob", "mpeg4 -bf 2", "ac3", "vob"},
                                           Case{"mpeg4_dts_dvd", "mpeg4 -bf 2", "dca -strict -2", "dvd"},
                                           Case{"mpeg4_lpcm_svcd", "mpeg4 -bf 2", "pcm_dvd", "svcd"},
                                           Case{"ts_aac_adts", "mpeg2video", "aac", "mpegts"},
                                           Case{"ts_aac_latm", "mpeg2video", "aac -mpegts_flags latm",
                                                "mpegts"},
                                           Case{"ts_s302m", "mpeg2video", "s302m -strict -2", "mpegts"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplM2ts, ArrivalStampsHoldingSyncBytesLoseNoPacket) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("spl_m2ts");
  const std::string file = dir + "/m.m2ts";
  Shell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 6 -c:v libx264 -b:v 3M -bf 2 "
      "-f "
      "mpegts -mpegts_m2ts_mode 1 '" +
      file + "'");
  const auto data = ReadFile(file);
  ASSERT_EQ(data.size() % 192, 0u);
  int with_sync = 0;
  for (size_t i = 0; i < data.size(); i += 192) with_sync += std::memchr(&data[i], 0x47, 4) != nullptr;
  ASSERT_GT(with_sync, 0) << "the fixture needs arrival stamps that hold 0x47";
  const Dump d = ParseDump(SplDump("--ts '" + file + "'"));
  int packets = 0;
  for (const auto& l : Split(
           Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" + file + "'"),
           '\n'))
    packets += !l.empty() && isdigit(static_cast<unsigned char>(l[0]));
  EXPECT_EQ(d.pes.at("0x1011"), packets);
  EXPECT_EQ(d.units.at("0x1011"), FrameMd5(file, 0));
}

TEST(SplAac, LoasIsNotTakenForAdts) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("spl_latm");
  for (int i = 1; i <= 5; ++i) {
    const std::string file = dir + "/a" + std::to_string(i) + ".latm";
    Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=44100:frequency=" +
          std::to_string(300 * i) + " -t 5 -ac 2 -c:a aac -b:a " + std::to_string(64 * i) + "k -f latm '" +
          file + "'");
    std::string out;
    EXPECT_EQ(suite_test::run_command(
                  std::string("'") + SUITE_TOOL_DIR + "/spl_dump' --es aac '" + file + "' 2>&1", &out),
              3);
    EXPECT_NE(out.find("no aac stream found"), std::string::npos) << out.substr(0, 200);
  }
}

// ---- MPEG-4 systems in a transport stream, written with the library

class TsWriter {
 public:
  void Packet(uint16_t pid, bool start, const uint8_t* p, size_t n, int64_t pcr = -1) {
    uint8_t pkt[188];
    memset(pkt, 0xFF, sizeof pkt);
    pkt[0] = 0x47;
    pkt[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    pkt[2] = static_cast<uint8_t>(pid);
    const int cc = cc_[pid]++ & 15;
    size_t header = 4;
    const size_t room = pcr >= 0 ? 184 - 8 : 184;
    const bool field = pcr >= 0 || n < room;
    if (field) {
      // An adaptation field carries the PCR and stuffs a short payload to the packet's end.
      const size_t take = std::min(n, room);
      const size_t len = 183 - take;  // adaptation_field_length
      pkt[3] = static_cast<uint8_t>(0x30 | cc);
      pkt[4] = static_cast<uint8_t>(len);
      if (len > 0) {
        pkt[5] = pcr >= 0 ? 0x10 : 0x00;
        if (pcr >= 0) {
          const uint64_t base = static_cast<uint64_t>(pcr) / 300, ext = static_cast<uint64_t>(pcr) % 300;
          pkt[6] = uint8_t(base >> 25);
          pkt[7] = uint8_t(base >> 17);
          pkt[8] = uint8_t(base >> 9);
          pkt[9] = uint8_t(base >> 1);
          pkt[10] = uint8_t(((base & 1) << 7) | 0x7E | (ext >> 8));
          pkt[11] = uint8_t(ext);
        }
      }
      header = 5 + len;
      memcpy(pkt + header, p, take);
    } else {
      pkt[3] = static_cast<uint8_t>(0x10 | cc);
      memcpy(pkt + 4, p, 184);
    }
    out.insert(out.end(), pkt, pkt + 188);
  }
  void Payload(uint16_t pid, const std::vector<uint8_t>& data, int64_t pcr = -1) {
    size_t at = 0;
    bool first = true;
    while (at < data.size() || first) {
      const size_t room = (first && pcr >= 0) ? 176 : 184;
      const size_t n = std::min(room, data.size() - at);
      Packet(pid, first, data.data() + at, n, first ? pcr : -1);
      at += n;
      first = false;
    }
  }
  std::vector<uint8_t> out;

 private:
  std::map<uint16_t, int> cc_;
};

std::vector<uint8_t> Section(uint8_t table_id, uint16_t ext, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> s = {table_id, 0, 0, uint8_t(ext >> 8), uint8_t(ext), 0xC1, 0, 0};
  s.insert(s.end(), body.begin(), body.end());
  const size_t len = s.size() - 3 + 4;
  s[1] = uint8_t(0xB0 | (len >> 8));
  s[2] = uint8_t(len);
  const uint32_t crc = SPL_TS::Crc32Mpeg(s.data(), s.size());
  for (int i = 3; i >= 0; --i) s.push_back(uint8_t(crc >> (8 * i)));
  s.insert(s.begin(), 0);  // pointer_field
  return s;
}

template <class F>
std::vector<uint8_t> Write(F&& f) {
  std::vector<uint8_t> buf(8192);
  SPL::BitstreamWriter w(buf.data(), static_cast<int32_t>(buf.size()));
  f(w);
  EXPECT_FALSE(w.Overflow());
  buf.resize(static_cast<size_t>(w.GetBytePosition()));
  return buf;
}

std::vector<uint8_t> Pes(const std::vector<uint8_t>& payload, int64_t pts) {
  std::vector<uint8_t> p = {0, 0, 1, 0xFA, 0, 0, 0x80, 0x80, 5};
  p.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
  p.push_back(uint8_t(pts >> 22));
  p.push_back(uint8_t(((pts >> 14) & 0xFE) | 1));
  p.push_back(uint8_t(pts >> 7));
  p.push_back(uint8_t(((pts << 1) & 0xFE) | 1));
  p.insert(p.end(), payload.begin(), payload.end());
  const size_t len = p.size() - 6;
  if (len <= 0xFFFF) {
    p[4] = uint8_t(len >> 8);
    p[5] = uint8_t(len);
  }
  return p;
}

// NAL units of an Annex B stream, without their start codes.
std::vector<std::vector<uint8_t>> Nals(const std::vector<uint8_t>& d) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> v;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0) --end;  // the zero before a four-byte start code
    v.emplace_back(d.begin() + starts[k], d.begin() + end);
  }
  return v;
}

TEST(SplMpeg4Systems, SyncLayerStreamsEqualFfmpegs) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("spl_sl");
  Shell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v "
      "libx264 -profile:v baseline "
      "-bf 0 -x264-params aud=1 -f h264 '" +
      dir +
      "/v.264' && ffmpeg -nostdin -v error -y -f lavfi -i "
      "sine=sample_rate=48000 -t 2 -ac 2 -c:a aac -f adts '" +
      dir + "/a.aac'");
  // Access units of the video (each begins with its delimiter) as 4-byte length-prefixed NAL units.
  std::vector<std::vector<uint8_t>> video;
  std::vector<uint8_t> sps, pps;
  for (const auto& nal : Nals(ReadFile(dir + "/v.264"))) {
    if (nal.empty()) continue;
    const int type = nal[0] & 31;
    if (type == 9) video.emplace_back();
    if (type == 7 && sps.empty()) sps = nal;
    if (type == 8 && pps.empty()) pps = nal;
    if (video.empty()) continue;
    const uint32_t n = static_cast<uint32_t>(nal.size());
    video.back().insert(video.back().end(),
                        {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    video.back().insert(video.back().end(), nal.begin(), nal.end());
  }
  ASSERT_EQ(video.size(), 50u);
  ASSERT_FALSE(sps.empty());
  std::vector<std::vector<uint8_t>> audio;
  const auto adts = ReadFile(dir + "/a.aac");
  for (size_t at = 0; at + 7 <= adts.size();) {
    const size_t len = ((adts[at + 3] & 3) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    ASSERT_GT(len, 7u);
    audio.emplace_back(adts.begin() + at, adts.begin() + std::min(adts.size(), at + len));
    at += len;
  }
  ASSERT_GT(audio.size(), 80u);

  using namespace SPL_MPEG4;
  MPEG4DescriptorSLConfig media_sl;
  media_sl.useAccessUnitStartFlag = media_sl.useAccessUnitEndFlag = media_sl.useRandomAccessPointFlag = 1;
  media_sl.useTimeStampsFlag = 1;
  media_sl.timeStampResolution = 90000;
  media_sl.timeStampLength = 33;
  media_sl.valid = true;
  MPEG4DescriptorSLConfig od_sl;
  od_sl.useAccessUnitStartFlag = od_sl.useAccessUnitEndFlag = 1;
  od_sl.valid = true;

  MPEG4DescriptorES od_es;
  od_es.ES_ID = 101;
  od_es.decoderConfig.objectTypeIndication = 0x01;
  od_es.decoderConfig.streamType = 1;
  od_es.decoderConfig.valid = true;
  od_es.slConfig = od_sl;
  MPEG4DescriptorES v_es;
  v_es.ES_ID = 201;
  v_es.decoderConfig.objectTypeIndication = 0x21;
  v_es.decoderConfig.streamType = 4;
  v_es.decoderConfig.bufferSizeDB = 100000;
  v_es.decoderConfig.valid = true;
  auto& avc = v_es.decoderConfig.specific.avc;
  avc.configurationVersion = 1;
  avc.AVCProfileIndication = sps[1];
  avc.profile_compatibility = sps[2];
  avc.AVCLevelIndication = sps[3];
  avc.lengthSizeMinusOne = 3;
  avc.numOfSequenceParameterSets = 1;
  avc.sps[0].count = static_cast<int32_t>(sps.size());
  memcpy(avc.sps[0].bytes, sps.data(), sps.size());
  avc.numOfPictureParameterSets = 1;
  avc.pps[0].count = static_cast<int32_t>(pps.size());
  memcpy(avc.pps[0].bytes, pps.data(), pps.size());
  avc.valid = true;
  v_es.decoderConfig.specific.valid = true;
  v_es.slConfig = media_sl;
  MPEG4DescriptorES a_es;
  a_es.ES_ID = 202;
  a_es.decoderConfig.objectTypeIndication = 0x40;
  a_es.decoderConfig.streamType = 5;
  a_es.decoderConfig.bufferSizeDB = 6144;
  a_es.decoderConfig.valid = true;
  // AudioSpecificConfig from the ADTS header: object type, rate index, channels.
  const uint8_t object = static_cast<uint8_t>((adts[2] >> 6) + 1), rate = (adts[2] >> 2) & 15;
  const uint8_t channels = static_cast<uint8_t>(((adts[2] & 1) << 2) | (adts[3] >> 6));
  auto& asc = a_es.decoderConfig.specific.audio;
  asc.bytes = {uint8_t((object << 3) | (rate >> 1)), uint8_t(((rate & 1) << 7) | (channels << 3))};
  asc.valid = true;
  a_es.decoderConfig.specific.valid = true;
  a_es.slConfig = media_sl;

  // The initial object descriptor names the object-descriptor stream.
  const auto od_es_bytes = Write([&](SPL::BitstreamWriter& w) { od_es.Write(w); });
  std::vector<uint8_t> iod = {0x1D, 0, 0x10, 0x01, 0x02, 0, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  iod.insert(iod.end(), od_es_bytes.begin(), od_es_bytes.end());
  iod[1] = static_cast<uint8_t>(iod.size() - 2);
  iod[5] = static_cast<uint8_t>(iod.size() - 6);
  auto sl_desc = [](uint16_t id) { return std::vector<uint8_t>{0x1E, 2, uint8_t(id >> 8), uint8_t(id)}; };
  std::vector<uint8_t> pmt = {0xE1, 0x02, uint8_t(0xF0 | (iod.size() >> 8)), uint8_t(iod.size())};
  pmt.insert(pmt.end(), iod.begin(), iod.end());
  for (auto [type, pid, es] : std::vector<std::tuple<uint8_t, uint16_t, uint16_t>>{
           {0x13, 0x101, 101}, {0x12, 0x102, 201}, {0x12, 0x103, 202}}) {
    const auto d = sl_desc(es);
    pmt.insert(pmt.end(), {type, uint8_t(0xE0 | (pid >> 8)), uint8_t(pid), 0xF0, uint8_t(d.size())});
    pmt.insert(pmt.end(), d.begin(), d.end());
  }
  // One object descriptor per section, each after its sync-layer header.
  std::vector<std::vector<uint8_t>> od_sections;
  for (const MPEG4DescriptorES* es : {&v_es, &a_es}) {
    MPEG4DescriptorOD od;
    od.ObjectDescriptorID = static_cast<uint8_t>(es == &v_es ? 1 : 2);
    od.esList.push_back(*es);
    od.valid = true;
    const auto od_bytes = Write([&](SPL::BitstreamWriter& w) { od.Write(w); });
    ASSERT_LT(od_bytes.size(), 128u) << "one length byte reads the same in both descriptor length forms";
    MPEG4HdrSyncLayer h;
    h.accessUnitStartFlag = h.accessUnitEndFlag = 1;
    std::vector<uint8_t> body = Write([&](SPL::BitstreamWriter& w) { h.Write(w, od_sl); });
    body.insert(body.end(), {0x01, uint8_t(od_bytes.size())});
    body.insert(body.end(), od_bytes.begin(), od_bytes.end());
    od_sections.push_back(Section(0x05, static_cast<uint16_t>(od_sections.size() + 1), body));
  }

  TsWriter ts;
  auto tables = [&] {
    ts.Payload(0, Section(0x00, 1, {0x00, 0x01, 0xE1, 0x00}));
    ts.Payload(0x100, Section(0x02, 1, pmt));
    for (const auto& s : od_sections) ts.Payload(0x101, s);
  };
  auto sl_packet = [&](const std::vector<uint8_t>& unit, const MPEG4DescriptorSLConfig& sl, int64_t pts,
                       bool rap) {
    MPEG4HdrSyncLayer h;
    h.accessUnitStartFlag = h.accessUnitEndFlag = 1;
    h.randomAccessPointFlag = rap;
    h.compositionTimeStampFlag = 1;
    h.compositionTimeStamp = static_cast<uint64_t>(pts);
    std::vector<uint8_t> p = Write([&](SPL::BitstreamWriter& w) { h.Write(w, sl); });
    p.insert(p.end(), unit.begin(), unit.end());
    return Pes(p, pts);
  };
  const int64_t start = 90000;
  size_t next_audio = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    if (i % 25 == 0) tables();
    const int64_t pts = start + static_cast<int64_t>(i) * 3600;
    ts.Payload(0x102, sl_packet(video[i], media_sl, pts, i == 0), (pts - 9000) * 300);
    while (next_audio < audio.size() && start + int64_t(next_audio) * 1920 <= pts) {
      ts.Payload(0x103, sl_packet(audio[next_audio], media_sl, start + int64_t(next_audio) * 1920, true));
      ++next_audio;
    }
  }
  const std::string file = dir + "/sl.ts";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.out.data()), ts.out.size());

  // ffmpeg finds both streams, with their codecs, and decodes them cleanly.
  const auto streams = ProbeStreams(file);
  std::map<std::string, Stream> by_codec;
  for (const auto& s : streams) by_codec[s.codec] = s;
  ASSERT_TRUE(by_codec.count("h264")) << Shell("ffprobe -v error -show_streams '" + file + "'");
  ASSERT_TRUE(by_codec.count("aac"));
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1"), "");
  const std::string frames = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of default=nw=1:nk=1 '" +
      file + "'");
  EXPECT_EQ(std::stoi(frames), 50);
  // Our parser finds the same units.
  const Dump d = ParseDump(SplDump("--ts '" + file + "'"));
  EXPECT_EQ(d.kinds.at("0x102"), "h264");
  EXPECT_EQ(d.kinds.at("0x103"), "aac_adts");
  EXPECT_EQ(d.units.at("0x102"), PacketMd5(file, by_codec["h264"].index));
  EXPECT_EQ(d.units.at("0x103"), PacketMd5(file, by_codec["aac"].index));
  EXPECT_EQ(d.pictures.at("0x102"), 50);
}

}  // namespace
