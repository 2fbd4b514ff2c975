// MPEG-4 systems descriptors and sync-layer headers written and parsed back over a table of cases;
// detection results and the sniffer on hand-made buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spl/spl_detect.h"
#include "spl/spl_mpeg4sys.h"
#include "spl/spl_ps.h"

namespace {

using namespace SPL_MPEG4;

template <class D>
std::vector<uint8_t> WrittenOver(const D& d, uint8_t fill) {
  std::vector<uint8_t> buf(4096, fill);
  SPL::BitstreamWriter w(buf.data(), static_cast<int32_t>(buf.size()));
  d.Write(w);
  EXPECT_FALSE(w.Overflow());
  buf.resize(static_cast<size_t>(w.GetBytePosition()));
  return buf;
}

// The bytes a descriptor writes; every one of them is written (none is left as the buffer held it).
template <class D>
std::vector<uint8_t> Written(const D& d) {
  const auto a = WrittenOver(d, 0x00);
  EXPECT_EQ(a, WrittenOver(d, 0xFF)) << "bytes left unwritten";
  return a;
}

MPEG4DescriptorSLConfig Sl(uint8_t predefined) {
  MPEG4DescriptorSLConfig sl;
  sl.predefined = predefined;
  sl.valid = true;
  return sl;
}

TEST(SplMpeg4Systems, SyncLayerConfigurationsRoundTrip) {
  struct Case {
    const char* name;
    MPEG4DescriptorSLConfig sl;
  };
  std::vector<Case> cases;
  {
    MPEG4DescriptorSLConfig c = Sl(0);
    c.useAccessUnitStartFlag = c.useAccessUnitEndFlag = c.useRandomAccessPointFlag = 1;
    c.useTimeStampsFlag = 1;
    c.timeStampResolution = 90000;
    c.timeStampLength = 33;
    c.AU_seqNumLength = 5;
    c.packetSeqNumLength = 4;
    cases.push_back({"custom_90k", c});
  }
  {
    MPEG4DescriptorSLConfig c = Sl(0);
    c.durationFlag = 1;
    c.timeScale = 1000;
    c.accessUnitDuration = 40;
    c.compositionUnitDuration = 40;
    c.timeStampResolution = 1000;
    c.timeStampLength = 32;
    c.startDecodingTimeStamp = 0x12345678;
    c.startCompositionTimeStamp = 0x9ABCDEF0;
    cases.push_back({"duration_1k_start_stamps", c});
  }
  {
    // Predefined 1 as a parse fills it: 1 kHz, 32-bit stamps, none in the headers.
    MPEG4DescriptorSLConfig c = Sl(1);
    c.timeStampResolution = 1000;
    c.timeStampLength = 32;
    cases.push_back({"predefined_1", c});
  }
  cases.push_back({"predefined_2", Sl(2)});
  for (const auto& c : cases) {
    const auto bytes = Written(c.sl);
    ASSERT_GE(bytes.size(), 3u) << c.name;
    EXPECT_EQ(bytes[0], 0x06);
    EXPECT_EQ(bytes[1], bytes.size() - 2) << c.name;
    MPEG4DescriptorSLConfig back;
    int32_t consumed = 0;
    // A descriptor is read where at least 4 bytes are left; here another one would follow.
    std::vector<uint8_t> in = bytes;
    in.push_back(0);
    ASSERT_TRUE(back.Parse(in.data(), static_cast<int32_t>(in.size()), &consumed)) << c.name;
    EXPECT_EQ(consumed, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(back.predefined, c.sl.predefined);
    if (c.sl.predefined == 1) {
      // Predefined 1: no stamps in the headers, 32-bit start stamps in the descriptor.
      EXPECT_EQ(back.useTimeStampsFlag, 0);
      EXPECT_EQ(back.timeStampResolution, 1000u);
      EXPECT_EQ(back.timeStampLength, 32);
      EXPECT_EQ(bytes.size(), 3u + 8u);
    } else if (c.sl.predefined == 2) {
      EXPECT_EQ(back.useTimeStampsFlag, 1);
      EXPECT_EQ(bytes.size(), 3u);
    } else {
      EXPECT_EQ(Written(back), bytes) << c.name;
      EXPECT_EQ(back.timeStampResolution, c.sl.timeStampResolution);
      EXPECT_EQ(back.startCompositionTimeStamp, c.sl.startCompositionTimeStamp);
      EXPECT_EQ(back.accessUnitDuration, c.sl.accessUnitDuration);
    }
  }
}

TEST(SplMpeg4Systems, SyncLayerHeadersRoundTripAndTimes) {
  MPEG4DescriptorSLConfig sl = Sl(0);
  sl.useAccessUnitStartFlag = sl.useAccessUnitEndFlag = sl.useRandomAccessPointFlag = 1;
  sl.useTimeStampsFlag = 1;
  sl.timeStampLength = 33;
  sl.AU_seqNumLength = 5;
  struct Case {
    uint32_t resolution;
    uint64_t cts;
    int64_t want;  // 100 ns
  } cases[] = {{90000, 900000, 100000000},
               {90000, 3753, 417000},
               {1000, 1500, 15000000},
               {90000, (1ull << 33) - 1, 954437176777}};
  for (const auto& c : cases) {
    sl.timeStampResolution = c.resolution;
    MPEG4HdrSyncLayer h;
    h.accessUnitStartFlag = h.accessUnitEndFlag = h.randomAccessPointFlag = 1;
    h.AU_sequenceNumber = 17;
    h.decodingTimeStampFlag = h.compositionTimeStampFlag = 1;
    h.decodingTimeStamp = c.cts - 1;
    h.compositionTimeStamp = c.cts;
    std::vector<uint8_t> buf(64, 0xEE);
    SPL::BitstreamWriter w(buf.data(), 64);
    h.Write(w, sl);
    // 3 flags + 5 + 2 flags + 2 x 33 bits = 76 bits: 10 bytes, the last bits zero.
    ASSERT_EQ(w.GetBytePosition(), 10);
    EXPECT_EQ(h.header_length, 10);
    EXPECT_EQ(buf[9] & 0x0F, 0);
    MPEG4HdrSyncLayer back;
    ASSERT_TRUE(back.Parse(buf.data(), 10, sl, false));
    EXPECT_EQ(back.header_length, 10);
    EXPECT_EQ(back.AU_sequenceNumber, 17);
    EXPECT_EQ(back.compositionTimeStamp, c.cts);
    EXPECT_EQ(back.decodingTimeStamp, c.cts - 1);
    EXPECT_EQ(SlTimeTo100ns(back.compositionTimeStamp, c.resolution), c.want);
  }
  // Neither start nor end flag in use: every packet is a whole access unit, and an empty header.
  MPEG4DescriptorSLConfig bare = Sl(0);
  MPEG4HdrSyncLayer h;
  const uint8_t none[1] = {0};
  ASSERT_TRUE(h.Parse(none, 0, bare, false));
  EXPECT_EQ(h.accessUnitStartFlag, 1);
  EXPECT_EQ(h.accessUnitEndFlag, 1);
  EXPECT_EQ(h.header_length, 0);
  // Padding flagged with no padding bits: nothing after them is read.
  bare.usePaddingFlag = 1;
  bare.AU_seqNumLength = 8;
  const uint8_t pad[2] = {0x80, 0xFF};
  ASSERT_TRUE(h.Parse(pad, 2, bare, false));
  EXPECT_EQ(h.paddingFlag, 1);
  EXPECT_EQ(h.header_length, 1);
  EXPECT_EQ(h.AU_sequenceNumber, 0);
}

MPEG4DescriptorES AvcEs(uint16_t id, int sps_count) {
  MPEG4DescriptorES es;
  es.ES_ID = id;
  es.valid = true;
  es.streamDependenceFlag = 1;
  es.dependsOn_ES_ID = 0x1234;
  es.OCRstreamFlag = 1;
  es.OCR_ES_Id = 7;
  es.streamPriority = 3;
  auto& dc = es.decoderConfig;
  dc.objectTypeIndication = 0x21;
  dc.streamType = 4;
  dc.bufferSizeDB = 0x10000;
  dc.maxBitrate = 5000000;
  dc.avgBitrate = 4000000;
  dc.valid = true;
  auto& avc = dc.specific.avc;
  avc.configurationVersion = 1;
  avc.AVCProfileIndication = 100;
  avc.AVCLevelIndication = 30;
  avc.lengthSizeMinusOne = 3;
  avc.numOfSequenceParameterSets = static_cast<uint8_t>(sps_count);
  for (int i = 0; i < sps_count && i < 32; ++i) {
    avc.sps[i].count = 6 + i;
    for (int k = 0; k < avc.sps[i].count; ++k) avc.sps[i].bytes[k] = static_cast<uint8_t>(0x67 + i + k);
  }
  avc.numOfPictureParameterSets = 1;
  avc.pps[0].count = 4;
  memcpy(avc.pps[0].bytes, "\x68\xEE\x3C\x80", 4);
  avc.valid = true;
  dc.specific.valid = true;
  es.slConfig = Sl(0);
  es.slConfig.useTimeStampsFlag = 1;
  es.slConfig.timeStampResolution = 90000;
  es.slConfig.timeStampLength = 33;
  return es;
}

TEST(SplMpeg4Systems, ObjectDescriptorsRoundTripAndMerge) {
  // The stream this one depends on is written as kept: no stray bytes in the descriptor.
  const MPEG4DescriptorES es = AvcEs(201, 2);
  const auto bytes = Written(es);
  MPEG4DescriptorES back;
  int32_t consumed = 0;
  ASSERT_TRUE(back.Parse(bytes.data(), static_cast<int32_t>(bytes.size()), &consumed));
  EXPECT_EQ(back.dependsOn_ES_ID, 0x1234);
  EXPECT_EQ(back.OCR_ES_Id, 7);
  EXPECT_EQ(back.decoderConfig.streamType, 4);
  EXPECT_TRUE(back.decoderConfig.specific.avc.valid);
  EXPECT_EQ(back.decoderConfig.specific.avc.sps[1].count, 7);
  EXPECT_EQ(back.slConfig.timeStampLength, 33);
  EXPECT_EQ(Written(back), bytes);

  // Four sequence parameter sets: three are kept, the fourth is counted and passed over.
  MPEG4DescriptorES four = AvcEs(202, 4);
  four.streamDependenceFlag = four.OCRstreamFlag = 0;
  const auto fb = Written(four);
  MPEG4DescriptorES four_back;
  ASSERT_TRUE(four_back.Parse(fb.data(), static_cast<int32_t>(fb.size()), &consumed));
  const auto& avc = four_back.decoderConfig.specific.avc;
  EXPECT_TRUE(avc.valid);
  EXPECT_EQ(avc.numOfSequenceParameterSets, 4);
  EXPECT_EQ(avc.sps[2].count, 8);
  EXPECT_EQ(avc.sps[3].count, 0);
  EXPECT_EQ(avc.pps[0].count, 4);

  // Object descriptor id 0x105 is kept as its low 8 bits and merges with id 0x005.
  MPEG4DescriptorOD od;
  od.ObjectDescriptorID = 0x05;
  od.esList.push_back(AvcEs(201, 1));
  std::vector<uint8_t> odb = Written(od);
  odb[2] = static_cast<uint8_t>(0x105 >> 2);  // the 10-bit id 0x105
  odb[3] = static_cast<uint8_t>(((0x105 & 3) << 6) | (odb[3] & 0x3F));
  MPEG4DescriptorOD od_back;
  ASSERT_TRUE(od_back.Parse(odb.data(), static_cast<int32_t>(odb.size()), &consumed));
  EXPECT_EQ(od_back.ObjectDescriptorID, 0x05);
  ASSERT_EQ(od_back.esList.size(), 1u);
  MPEG4DescriptorOD update;
  update.ObjectDescriptorID = 0x05;
  MPEG4DescriptorES replaced = AvcEs(201, 1);
  replaced.decoderConfig.avgBitrate = 1;
  update.esList.push_back(replaced);
  update.esList.push_back(AvcEs(203, 1));
  od_back.MergeEs(update);
  ASSERT_EQ(od_back.esList.size(), 2u);
  EXPECT_EQ(od_back.FindEs(201)->decoderConfig.avgBitrate, 1u);
  EXPECT_NE(od_back.FindEs(203), nullptr);
}

TEST(SplMpeg4Systems, DecoderConfigurationsAndTheDescriptorLoop) {
  // Lengths 13 to 15 leave no room for decoder-specific information.
  for (uint8_t len : {13, 14, 15}) {
    std::vector<uint8_t> d(2 + len, 0);
    d[0] = 0x04;
    d[1] = len;
    d[2] = 0x40;
    d[3] = (5 << 2) | 1;
    if (len > 13) d[15] = 0x05;  // a decoder-specific tag that does not fit
    MPEG4DescriptorDecoderConfig dc;
    int32_t consumed = 0;
    ASSERT_TRUE(dc.Parse(d.data(), static_cast<int32_t>(d.size()), &consumed)) << int(len);
    EXPECT_FALSE(dc.specific.IsValid()) << int(len);
  }
  // Object type 0x40 with a visual stream type is kept as plain bytes.
  const uint8_t dsi[] = {0x04, 17, 0x40, (4 << 2) | 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 2, 0x12, 0x10};
  MPEG4DescriptorDecoderConfig dc;
  int32_t consumed = 0;
  ASSERT_TRUE(dc.Parse(dsi, sizeof dsi, &consumed));
  EXPECT_TRUE(dc.specific.IsValid());
  EXPECT_FALSE(dc.specific.audio.valid);
  EXPECT_EQ(dc.specific.generic.bytes, (std::vector<uint8_t>{0x12, 0x10}));
  // The loop skips an unknown tag by its length and stops with one byte left.
  struct Count : MPEG4DescriptorParser {
    int es = 0;
    void OnEs(MPEG4DescriptorES&) override { ++es; }
  } count;
  const auto es = Written(AvcEs(9, 1));
  std::vector<uint8_t> loop = {0x7F, 3, 1, 2, 3};
  loop.insert(loop.end(), es.begin(), es.end());
  loop.push_back(0x03);  // one byte left: not a descriptor
  count.ParseDescriptors(loop.data(), static_cast<int32_t>(loop.size()));
  EXPECT_EQ(count.es, 1);
}

// ---- detection

TEST(SplDetect, PrivateStream1SubStreamsAndHints) {
  struct Sniffer : SPL::DetectStreams {
    using DetectStreams::DetectStreams;
    std::vector<int> subs;
    void OnSUBP(SPL_SUBP::SUBPStreamDescriptor*, SPL::StreamKey* k) override {
      subs.push_back(k->sub_stream_id);
    }
  };
  SPL::StreamKey key;
  key.stream_id = 0xBD;
  {
    Sniffer s(key, SPL::kKindPrivate1);
    const uint8_t ac3[] = {0x85, 1, 0, 1, 0x0B, 0x77};
    s.AddPayload(ac3, sizeof ac3, true);
    EXPECT_EQ(s.SubStreams().count(0x85), 1u);
    const uint8_t ignored[] = {0x65, 0, 0, 0};
    s.AddPayload(ignored, sizeof ignored, true);
    EXPECT_EQ(s.SubStreams().count(0x65), 0u);
    EXPECT_NE(s.GetDetectedKind(), SPL::kKindUnknownSubStream);
    const uint8_t subp[] = {0x21, 0, 0, 0};
    s.AddPayload(subp, sizeof subp, true);
    EXPECT_EQ(s.subs, std::vector<int>{0x21});
    const uint8_t unknown[] = {0x10, 0, 0, 0};
    s.AddPayload(unknown, sizeof unknown, true);
    EXPECT_EQ(s.GetDetectedKind(), SPL::kKindUnknownSubStream);
  }
  // HDMV graphics are decided by PID alone.
  SPL::StreamKey pid;
  pid.transport = 1;
  pid.pid = 0x1405;
  Sniffer ig(pid, SPL::kKindHdmvIG);
  const uint8_t any[] = {1, 2, 3};
  ig.AddPayload(any, 3, true);
  EXPECT_EQ(ig.GetDetectedKind(), SPL::kKindHdmvIG);
  pid.pid = 0x1500;
  Sniffer other(pid, SPL::kKindHdmvIG);
  other.AddPayload(any, 3, true);
  EXPECT_EQ(other.GetDetectedKind(), 0);
}

TEST(SplDetect, Aes3NeedsFourEqualHeaders) {
  // 302M headers: audio_packet_size 16 bits, channels 2 bits, id 8 bits, bits per sample 2, align 4.
  auto header = [](int channels_code, int bits_code) {
    const uint32_t h = (uint32_t(24) << 16) | (uint32_t(channels_code) << 14) | (uint32_t(bits_code) << 4);
    return std::vector<uint8_t>{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 0, 0, 0, 0};
  };
  SPL_AES3::AES3StreamDescriptor d;
  const auto a = header(0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.AddPacket(a.data(), static_cast<int32_t>(a.size()))) << i;
  const uint8_t bad[8] = {0xFF, 0xFF, 0xFF, 0xFF};
  d.AddPacket(bad, 8);  // an invalid header starts the count again
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.AddPacket(a.data(), static_cast<int32_t>(a.size())));
  EXPECT_TRUE(d.AddPacket(a.data(), static_cast<int32_t>(a.size())));
  EXPECT_TRUE(d.IsDetected());
}

}  // namespace
