// Program and transport streams made with ffmpeg at test time: streams, tables and PES packets must
// agree with ffprobe, whole and fed in random pieces; hand-made tables and headers cover the checks.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cli/md5.h"
#include "spl/spl_ps.h"
#include "spl/spl_ts.h"
#include "spl_dump_container.h"
#include "suite_test/test_env.h"

namespace {

std::unique_ptr<spl_dump::ContainerDumper> Make(bool ts) {
  return ts ? spl_dump::MakeTransportStreamDumper() : spl_dump::MakeProgramStreamDumper();
}

// Detection over the data (until the dumper has seen enough), then the whole data again, in the same
// pieces.
spl_dump::ContainerResult Dump(bool ts, const std::vector<uint8_t>& d, uint32_t seed = 0,
                               size_t max_chunk = 0) {
  auto dumper = Make(ts);
  auto pass = [&](const std::function<bool(const uint8_t*, size_t)>& feed) {
    if (!max_chunk) {
      feed(d.data(), d.size());
      return;
    }
    std::mt19937 rng(seed);
    for (size_t off = 0; off < d.size();) {
      size_t n = std::min<size_t>(1 + rng() % max_chunk, d.size() - off);
      if (!feed(d.data() + off, n)) return;
      off += n;
    }
  };
  pass([&](const uint8_t* p, size_t n) { return !dumper->Probe(p, n); });
  dumper->EndProbe();
  pass([&](const uint8_t* p, size_t n) {
    dumper->Feed(p, n);
    return true;
  });
  return dumper->Finish();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(suite_test::run_command(cmd, &out), 0) << cmd;
  return out;
}

std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> v;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, c)) v.push_back(cur);
  return v;
}

std::string Hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

struct Probe {
  std::map<int, std::string> ids;  // stream index -> our id form
  struct Pkt {
    std::string id;
    int64_t pos, pts, dts;
  };
  std::vector<Pkt> packets;
};

Probe ProbeFile(const std::string& file, bool ts) {
  Probe p;
  for (const auto& line :
       Split(Shell("ffprobe -v error -show_entries stream=index,id -of csv=p=0 '" + file + "'"), '\n')) {
    auto f = Split(line, ',');
    if (f.size() < 2 || f[1].empty()) continue;
    unsigned id = std::stoul(f[1], nullptr, 16);
    std::string ours = ts ? Hex(id) : id >= 0x100 ? Hex(id & 0xFF) : "0xbd." + Hex(id);
    p.ids[std::stoi(f[0])] = ours;
  }
  for (const auto& line : Split(
           Shell("ffprobe -v error -show_entries packet=stream_index,pts,dts,pos -of csv=p=0 '" + file + "'"),
           '\n')) {
    auto f = Split(line, ',');
    if (f.size() < 4 || f[3] == "N/A" || !p.ids.count(std::stoi(f[0]))) continue;
    auto num = [](const std::string& s) { return s == "N/A" ? -1 : std::stoll(s); };
    p.packets.push_back({p.ids[std::stoi(f[0])], std::stoll(f[3]), num(f[1]), num(f[2])});
  }
  return p;
}

struct Case {
  const char* name;
  bool ts;
  const char* args;
};

class ContainerFixture : public ::testing::TestWithParam<Case> {};

TEST_P(ContainerFixture, AgreesWithFfprobe) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const Case& c = GetParam();
  const std::string dir = suite_test::make_temp_dir("spl_container");
  const std::string file = dir + "/f";
  Shell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i "
                    "sine=sample_rate=48000 "
                    "-f lavfi -i sine=frequency=500:sample_rate=48000 -t 1.2 ") +
        c.args + " '" + file + "'");
  const auto data = suite_test::read_bytes(file);
  ASSERT_GT(data.size(), 10000u);
  EXPECT_EQ(spl_dump::DetectContainer(data.data(), data.size()), c.ts ? "ts,188" : "ps");

  const auto r = Dump(c.ts, data);
  const Probe probe = ProbeFile(file, c.ts);
  // Every stream ffprobe reports is one of ours, with PES packets.
  std::map<std::string, std::map<int64_t, spl_dump::PesUnit>> ours;
  for (const auto& u : r.units) ours[u.id][u.offset] = u;
  for (const auto& [idx, id] : probe.ids) EXPECT_TRUE(ours.count(id)) << c.name << " stream " << id;
  // Every packet position ffprobe reports starts one of our PES packets, with the same times when
  // the packet carries them.
  ASSERT_FALSE(probe.packets.empty());
  for (const auto& pk : probe.packets) {
    auto it = ours[pk.id].find(pk.pos);
    ASSERT_NE(it, ours[pk.id].end()) << c.name << " " << pk.id << " pos " << pk.pos;
    if (it->second.pts >= 0 && pk.pts >= 0 && !c.ts) continue;  // PS: a PES may carry the next frame's time
    if (it->second.pts >= 0) {
      EXPECT_EQ(it->second.pts, pk.pts) << c.name << " pos " << pk.pos;
      EXPECT_EQ(it->second.dts >= 0 ? it->second.dts : it->second.pts, pk.dts) << c.name << " pos " << pk.pos;
    }
  }
  // Each of our timed PES packets is a packet of ffprobe's with those times.
  std::set<std::tuple<std::string, int64_t, int64_t>> times;
  for (const auto& pk : probe.packets) times.insert({pk.id, pk.pos, pk.pts});
  for (const auto& u : r.units) {
    if (u.pts >= 0 && probe.ids.size() && ours.count(u.id)) {
      EXPECT_TRUE(times.count({u.id, u.offset, u.pts}))
          << c.name << " " << u.id << " " << u.offset << " " << u.pts;
    }
  }
  // PES sizes: program-stream packets lie back to back with the packs between them.
  if (!c.ts) {
    for (const auto& u : r.units) EXPECT_LE(u.offset + u.size, static_cast<int64_t>(data.size()));
  }

  // Tables of a transport stream equal ffprobe's programs.
  if (c.ts) {
    std::string progs = Shell(
        "ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:stream=id -of compact=p=0 '" +
        file + "'");
    for (const auto& line : Split(progs, '\n')) {
      if (line.rfind("program_num=", 0) != 0) continue;
      std::map<std::string, std::string> kv;
      for (const auto& f : Split(line, '|')) {
        auto eq = f.find('=');
        if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
      }
      const std::string head = "pmt," + kv["program_num"] + "," + Hex(std::stoul(kv["pmt_pid"])) + "," +
                               Hex(std::stoul(kv["pcr_pid"])) + ",";
      bool found = false;
      for (const auto& t : r.tables) found |= t.rfind(head, 0) == 0;
      EXPECT_TRUE(found) << c.name << " " << head;
    }
  }

  // MPEG-2 video pictures found through the container: each lies in the PES packet that ffprobe gives
  // as its frame's position, with the frame's picture type, in the same order.
  if (std::string(c.args).find("mpeg2video") != std::string::npos) {
    const std::string vid = probe.ids.at(0);
    std::vector<std::pair<int64_t, char>> want, got;
    size_t frames = 0;
    for (const auto& line : Split(
             Shell(
                 "ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" +
                 file + "'"),
             '\n')) {
      auto f = Split(line, ',');
      if (f.size() < 2 || f[1].empty()) continue;
      ++frames;
      // In a program stream, frames that begin inside a PES packet which began another frame have no position.
      if (!f[0].empty() && isdigit(static_cast<unsigned char>(f[0][0])))
        want.push_back({std::stoll(f[0]), f[1][0]});
    }
    std::sort(want.begin(), want.end());
    for (const auto& p : r.pictures) {
      if (p.type == 'A') continue;
      ASSERT_EQ(p.id, vid);
      auto& units = ours[vid];
      auto it = units.upper_bound(p.position);
      ASSERT_NE(it, units.begin());
      got.push_back({std::prev(it)->first, p.type});
    }
    EXPECT_EQ(got.size(), frames) << c.name;
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << c.name;
    if (c.ts) {
      EXPECT_EQ(got, want) << c.name;
    }
  }

  // Audio frames found through the container: as many as ffprobe's packets of each audio stream
  // (mp2, AC-3 after its sub-stream header, AAC), the last one possibly still held at the end.
  {
    std::map<std::string, int> frames, ffp;
    for (const auto& p : r.pictures)
      if (p.type == 'A') ++frames[p.id];
    for (const auto& line :
         Split(Shell("ffprobe -v error -select_streams a -show_entries packet=stream_index -of csv=p=0 '" +
                     file + "'"),
               '\n'))
      if (!line.empty() && probe.ids.count(std::stoi(line))) ++ffp[probe.ids.at(std::stoi(line))];
    for (const auto& [id, n] : ffp) {
      if (id.find("0xbd.0xa") == 0) continue;  // LPCM has no frame parser here
      EXPECT_GE(frames[id], n - 1) << c.name << " " << id;
      EXPECT_LE(frames[id], n) << c.name << " " << id;
    }
  }

  // Random piece sizes give the same result.
  const std::string whole = spl_dump::FormatContainerCsv(r);
  for (uint32_t seed : {1u, 2u}) {
    EXPECT_EQ(spl_dump::FormatContainerCsv(Dump(c.ts, data, seed, seed == 1 ? 50 : 5000)), whole)
        << c.name << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spl, ContainerFixture,
    ::testing::Values(
        Case{"vob_mp2", false, "-map 0:v -map 1:a -c:v mpeg2video -bf 2 -c:a mp2 -f vob"},
        Case{"vob_ac3_lpcm", false,
             "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -bf 2 -c:a:0 ac3 -c:a:1 pcm_dvd -f vob"},
        Case{"ts_h264_aac", true, "-map 0:v -map 1:a -c:v libx264 -bf 2 -c:a aac -f mpegts"},
        Case{"ts_mpeg2_mp2_pcr_apart", true,
             "-map 0:v -map 1:a -c:v mpeg2video -bf 2 -c:a mp2 -mpegts_start_pid 0x200 -f mpegts"},
        Case{"ts_two_programs", true,
             "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -c:a mp2 -program program_num=1:st=0:st=1 "
             "-program program_num=7:st=2 -f mpegts"}),
    [](const auto& info) { return std::string(info.param.name); });

// The units of a transport stream of several megabytes (digests worked out a batch at a time, the
// batches many) tile the elementary streams ffmpeg copies out, each with the MD5 of its bytes.
TEST(SplTsUnits, UnitsTileTheElementaryStreamsWithTheirDigests) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  const std::string dir = suite_test::make_temp_dir("spl_units");
  const std::string file = dir + "/f.ts";
  Shell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 -t 2 -vf noise=alls=20:allf=t -c:v libx264 -preset ultrafast -qp 16 -bf 2 "
      "-c:a mp2 -f mpegts '" +
      file + "'");
  const auto data = suite_test::read_bytes(file);
  const auto r = Dump(true, data);
  const Probe probe = ProbeFile(file, true);
  ASSERT_EQ(probe.ids.size(), 2u);
  for (const auto& [idx, id] : probe.ids) {
    const std::string es_file = dir + "/" + std::to_string(idx) + ".es";
    Shell("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:" + std::to_string(idx) +
          " -c copy -f data '" + es_file + "'");
    const auto es = suite_test::read_bytes(es_file);
    size_t at = 0, units = 0;
    for (const auto& u : r.es_units) {
      if (u.id != id) continue;
      ASSERT_LE(at + static_cast<size_t>(u.size), es.size()) << id << " unit at " << u.position;
      cli::Md5 md5;
      md5.Update(es.data() + at, static_cast<size_t>(u.size));
      EXPECT_EQ(u.md5, md5.HexDigest()) << id << " unit at " << u.position;
      at += static_cast<size_t>(u.size);
      ++units;
    }
    EXPECT_EQ(at, es.size()) << id;
    EXPECT_GT(units, 40u) << id;
    if (idx == 0) {
      EXPECT_GT(at, size_t(4) << 20) << "too few bytes for many batches";
    }
  }
}

// ---- hand-made headers and tables

TEST(SplPes, TruncatedHeadersFailInsteadOfReadingPastTheData) {
  // PTS and DTS flagged but the bytes end early: every cut must fail without a read past the end.
  const uint8_t full[19] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 10, 0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1};
  for (int n = 0; n < 19; ++n) {
    std::vector<uint8_t> cut(full, full + n);
    SPL_PS::PSPesPacket p;
    EXPECT_FALSE(p.Parse(cut.data(), n, true)) << n;
  }
  SPL_PS::PSPesPacket p;
  ASSERT_TRUE(p.Parse(full, 19, true));
  EXPECT_EQ(p.GetPts(), 0);
  EXPECT_EQ(p.GetDts(), 0);
  EXPECT_EQ(p.GetHeaderLength(), 19);
  EXPECT_EQ(p.GetPacketLength(), 0);
  // Private stream 1: the sub-stream id is the first payload byte.
  const uint8_t ps1[] = {0, 0, 1, 0xBD, 0, 10, 0x81, 0, 0, 0x80, 1, 2};
  ASSERT_TRUE(p.Parse(ps1, sizeof ps1, true));
  EXPECT_EQ(p.sub_stream_id, 0x80);
  // MPEG-1 PES headers are refused by the strict test.
  const uint8_t m1[] = {0, 0, 1, 0xE0, 0, 10, 0x0F, 0, 0, 0, 0, 0};
  EXPECT_FALSE(p.Parse(m1, sizeof m1, true));
}

TEST(SplPes, SkipAndContinuation) {
  // PES_packet_length 100 seen in a 70-byte unit: skip 70, 36 bytes continue it.
  std::vector<uint8_t> buf(70, 0x55);
  const uint8_t h[] = {0, 0, 1, 0xE0, 0, 100, 0x80, 0, 0};
  memcpy(buf.data(), h, sizeof h);
  SPL_PS::PSPesPacket hdr;
  ASSERT_TRUE(hdr.Parse(buf.data(), 70, true));
  SPL::BaseEventParser<SPL_PS::PSPesPacket> ev;
  ev.Set(&hdr, 1000, buf.data(), 70, false, false);
  SPL_PS::PSPESStream s(SPL::StreamKey{}, nullptr);
  SPL::SkipInfo skip;
  ASSERT_TRUE(s.OnPESPacket(&ev, &skip));
  EXPECT_EQ(skip.skip, 70);
  EXPECT_EQ(skip.remaining, 36);
  EXPECT_EQ(s.GetPayloadEvent().GetSize(), 61);
  std::vector<uint8_t> next(50, 0x66);
  ASSERT_TRUE(s.ProcessPayload(1070, next.data(), 50, &skip, false));
  EXPECT_EQ(skip.skip, 36);
  EXPECT_EQ(s.GetRemaining(), 0);
}

TEST(SplPsm, EntriesMustLieWithinTheMapAndTheData) {
  // One entry (type 0x02, id 0xE0) with a 6-byte registration descriptor "AC-3".
  std::vector<uint8_t> m = {0,    0, 1, 0xBC, 0, 20,  0x80, 0x01, 0,   0, 0, 10, 0x81,
                            0xBD, 0, 6, 5,    4, 'A', 'C',  '-',  '3', 0, 0, 0,  0};
  SPL_PS::PSMap map;
  ASSERT_TRUE(map.Parse(m.data(), static_cast<int32_t>(m.size())));
  ASSERT_EQ(map.entries.size(), 1u);
  EXPECT_EQ(map.entries[0].descriptors.GetFirstClassification(), 3);
  for (size_t n = 16; n < 22; ++n) {
    std::vector<uint8_t> cut(m.begin(), m.begin() + n);
    EXPECT_FALSE(map.Parse(cut.data(), static_cast<int32_t>(n))) << n;
  }
  m[15] = 200;  // an ES info length beyond the map
  EXPECT_FALSE(map.Parse(m.data(), static_cast<int32_t>(m.size())));
}

TEST(SplDescriptors, ClassificationAndLists) {
  struct D {
    std::vector<uint8_t> bytes;
    int kind;
  };
  const D table[] = {
      {{5, 4, 'A', 'C', '-', '3'}, 3},
      {{5, 4, 'B', 'S', 'S', 'D'}, 13},
      {{5, 4, 'V', 'C', '-', '1'}, 17},
      {{5, 3, 'A', 'C', '-'}, 0},
      {{5, 4, 'H', 'D', 'M', 'V'}, 0},
      {{0x1C, 1, 0}, 4},
      {{0x59, 0}, 14},
      {{0x6A, 0}, 3},
      {{0x7A, 0}, 3},
      {{0x0A, 4, 'e', 'n', 'g', 0}, 0},
  };
  for (const auto& d : table) {
    SPL::TSDescriptorBase b(d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
    EXPECT_EQ(b.GetClassification(), d.kind) << int(d.bytes[0]);
  }
  SPL::TSDescriptorsList l;
  const uint8_t two[] = {0x0A, 4, 'e', 'n', 'g', 0, 0x6A, 1, 0};
  EXPECT_TRUE(l.SetDescriptorBytes(two, sizeof two));
  EXPECT_EQ(l.GetFirstClassification(), 3);
  EXPECT_EQ(l.GetTotalSize(), 9);
  SPL::TSDescriptorsList t;
  EXPECT_FALSE(t.SetDescriptorBytes(two, 8));  // the last descriptor runs past the bytes: not kept
  EXPECT_EQ(t.Count(), 1u);
}

// Builds a PSI section with a correct CRC.
std::vector<uint8_t> Section(uint8_t table_id, uint16_t ext, std::vector<uint8_t> body) {
  std::vector<uint8_t> s = {table_id, 0, 0, uint8_t(ext >> 8), uint8_t(ext), 0xC1, 0, 0};
  s.insert(s.end(), body.begin(), body.end());
  const size_t len = s.size() - 3 + 4;
  s[1] = uint8_t(0xB0 | (len >> 8));
  s[2] = uint8_t(len);
  const uint32_t crc = SPL_TS::Crc32Mpeg(s.data(), s.size());
  for (int i = 3; i >= 0; --i) s.push_back(uint8_t(crc >> (8 * i)));
  return s;
}

std::vector<uint8_t> Packet(uint16_t pid, uint8_t cc, bool start, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
  p[2] = uint8_t(pid);
  p[3] = uint8_t(0x10 | (cc & 15));
  size_t at = 4;
  if (start) p[at++] = 0;
  std::copy(payload.begin(), payload.begin() + std::min(payload.size(), 188 - at), p.begin() + at);
  return p;
}

TEST(SplPsi, CrcGuardsPatAndPmt) {
  const auto pat = Section(0, 1, {0, 1, 0xE0 | 0x10, 0x00});
  SPL_TS::TSTablePAT t;
  ASSERT_TRUE(t.Parse(pat.data(), static_cast<int32_t>(pat.size())));
  ASSERT_EQ(t.programs.size(), 1u);
  EXPECT_EQ(t.programs[0].pid, 0x1000);
  auto bad = pat;
  bad.back() ^= 1;
  EXPECT_FALSE(t.Parse(bad.data(), static_cast<int32_t>(bad.size())));

  // PMT: PCR PID 0x100, entries 0x1B/0x100 and 0x06/0x101 with an AC-3 descriptor.
  const auto pmt = Section(
      2, 1, {0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x06, 0xE1, 0x01, 0xF0, 0x02, 0x6A, 0x00});
  SPL_TS::TSTablePMT m;
  ASSERT_TRUE(m.Parse(pmt.data(), static_cast<int32_t>(pmt.size())));
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(SPL_TS::MapStreamKind(m.entries[1].stream_type, &m.entries[1].descriptors, &m.descriptors), 3);
  auto badm = pmt;
  badm[badm.size() - 2] ^= 0x10;
  EXPECT_FALSE(m.Parse(badm.data(), static_cast<int32_t>(badm.size())));

  // Through the container: the corrupt PMT is never announced and makes no PID streams; the good one does.
  for (bool good : {false, true}) {
    SPL_TS::TSProcessor proc;
    std::vector<uint8_t> ts;
    for (const auto& p : {Packet(0, 0, true, pat), Packet(0x1000, 0, true, good ? pmt : badm)})
      ts.insert(ts.end(), p.begin(), p.end());
    ts.resize(ts.size() + 400, 0);
    proc.ProcessData(0, ts.data(), static_cast<int32_t>(ts.size()), false, false);
    EXPECT_EQ(proc.GetStream().PidStreams().size(), good ? 2u : 0u);
  }
}

TEST(SplPsi, StreamKindMapping) {
  auto list = [](std::vector<uint8_t> b) {
    SPL::TSDescriptorsList l;
    l.SetDescriptorBytes(b.data(), static_cast<int32_t>(b.size()));
    return l;
  };
  const auto none = list({});
  const auto hdmv = list({5, 4, 'H', 'D', 'M', 'V'});
  const auto cuei = list({5, 4, 'C', 'U', 'E', 'I'});
  const auto other = list({5, 4, 'A', 'B', 'C', 'D'});
  const auto lpcm = list({5, 8, 'H', 'D', 'M', 'V', 0xFF, 0x80, 0, 0});
  struct C {
    uint8_t t;
    const SPL::TSDescriptorsList* e;
    const SPL::TSDescriptorsList* p;
    int kind;
  } cases[] = {{0x02, &none, &none, 1},  {0x1B, &none, &none, 10}, {0x0F, &none, &none, 4},
               {0x06, &none, &none, 0},  {0x90, &none, &hdmv, 19}, {0x91, &none, &hdmv, 20},
               {0x92, &none, &hdmv, 21}, {0xA1, &none, &hdmv, 3},  {0x80, &lpcm, &none, 22},
               {0x81, &none, &none, 3},  {0x81, &none, &hdmv, 3},  {0x81, &none, &cuei, 3},
               {0x81, &none, &other, 0}, {0x80, &lpcm, &other, 22}};
  for (const auto& c : cases) EXPECT_EQ(SPL_TS::MapStreamKind(c.t, c.e, c.p), c.kind) << Hex(c.t);
}

TEST(SplTsPackets, HeaderFieldsAndDetection) {
  std::vector<uint8_t> p(188, 0);
  p[0] = 0x47;
  p[1] = 0x00;
  p[2] = 0x10;
  p[3] = 0x20;  // adaptation field only
  p[4] = 183;
  SPL_TS::TSPacketHdr h;
  ASSERT_TRUE(h.Parse(p.data(), 188));
  EXPECT_EQ(h.GetPayloadOffset(), 188);
  EXPECT_FALSE(h.HasPayload());
  p[4] = 184;
  EXPECT_FALSE(h.Parse(p.data(), 188));
  // PCR flagged in a field too short to hold it: no PCR is read.
  p[3] = 0x30;
  p[4] = 2;
  p[5] = 0x10;
  ASSERT_TRUE(h.Parse(p.data(), 188));
  EXPECT_FALSE(h.GetAdaptationField()->HasPcr());
  for (auto [pid, cls] :
       std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 7}, {0x10, 8}, {0x1FFE, 8}, {0x1FFF, 9}}) {
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    ASSERT_TRUE(h.Parse(p.data(), 188));
    EXPECT_EQ(h.GetPidClass(), cls) << pid;
  }
  for (int stride : {188, 192, 204}) {
    std::vector<uint8_t> buf;
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> q(stride, 0);
      q[stride == 192 ? 4 : 0] = 0x47;
      q[(stride == 192 ? 4 : 0) + 3] = 0x10;
      buf.insert(buf.end(), q.begin(), q.end());
    }
    SPL_TS::TSStreamDescriptor d;
    EXPECT_TRUE(d.Detect(buf.data(), static_cast<int32_t>(buf.size()))) << stride;
    EXPECT_EQ(d.stride, stride);
  }
  std::vector<uint8_t> junk(188 * 20, 0x46);
  SPL_TS::TSStreamDescriptor d;
  EXPECT_FALSE(d.Detect(junk.data(), static_cast<int32_t>(junk.size())));
  EXPECT_FALSE(d.IsDetected());
}

TEST(SplPsDetect, PackAndPes) {
  // A PES of 2000 bytes followed by a pack header is a program stream; PES packets alone are not.
  std::vector<uint8_t> b(2100, 0x11);
  const uint8_t pes[] = {0, 0, 1, 0xE0, (2000 - 6) >> 8, (2000 - 6) & 0xFF, 0x80, 0, 0};
  memcpy(b.data(), pes, sizeof pes);
  const uint8_t pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
  memcpy(b.data() + 2000, pack, sizeof pack);
  SPL_PS::DetectPES d;
  EXPECT_TRUE(d.Detect(b.data(), static_cast<int32_t>(b.size())));
  memcpy(b.data() + 2000, pes, sizeof pes);
  EXPECT_FALSE(d.Detect(b.data(), static_cast<int32_t>(b.size())));
}

}  // namespace

namespace {

// A transport packet with a payload of 184 bytes and no pointer field (PES data).
std::vector<uint8_t> PesPacket(uint16_t pid, uint8_t cc, bool start, uint8_t fill) {
  std::vector<uint8_t> p(188, fill);
  p[0] = 0x47;
  p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
  p[2] = uint8_t(pid);
  p[3] = uint8_t(0x10 | (cc & 15));
  if (start) {
    const uint8_t h[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
    memcpy(&p[4], h, sizeof h);
  }
  return p;
}

TEST(SplTsContinuity, RepeatedPacketsAreDroppedAndPesStartsBeforeThePmtWaitForTheSecondPass) {
  const auto pat = Section(0, 1, {0, 1, 0xE0 | 0x10, 0x00});
  const auto pmt = Section(2, 1, {0xE1, 0x00, 0xF0, 0x00, 0x02, 0xE1, 0x00, 0xF0, 0x00});
  std::vector<uint8_t> ts;
  auto add = [&](const std::vector<uint8_t>& p) { ts.insert(ts.end(), p.begin(), p.end()); };
  add(PesPacket(0x100, 0, true, 0x11));  // before the PMT: no PID stream yet
  add(Packet(0, 0, true, pat));
  add(Packet(0x1000, 0, true, pmt));
  add(PesPacket(0x100, 1, true, 0x22));
  add(PesPacket(0x100, 2, false, 0x33));
  add(PesPacket(0x100, 2, false, 0x33));  // repeated: dropped
  add(PesPacket(0x100, 3, false, 0x44));
  add(PesPacket(0x100, 4, true, 0x55));
  // A fresh container: no PID stream before the PMT, so the first PES is lost.
  {
    SPL_TS::TSProcessor proc;
    std::vector<uint8_t> padded = ts;
    padded.resize(padded.size() + 400, 0);
    bool seen_before_pmt = false;
    struct Probe : SPL::BaseNotify {
      SPL_TS::TSTransportStream* t;
      bool* flag;
      void Notify(SPL::StreamStateHelper*) override {
        if (t->GetState() == SPL_TS::TS_PACKET && t->GetEvent()->GetPosition() == 0 &&
            !t->PidStreams().empty())
          *flag = true;
      }
    } probe;
    probe.t = &proc.GetStream();
    probe.flag = &seen_before_pmt;
    proc.GetStream().AddListener(&probe);
    proc.ProcessData(0, padded.data(), static_cast<int32_t>(padded.size()), false, false);
    proc.GetStream().RemoveListener(&probe);
    EXPECT_FALSE(seen_before_pmt);
    EXPECT_EQ(proc.GetStream().PidStreams().size(), 1u);
  }
  // The dump reads the file again once the streams are known: the first PES is listed then, and the
  // repeated packet is still dropped.
  for (uint32_t seed : {0u, 5u}) {
    const auto r = Dump(true, ts, seed, seed ? 100 : 0);
    ASSERT_EQ(r.units.size(), 3u);
    EXPECT_EQ(r.units[0].offset, 0);
    EXPECT_EQ(r.units[1].offset, 3 * 188);
    EXPECT_EQ(r.units[1].size, 3 * 184);  // the start packet and two continuations, not the repeat
    EXPECT_EQ(r.units[1].pts, 0);
    EXPECT_EQ(r.units[2].offset, 7 * 188);
  }
}

}  // namespace
