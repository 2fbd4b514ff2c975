// Header parsers of each codec: derived values, the rejections that matter and the bounds that keep
// malformed units from being read past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spl/spl_aac.h"
#include "spl/spl_ac3.h"
#include "spl/spl_aes.h"
#include "spl/spl_dts.h"
#include "spl/spl_h264.h"
#include "spl/spl_lpcm.h"
#include "spl/spl_mpeg4.h"
#include "spl/spl_vc1.h"
#include "spl/spl_ves.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes fields MSB first into a byte vector.
struct Bits {
  // Bytes fill from the most significant bit down. A new byte starts as zero, so positions not yet
  // written read as 0.
  Bytes b;
  // Position of the next bit in the last byte, counted from its top. Zero means no byte is partly
  // filled, which makes put append a fresh one before writing.
  int bit = 0;
  // Takes the low n bits of v, highest first; bits of v above n are dropped silently and n = 0
  // writes nothing. Returning *this lets a header be written as one chain in field order.
  Bits& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit == 0) b.push_back(0);
      if ((v >> i) & 1) b.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
    return *this;
  }
  // Unsigned Exp-Golomb code: n zero bits, then v + 1 in n + 1 bits. For v = 4, x is 5 (binary
  // 101), n is 2 and 00101 is written. The sum is taken in 64 bits so that v = 0xFFFFFFFF does not
  // wrap to 0.
  Bits& ue(uint32_t v) {
    const uint64_t x = uint64_t(v) + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    put(0, n);
    return put(x, n + 1);
  }
  // Signed values are folded onto unsigned codes: 1 becomes 1, -1 becomes 2, 2 becomes 3, and 0
  // stays 0.
  Bits& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
  // Appends a single 1 bit as the stop bit, then pad zero bytes. The 1 bit goes into b itself,
  // while the padding exists just in the returned copy. Units ended with .b instead carry neither.
  Bytes done(size_t pad = 8) {
    put(1, 1);
    Bytes r = b;
    r.resize(r.size() + pad, 0);
    return r;
  }
};

// ---- MPEG audio

TEST(SplMpegAudio, LengthsDurationsAndRejections) {
  // Lengths are in bytes and durations in 100 ns units, both cut to whole numbers. For the first
  // row 144 * 128000 / 44100 gives 417, and 1152 samples at 44100 Hz give 261224. MPEG-2 layer III
  // has 576 samples a frame, hence 72 * 64000 / 24000 = 192.
  struct Row {
    uint8_t h[4];
    bool ok;
    int length;
    int64_t duration;
  } rows[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, true, 417, 261224},  // MPEG-1 L3 128k 44.1k
      {{0xFF, 0xFB, 0x92, 0x64}, true, 418, 261224},  // with padding
      {{0xFF, 0xF3, 0x84, 0x64}, true, 192, 240000},  // MPEG-2 L3 64k 24k
      {{0xFF, 0xF5, 0x84, 0x64}, true, 384, 480000},  // MPEG-2 L2 64k 24k
      {{0xFF, 0xFB, 0x00, 0x64}, false, 0, 0},        // free format
      {{0xFF, 0xFB, 0xF0, 0x64}, false, 0, 0},        // bitrate index 15
      {{0xFF, 0xFB, 0x9C, 0x64}, false, 0, 0},        // sampling index 3
      {{0xFF, 0xEB, 0x90, 0x64}, false, 0, 0},        // version 1 (reserved)
      {{0xFF, 0xF9, 0x90, 0x64}, false, 0, 0},        // layer 0
  };
  for (const auto& r : rows) {
    SPL_AES::AESHdr h;
    EXPECT_EQ(h.Parse(r.h, 4), r.ok) << std::hex << int(r.h[1]) << int(r.h[2]);
    // The zeros in a rejected row are fillers, so nothing is compared after a failed parse.
    if (!r.ok) continue;
    EXPECT_EQ(h.frame_length, r.length);
    EXPECT_EQ(h.frame_duration, r.duration);
  }
  SPL_AES::AESHdr a, b, c;
  // In the third byte, 0xA2 against 0x90 changes the bit rate index from 9 to 10 and sets the
  // padding bit; 0x94 changes the sampling index from 0 to 1 and leaves the rest alone.
  const uint8_t x[4] = {0xFF, 0xFB, 0x90, 0x64}, y[4] = {0xFF, 0xFB, 0xA2, 0x64},
                z[4] = {0xFF, 0xFB, 0x94, 0x64};
  a.Parse(x, 4);
  b.Parse(y, 4);
  c.Parse(z, 4);
  EXPECT_FALSE(a.DiffersFrom(b));  // bit rate and padding may change
  EXPECT_TRUE(a.DiffersFrom(c));   // sampling rate may not
}

TEST(SplAes3, Header) {
  SPL_AES3::AES3Hdr h;
  // Read as bits: 16 for the packet size (256), 2 for the channel code (1, giving 2 + 2 * 1 = 4),
  // 8 for an id, 2 for the sample size code (1, giving 16 + 4 * 1 = 20) and 4 alignment bits that
  // must be zero.
  const uint8_t ok[] = {0x01, 0x00, 0x40, 0x10};  // 4 ch, 20 bits
  ASSERT_TRUE(h.Parse(ok, 4));
  EXPECT_EQ(h.channels, 4);
  EXPECT_EQ(h.sample_bits, 20);
  // Each array differs from the accepted header in one field: a nonzero alignment bit in the
  // first, sample size code 3 in the second.
  const uint8_t align[] = {0x01, 0x00, 0x40, 0x11}, bps3[] = {0x01, 0x00, 0x40, 0x30};
  EXPECT_FALSE(h.Parse(align, 4));
  EXPECT_FALSE(h.Parse(bps3, 4));
  EXPECT_FALSE(h.Parse(ok, 3));
}

// ---- AAC

Bytes Adts(int sf_index, int channels, int length, int blocks) {
  // The fields add up to 56 bits, exactly the 7 bytes of an ADTS header without CRC. The blocks
  // argument is coded as the number of raw data blocks minus one, so 0 means one block.
  return Bits()
      .put(0xFFF, 12)
      .put(0, 1)
      .put(0, 2)
      .put(1, 1)
      .put(1, 2)
      .put(sf_index, 4)
      .put(0, 1)
      .put(channels, 3)
      .put(0, 4)
      .put(length, 13)
      .put(0x7FF, 11)
      .put(blocks, 2)
      .b;
}

TEST(SplAac, AdtsLimitsCountRawDataBlocks) {
  SPL_AAC::AACHdr h;
  // Just the 7 header bytes are passed, although the declared frame length may be thousands. The
  // acceptances below therefore depend on the declared length, not on the payload being present.
  auto ok = [&](Bytes b) { return h.Parse(b.data(), static_cast<int32_t>(b.size())); };
  // The limit is 6144 bits, or 768 bytes, for each channel and raw data block: 2 * 768 = 1536
  // passes and 1537 fails. With two blocks the limit is 3072, so 3000 passes.
  EXPECT_TRUE(ok(Adts(3, 2, 1536, 0)));
  EXPECT_FALSE(ok(Adts(3, 2, 1537, 0)));
  EXPECT_TRUE(ok(Adts(3, 2, 3000, 1)));  // two blocks may take twice the bytes
  EXPECT_TRUE(ok(Adts(3, 0, 5000, 0)));  // no channel configuration: no limit
  // Channel configuration 7 stands for eight channels, the one place where the code and the count
  // differ.
  ASSERT_TRUE(ok(Adts(3, 7, 100, 0)));
  EXPECT_EQ(h.channels, 8);
  ASSERT_TRUE(ok(Adts(3, 2, 100, 0)));
  // 1024 samples at 48000 Hz last 21.3333 ms, or 213333 units of 100 ns.
  EXPECT_EQ(h.frame_duration, 213333);
  EXPECT_FALSE(ok(Adts(12, 2, 100, 0)));  // 7350 Hz is not allowed in ADTS
  EXPECT_FALSE(ok(Adts(3, 2, 0, 0)));
  // The same index 12 that ADTS refuses is accepted in an AudioSpecificConfig. The fields fill 16
  // bits, so the resize adds two zero bytes to reach the length passed to Parse.
  Bytes asc = Bits().put(2, 5).put(12, 4).put(2, 4).put(0, 3).b;
  asc.resize(4);
  SPL_AAC::AACAudioSpecificConfig c;
  ASSERT_TRUE(c.Parse(asc.data(), 4));
  EXPECT_EQ(c.samplingFrequency, 7350);
}

TEST(SplAac, LatmStreamMuxConfig) {
  // audioMuxVersion 0, same time framing, one program and layer, AAC LC 48 kHz stereo, type 0.
  Bytes b = Bits()
                .put(0, 1)
                .put(1, 1)
                .put(0, 6)
                .put(0, 4)
                .put(0, 3)
                .put(2, 5)
                .put(3, 4)
                .put(2, 4)
                .put(0, 3)  // AudioSpecificConfig + GA
                .put(0, 3)
                .put(0xFF, 8)
                .put(0, 1)
                .put(0, 1)
                .done(2);
  SPL_AAC::AACLATMStreamMuxConfig m;
  ASSERT_TRUE(m.Parse(b.data(), static_cast<int32_t>(b.size())));
  EXPECT_EQ(m.config[0].samplingFrequency, 48000);
  EXPECT_EQ(m.config[0].channelConfiguration, 2);
  Bytes v1 = b;
  // audioMuxVersion is the first bit written, so it can be turned on in the finished bytes without
  // encoding the rest again.
  v1[0] |= 0x80;
  EXPECT_FALSE(m.Parse(v1.data(), static_cast<int32_t>(v1.size())));
  // Identical to b up to the last 3-bit field, the frame length type, which is 2 here instead of
  // 0.
  Bytes t2 = Bits()
                 .put(0, 1)
                 .put(1, 1)
                 .put(0, 6)
                 .put(0, 4)
                 .put(0, 3)
                 .put(2, 5)
                 .put(3, 4)
                 .put(2, 4)
                 .put(0, 3)
                 .put(2, 3)
                 .done(4);
  EXPECT_FALSE(m.Parse(t2.data(), static_cast<int32_t>(t2.size())));
  // Payload lengths: 255 + 10 bytes.
  const uint8_t len[] = {0xFF, 0x0A};
  SPL_AAC::AACPayloadLengthInfo p;
  // Two rejected configurations have gone through m since its good parse, so it is parsed from b
  // again inside the argument, before it is handed on. Both branches yield m, so the result of
  // that parse does not matter to the choice. A length byte of 255 means another follows: 255 + 10
  // = 265.
  ASSERT_TRUE(p.Parse(len, 2, m.Parse(b.data(), static_cast<int32_t>(b.size())) ? m : m));
  EXPECT_EQ(p.MuxSlotLengthBytes[0], 265);
}

// ---- AC-3 / DTS / DTS-HD

Bytes Ac3(int fscod, int frmsizecod, int bsid, int acmod, int lfe) {
  Bits w;
  w.put(0x0B77, 16).put(0, 16).put(fscod, 2).put(frmsizecod, 6).put(bsid, 5).put(0, 3).put(acmod, 3);
  // These optional 2-bit fields sit before the LFE bit, so their conditions must match the
  // parser's or the LFE flag is read from the wrong place. A centre mix level exists for acmod 3,
  // 5 and 7, a surround one for 4 to 7, and a Dolby Surround mode for 2. With acmod 7 four bits
  // are inserted.
  if ((acmod & 1) && acmod != 1) w.put(0, 2);
  if (acmod & 4) w.put(0, 2);
  if (acmod == 2) w.put(0, 2);
  w.put(lfe, 1).put(27, 5).put(0, 1).put(0, 1);
  return w.done(8);
}

TEST(SplAc3, FrameSizesRatesAndChannels) {
  SPL_AC3::AC3Hdr h;
  // Size code 8 is 64 kbit/s: 1536 samples at 48 kHz last 32 ms, which is 256 bytes. Acmod 7 gives
  // five channels and the LFE bit a sixth.
  Bytes a = Ac3(0, 8, 8, 7, 1);
  ASSERT_TRUE(h.Parse(a.data(), static_cast<int32_t>(a.size())));
  EXPECT_EQ(h.frame_size, 256);
  EXPECT_EQ(h.bit_rate, 64000);
  EXPECT_EQ(h.frame_duration, 320000);
  EXPECT_EQ(h.channels, 6);
  Bytes b = Ac3(1, 8, 8, 2, 0);
  ASSERT_TRUE(h.Parse(b.data(), static_cast<int32_t>(b.size())));
  EXPECT_EQ(h.frame_size, 278);
  // The rate follows from the real frame size rather than the nominal 64000: 278 * 8 * 44100 /
  // 1536 = 63853.
  EXPECT_EQ(h.bit_rate, 63853);
  Bytes c = Ac3(3, 8, 8, 2, 0);
  EXPECT_FALSE(h.Parse(c.data(), static_cast<int32_t>(c.size())));
  // Frame size codes run from 0 to 37, so 38 is the first one past the table.
  Bytes d = Ac3(0, 38, 8, 2, 0);
  EXPECT_FALSE(h.Parse(d.data(), static_cast<int32_t>(d.size())));
  // E-AC-3: fscod 3 with fscod2 1 is 22050 Hz; fscod2 3 fails; bsid 17 fails.
  auto eac3 = [](int fscod2, int bsid) {
    return Bits()
        .put(0x0B77, 16)
        .put(0, 2)
        .put(0, 3)
        .put(255, 11)
        .put(3, 2)
        .put(fscod2, 2)
        .put(2, 3)
        .put(0, 1)
        .put(bsid, 5)
        .put(27, 5)
        .put(0, 1)
        .done(8);
  };
  Bytes e = eac3(1, 16);
  ASSERT_TRUE(h.Parse(e.data(), static_cast<int32_t>(e.size())));
  EXPECT_EQ(h.sample_rate, 22050);
  EXPECT_EQ(h.frame_size, 512);
  Bytes f = eac3(3, 16), g = eac3(1, 17);
  EXPECT_FALSE(h.Parse(f.data(), static_cast<int32_t>(f.size())));
  EXPECT_FALSE(h.Parse(g.data(), static_cast<int32_t>(g.size())));
  // The sync word has its two bytes exchanged, while byte 5 still holds bsid 8 in its normal
  // position.
  const uint8_t swapped[] = {0x77, 0x0B, 0, 0, 0, 0x40, 0, 0, 0, 0};
  EXPECT_FALSE(h.Parse(swapped, 10));
}

// nblks and fsize are coded minus one: 15 means 16 blocks of 32 samples and 2047 means 2048 bytes.
Bytes DtsCore(int ftype, int shrt, int nblks, int fsize, int sfreq, int rate) {
  return Bits()
      .put(0x7FFE8001, 32)
      .put(ftype, 1)
      .put(shrt, 5)
      .put(0, 1)
      .put(nblks, 7)
      .put(fsize, 14)
      .put(2, 6)
      .put(sfreq, 4)
      .put(rate, 5)
      .put(0, 1)
      .put(0, 10)
      .done(8);
}

TEST(SplDts, CoreHeader) {
  SPL_DTS::DTSHdr h;
  auto parse = [&](Bytes b) { return h.Parse(b.data(), static_cast<int32_t>(b.size())); };
  // 512 samples at 48 kHz round to 106667 units. Rate code 29 names no fixed rate, so the expected
  // value is derived from the frame: 2048 * 8 bits over 106667 units of 100 ns gives 1535995, not
  // 1536000, because the duration is already rounded.
  ASSERT_TRUE(parse(DtsCore(1, 31, 15, 2047, 13, 29)));
  EXPECT_EQ(h.frame_duration, 106667);
  EXPECT_EQ(h.bit_rate, 1535995);
  EXPECT_EQ(h.FrameBytes(), 2048);
  // Each of these four calls breaks one field: a normal frame with a deficit sample count other
  // than 31, fewer than 6 blocks, a frame below 96 bytes, and an unassigned sampling frequency
  // code.
  EXPECT_FALSE(parse(DtsCore(1, 30, 15, 2047, 13, 15)));
  EXPECT_FALSE(parse(DtsCore(1, 31, 4, 2047, 13, 15)));
  EXPECT_FALSE(parse(DtsCore(1, 31, 15, 94, 13, 15)));
  EXPECT_FALSE(parse(DtsCore(1, 31, 15, 2047, 4, 15)));
  // The same frame packed in 14-bit words.
  Bytes core = DtsCore(1, 31, 15, 1023, 13, 15);
  Bytes packed;
  // Old bits may stay in the upper part of acc, since the mask keeps just the 14 wanted ones. At
  // most 13 bits wait when a byte arrives, so each byte completes one word or none.
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t v : core) {
    acc = (acc << 8) | v;
    bits += 8;
    while (bits >= 14) {
      uint16_t w = static_cast<uint16_t>((acc >> (bits - 14)) & 0x3FFF);
      // The second word of the sync shows it: the 14 bits are 0x2800, bit 13 is set, and the word
      // is stored as 0xE800. The first, 0x1FFF, stays as it is.
      if (w & 0x2000) w |= 0xC000;  // the two spare bits repeat the sign
      packed.push_back(static_cast<uint8_t>(w >> 8));
      packed.push_back(static_cast<uint8_t>(w));
      bits -= 14;
    }
  }
  // Bits left over after the last full word are not stored. The 19 input bytes make 10 words with
  // 12 bits over, and those come from the zero padding.
  ASSERT_TRUE(parse(packed));
  EXPECT_TRUE(h.packed14);
  EXPECT_EQ(h.FSIZE, 1023);
  // FSIZE keeps the logical size, while FrameBytes gives the space taken in the stream: 8192 bits
  // need 586 words of 14 bits, stored in 1172 bytes.
  EXPECT_EQ(h.FrameBytes(), (1024 * 8 + 13) / 14 * 2);
}

// Builds a 16-byte header with a valid CRC at the head of a 1000-byte unit. A nonzero
// declared_header changes just the coded header size; the real layout and the CRC range stay the
// same.
Bytes DtsHd(int refclock, bool corrupt, int declared_header = 0) {
  Bits w;
  w.put(0x64582025, 32).put(0, 8).put(0, 2).put(0, 1);
  const int header = 16;
  // Both sizes are coded minus one, so 999 declares a substream of 1000 bytes, matching the final
  // resize.
  w.put((declared_header ? declared_header : header) - 1, 8).put(999, 16);
  w.put(1, 1).put(refclock, 2).put(1, 3).put(0, 1).put(0, 3).put(0, 3);
  Bytes b = w.b;
  b.resize(header - 2, 0);
  // The CRC covers bytes 5 to 13, that is 9 bytes, and is stored big-endian in bytes 14 and 15.
  // The header must already be padded to 14 bytes at this point, or the sum would run over the
  // wrong data.
  const uint16_t crc = SPL_DTS::Crc16(0xFFFF, b.data() + 5, header - 7);
  b.push_back(static_cast<uint8_t>(crc >> 8));
  b.push_back(static_cast<uint8_t>(crc));
  // The bit is flipped after the CRC is computed and inside the range it covers. It lies outside
  // the clock and duration fields, so these still hold acceptable values and the CRC is what
  // disagrees.
  if (corrupt) b[9] ^= 0x10;
  b.resize(1000, 0);
  return b;
}

TEST(SplDts, HdHeaderCrcAndBounds) {
  SPL_DTS::DTSHDHdr h;
  Bytes ok = DtsHd(2, false);
  ASSERT_TRUE(h.Parse(ok.data(), static_cast<int32_t>(ok.size())));
  EXPECT_EQ(h.substream_size, 1000);
  EXPECT_EQ(h.reference_clock, 48000);
  // Duration code 1 means (1 + 1) * 512 = 1024 clock periods, which at 48000 Hz is 213333 units.
  EXPECT_EQ(h.frame_duration, 213333);
  // The header with clock code 3 carries a correct CRC, so its rejection comes from the code and
  // not from the checksum.
  Bytes bad = DtsHd(2, true), clock3 = DtsHd(3, false);
  EXPECT_FALSE(h.Parse(bad.data(), static_cast<int32_t>(bad.size())));
  EXPECT_FALSE(h.Parse(clock3.data(), static_cast<int32_t>(clock3.size())));
  // A declared header longer than the unit is refused instead of read past the end.
  Bytes big = DtsHd(2, false, 250);
  // The vector holds 1000 bytes but 40 is the size given, so a declared header of 250 bytes must
  // be measured against the argument.
  EXPECT_FALSE(h.Parse(big.data(), 40));
}

// ---- LPCM

TEST(SplLpcm, DvdHeaderAndPlausibility) {
  // The fields fill 48 bits, the 6 bytes each Parse call is given. The channel count is coded
  // minus one.
  auto hdr = [](int frames, int fap, int reserved, int quant, int freq, int ch) {
    return Bits()
        .put(frames, 8)
        .put(fap, 16)
        .put(0, 2)
        .put(reserved, 1)
        .put(0, 5)
        .put(quant, 2)
        .put(freq, 2)
        .put(0, 1)
        .put(ch - 1, 3)
        .put(0x80, 8)
        .b;
  };
  SPL_LPCM::LPCMHdr h;
  Bytes a = hdr(5, 100, 0, 0, 0, 2);
  ASSERT_TRUE(h.Parse(a.data(), 6));
  // The time of one frame is cut before it is multiplied: 80 samples at 48 kHz give 16666 units,
  // and 5 * 16666 = 83330, where rounding at the end would give 83333.
  EXPECT_EQ(h.duration, 83330);
  EXPECT_TRUE(SPL_LPCM::LPCMHdr::IsPlausible(h));
  // Parse and IsPlausible are separate steps: these first access pointers are well formed, so
  // Parse succeeds, and the plausibility check alone turns them down.
  for (int fap : {3, 2008}) {
    Bytes b = hdr(5, fap, 0, 0, 0, 2);
    ASSERT_TRUE(h.Parse(b.data(), 6));
    EXPECT_FALSE(SPL_LPCM::LPCMHdr::IsPlausible(h)) << fap;
  }
  Bytes eight = hdr(8, 100, 0, 0, 0, 2);
  h.Parse(eight.data(), 6);
  EXPECT_FALSE(SPL_LPCM::LPCMHdr::IsPlausible(h));
  Bytes hi6 = hdr(1, 100, 0, 0, 1, 6);
  ASSERT_TRUE(h.Parse(hi6.data(), 6));
  EXPECT_FALSE(SPL_LPCM::LPCMHdr::IsPlausible(h));
  // In contrast to the implausible headers, a set reserved bit, sample size code 3 and frequency
  // code 2 are refused by Parse itself.
  for (Bytes b : {hdr(1, 100, 1, 0, 0, 2), hdr(1, 100, 0, 3, 0, 2), hdr(1, 100, 0, 0, 2, 2)})
    EXPECT_FALSE(h.Parse(b.data(), 6));
  // The stream takes the header after the sub-stream id of a payload's first piece.
  SPL_LPCM::LPCMStream s;
  // Counts notifications, so that the check below can tell a call that read a header from one that
  // merely returned true.
  struct Count : SPL::BaseNotify {
    int n = 0;
    void Notify(SPL::StreamStateHelper*) override { ++n; }
  } count;
  s.AddListener(&count);
  Bytes payload = {0xA0};
  payload.insert(payload.end(), a.begin(), a.end());
  payload.resize(100, 0);
  // Three bytes cannot hold the sub-stream id and the 6-byte header, so no header is taken. Of the
  // three calls, the second is the one that notifies; the continuation piece is accepted without a
  // further notification.
  EXPECT_FALSE(s.ProcessData(0, payload.data(), 3, false, true));
  EXPECT_TRUE(s.ProcessData(0, payload.data(), 100, false, true));
  EXPECT_TRUE(s.ProcessData(100, payload.data(), 100, false, false));
  EXPECT_EQ(count.n, 1);
  // count is declared after s and so is destroyed first; removing it here keeps s from holding a
  // pointer to a dead listener.
  s.RemoveListener(&count);
}

TEST(SplLpcm, BlurayHeader) {
  auto hdr = [](int size, int assign, int freq, int bits) {
    return Bits().put(size, 16).put(assign, 4).put(freq, 4).put(bits, 2).put(0, 6).b;
  };
  SPL_AVCHDLPCM::AVCHDLPCMHdr h;
  // The size must equal 5 ms of audio, which is 240 samples at 48 kHz. Stereo 16-bit gives 240 * 2
  // * 2 = 960, and six channels of 24 bits give 240 * 6 * 3 = 4320. Mono is stored as two
  // channels, so it also takes 960 bytes.
  Bytes a = hdr(960, 3, 1, 1), b = hdr(961, 3, 1, 1), c = hdr(4320, 9, 1, 3), m = hdr(960, 1, 1, 1);
  EXPECT_TRUE(h.Parse(a.data(), 4));
  EXPECT_FALSE(h.Parse(b.data(), 4));
  ASSERT_TRUE(h.Parse(c.data(), 4));
  EXPECT_EQ(h.channels, 6);
  EXPECT_EQ(h.channel_mask, 0x37);
  ASSERT_TRUE(h.Parse(m.data(), 4));
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.channel_mask, 0);
  EXPECT_FALSE(h.Parse(a.data(), 3));
}

// ---- MPEG-1/2 video

TEST(SplVes, SequenceGopAndDetection) {
  Bytes seq = Bits()
                  .put(0x1B3, 32)
                  .put(720, 12)
                  .put(576, 12)
                  .put(2, 4)
                  .put(4, 4)
                  .put(20000, 18)
                  .put(1, 1)
                  .put(112, 10)
                  .put(0, 3)
                  .b;
  SPL_VES::VESSeqHdr h;
  ASSERT_TRUE(h.Parse(seq.data(), static_cast<int32_t>(seq.size())));
  // Frame rate code 4 is 30000/1001 Hz, so a frame lasts 333666.67 units, rounded up to 333667.
  // The bit rate field counts steps of 400 bit/s: 20000 * 400 = 8000000.
  EXPECT_EQ(h.frame_duration, 333667);
  EXPECT_EQ(h.bit_rate, 8000000u);
  Bytes bad = seq;
  // Byte 7 follows the start code and the two 12-bit sizes; its upper half is the aspect ratio and
  // its lower half the frame rate code, which stays unchanged.
  bad[7] |= 0xF0;  // aspect_ratio_information 15
  EXPECT_FALSE(h.Parse(bad.data(), static_cast<int32_t>(bad.size())));
  Bytes gop = Bits().put(0x1B8, 32).put(0, 1).put(1, 5).put(60, 6).put(1, 1).put(0, 6).put(0, 6).put(1, 2).b;
  SPL_VES::VESGop g;
  // The minutes field is 60, one past its range. The last argument decides whether that matters:
  // the same bytes fail with true and pass with false.
  EXPECT_FALSE(g.Parse(gop.data(), static_cast<int32_t>(gop.size()), true));
  EXPECT_TRUE(g.Parse(gop.data(), static_cast<int32_t>(gop.size()), false));
  // Detection needs a sequence header followed by an I or P picture.
  auto picture = [](int type) {
    return Bits().put(0x100, 32).put(0, 10).put(type, 3).put(0xFFFF, 16).put(0, 8).b;
  };
  Bytes stream = seq;
  // Picture type 3 is a B picture, so this first stream has a sequence header but none of the
  // picture types that complete detection.
  for (int t : {3, 3}) {
    Bytes p = picture(t);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  Bytes tail(16, 0x55);
  stream.insert(stream.end(), tail.begin(), tail.end());
  SPL_VES::VESStreamDetector d;
  EXPECT_FALSE(d.Detect(stream.data(), static_cast<int32_t>(stream.size()), true));
  stream.insert(stream.end(), seq.begin(), seq.end());
  Bytes p = picture(1);
  stream.insert(stream.end(), p.begin(), p.end());
  stream.insert(stream.end(), tail.begin(), tail.end());
  EXPECT_TRUE(d.Detect(stream.data(), static_cast<int32_t>(stream.size()), true));
  EXPECT_TRUE(d.IsDetected());
  // A copy must carry over both the verdict and the sequence header it rests on.
  SPL_VES::VESStreamDetector copy(d);
  EXPECT_TRUE(copy.IsDetected());
  EXPECT_TRUE(copy.seq.IsValid());
}

// ---- H.264

Bytes Sps(int profile, int constraint_byte, int sps_id, int poc_type, int chroma) {
  Bits w;
  w.put(0x00000001, 32).put(0x67, 8).put(profile, 8).put(constraint_byte, 8).put(30, 8).ue(sps_id);
  // The chroma format, bit depths, bypass flag and scaling flag exist for the High profile;
  // writing them for another profile would shift the fields after them.
  if (profile == 100) w.ue(chroma).ue(0).ue(0).put(0, 1).put(0, 1);
  w.ue(30).ue(poc_type);
  if (poc_type == 0) w.ue(2);
  w.ue(4).put(0, 1).ue(21).ue(17).put(1, 1).put(1, 1).put(0, 1).put(0, 1);
  return w.done(24);
}

TEST(SplH264, SequenceParameterSet) {
  SPL_H264::H264HdrSeqParSet s;
  Bytes a = Sps(100, 0x00, 0, 0, 1);
  ASSERT_TRUE(s.Parse(a.data(), static_cast<int32_t>(a.size())));
  EXPECT_EQ(s.start_code_length, 4);
  EXPECT_EQ(s.nal_unit_type, 7);
  EXPECT_EQ(s.log2_max_frame_num_minus4, 28u);  // 30 is taken as 28
  EXPECT_EQ(s.Width(), 352u);
  EXPECT_EQ(s.Height(), 288u);
  Bytes c45 = Sps(100, 0x0C, 0, 0, 1);  // constraint_set4/5 are flags, not reserved bits
  ASSERT_TRUE(s.Parse(c45.data(), static_cast<int32_t>(c45.size())));
  EXPECT_EQ(s.constraint_set4_flag, 1);
  EXPECT_EQ(s.constraint_set5_flag, 1);
  // One value out of range in each: a reserved bit in the constraint byte, parameter set id 32 (31
  // is the highest), picture order count type 3 (2 is the highest) and chroma format 4 (3 is the
  // highest).
  for (Bytes b : {Sps(100, 0x01, 0, 0, 1), Sps(100, 0, 32, 0, 1), Sps(100, 0, 0, 3, 1), Sps(100, 0, 0, 0, 4)})
    EXPECT_FALSE(s.Parse(b.data(), static_cast<int32_t>(b.size())));
  // 0xE7 is the usual 0x67 with its top bit set, the forbidden zero bit of the NAL header.
  const uint8_t forbidden[] = {0, 0, 1, 0xE7, 0x64, 0, 0, 0, 0, 0};
  EXPECT_FALSE(s.Parse(forbidden, sizeof forbidden));
  SPL_H264::H264HdrNU nu;
  for (int t : {0, 16, 17, 18, 21}) {
    const uint8_t d[] = {0, 0, 1, static_cast<uint8_t>(t), 0};
    EXPECT_FALSE(nu.Parse(d, 5)) << t;
  }
}

// 352x288 4:2:0 progressive with a crop (left, right, top, bottom, in chroma samples).
Bytes CroppedSps(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
  Bits w;
  w.put(0x00000001, 32).put(0x67, 8).put(77, 8).put(0, 8).put(30, 8).ue(0);
  w.ue(0).ue(0).ue(2).ue(4).put(0, 1).ue(21).ue(17).put(1, 1).put(1, 1);
  w.put(1, 1).ue(left).ue(right).ue(top).ue(bottom).put(0, 1);
  return w.done(24);
}

TEST(SplH264, CropThatTakesThePictureIsMalformed) {
  // Crops of 4 and 4 leave 352 - 2 * 8 = 336. A right crop of 175 leaves 2 samples and 176 leaves
  // none, which is the boundary. The huge values target 32-bit wrap: 0x80000000 added to itself
  // becomes 0 and would pass for no crop at all.
  struct Case {
    uint32_t left, right, top, bottom;
    bool valid;
    uint32_t width, height;
  } cases[] = {
      {0, 0, 0, 0, true, 352, 288},
      {4, 4, 2, 2, true, 336, 280},
      {0, 175, 0, 0, true, 2, 288},
      {0, 0, 0, 143, true, 352, 2},
      {0, 176, 0, 0, false, 0, 0},
      {100, 100, 0, 0, false, 0, 0},
      {0, 0, 144, 0, false, 0, 0},
      {0, 0xFFFFFFFE, 0, 0, false, 0, 0},
      {0x80000000, 0x80000000, 0, 0, false, 0, 0},
      {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, false, 0, 0},
  };
  for (const Case& c : cases) {
    // A new object for each case, so fields from an earlier valid SPS cannot stand in for the
    // present result.
    SPL_H264::H264HdrSeqParSet s;
    const Bytes b = CroppedSps(c.left, c.right, c.top, c.bottom);
    EXPECT_EQ(s.Parse(b.data(), static_cast<int32_t>(b.size())), c.valid) << c.left << " " << c.right;
    if (!c.valid) continue;
    EXPECT_EQ(s.Width(), c.width);
    EXPECT_EQ(s.Height(), c.height);
  }
}

TEST(SplH264, SeiIsBoundedByTheUnit) {
  Bytes sps = Sps(100, 0, 0, 0, 1);
  SPL_H264::H264HdrSeqParSet s;
  ASSERT_TRUE(s.Parse(sps.data(), static_cast<int32_t>(sps.size())));
  SPL_H264::H264HdrSEI sei;
  // A payload size larger than the NAL unit makes the SEI invalid.
  const uint8_t big[] = {0, 0, 1, 6, 5, 0xFF, 0xFF, 0x10, 1, 2, 3};
  // Size bytes of 0xFF add up until a smaller one ends them: 255 + 255 + 16 = 526 bytes are
  // declared and three are present.
  EXPECT_FALSE(sei.Parse(big, sizeof big, s));
  // Payload type 200 ends the walk: recognised, not valid.
  const uint8_t t200[] = {0, 0, 1, 6, 200, 2, 1, 2, 0x80};
  // Parse and IsValid answer different questions: the unit is accepted as an SEI even though its
  // content is not usable.
  EXPECT_TRUE(sei.Parse(t200, sizeof t200, s));
  EXPECT_FALSE(sei.IsValid());
  // A long user-data SEI followed by a start code: the walk stops at the bytes really present.
  Bytes ud = {0, 0, 1, 6, 5, 0xFF, 0xFF, 10};
  // The size bytes declare 255 + 255 + 10 = 520 bytes and 600 follow, so this payload, unlike the
  // earlier one, lies wholly inside the unit.
  ud.resize(ud.size() + 600, 0x11);
  ud.push_back(0x80);
  ASSERT_TRUE(sei.Parse(ud.data(), static_cast<int32_t>(ud.size()), s));
  ASSERT_EQ(sei.payload_types.size(), 1u);
  EXPECT_EQ(sei.payload_types[0], 5);
}

TEST(SplH264, LengthPrefixedUnits) {
  SPL_H264::H264ParserProcessorNALU p;
  struct Count : SPL::BaseNotify {
    std::vector<int> states;
    void Notify(SPL::StreamStateHelper* h) override {
      // The downcast relies on the listener being attached solely to this parser's H.264 stream,
      // whose state type it names.
      states.push_back(static_cast<SPL::StreamState<SPL_H264::E_H264StreamState>*>(h)->GetState());
    }
  } count;
  p.GetStream().AddListener(&count);
  Bytes sps = Sps(100, 0, 0, 0, 1);
  // Drops the 4-byte start code, because these units are framed by a 4-byte big-endian length
  // instead. The length is written into one byte below, so the unit must stay under 256 bytes.
  Bytes nal(sps.begin() + 4, sps.end());
  Bytes buf = {0, 0, 0, static_cast<uint8_t>(nal.size())};
  buf.insert(buf.end(), nal.begin(), nal.end());
  // A cut unit waits for its rest; a unit longer than the buffer is cut and its tail dropped.
  Bytes cut = {0, 0, 0, static_cast<uint8_t>(nal.size())};
  cut.insert(cut.end(), nal.begin(), nal.begin() + 3);
  buf.insert(buf.end(), cut.begin(), cut.end());
  // With the last argument false, the cut second unit makes the call fail and nothing is reported,
  // not even the complete first unit. The same buffer can therefore be offered again with true,
  // which reports one SPS and holds the three bytes.
  EXPECT_FALSE(p.ProcessData(0, buf.data(), static_cast<int32_t>(buf.size()), false, false));
  EXPECT_TRUE(p.ProcessData(0, buf.data(), static_cast<int32_t>(buf.size()), false, true));
  EXPECT_EQ(count.states, (std::vector<int>{SPL_H264::H264_SPS}));
  EXPECT_EQ(p.GetPendingDrop(), 0);
  // The rest of the unit arrives without a new length prefix, starting at the byte after the three
  // already held; its completion brings the second notification.
  EXPECT_TRUE(p.ProcessData(100, nal.data() + 3, static_cast<int32_t>(nal.size() - 3), false, false));
  EXPECT_EQ(count.states, (std::vector<int>{SPL_H264::H264_SPS, SPL_H264::H264_SPS}));
  Bytes huge = {0, 0x20, 0, 0};  // 2 MiB
  huge.insert(huge.end(), nal.begin(), nal.end());
  EXPECT_TRUE(p.ProcessData(200, huge.data(), static_cast<int32_t>(huge.size()), false, true));
  // The unit occupies its 2 MiB and the 4 length bytes. What this buffer did not supply is
  // remembered, to be skipped in later input.
  EXPECT_EQ(p.GetPendingDrop(), 0x200000 + 4 - static_cast<int32_t>(huge.size()));
  // A length of 0xFFFFFFFC never loops.
  const uint8_t evil[] = {0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 0};
  // A separate parser is needed because p still has bytes to drop and would swallow this input. In
  // 32 bits 0xFFFFFFFC + 4 wraps to 0, a step that would not move the read position.
  SPL_H264::H264ParserProcessorNALU q;
  EXPECT_TRUE(q.ProcessData(0, evil, sizeof evil, false, true));
  // The listener was declared after p and dies before it, so it must be detached while both still
  // exist.
  p.GetStream().RemoveListener(&count);
}

// ---- MPEG-4 visual

TEST(SplMpeg4, LayerPlaneAndGov) {
  auto vol = [](int resolution, int marker) {
    return Bits()
        .put(0x120, 32)
        .put(0, 1)
        .put(1, 8)
        .put(0, 1)
        .put(1, 4)
        .put(0, 1)
        .put(0, 2)
        .put(marker, 1)
        .put(resolution, 16)
        .put(1, 1)
        .put(0, 1)
        .put(1, 1)
        .put(352, 13)
        .put(1, 1)
        .put(288, 13)
        .put(1, 1)
        .put(0, 1)
        .put(1, 1)
        .put(0, 1)
        .put(0, 1)
        .put(0, 1)
        .put(1, 1)
        .put(1, 1)
        .put(0, 1)
        .put(0, 1)
        .done(8);
  };
  SPL_MPEG4::MPEG4HdrVidObjLayer l;
  // The field width is the number of bits needed for the values 0 to resolution - 1, with a
  // minimum of one: 29999 needs 15 bits, 24 needs 5, and a resolution of 1 still takes 1.
  struct Row {
    int resolution, bits;
  } rows[] = {{30000, 15}, {1, 1}, {25, 5}};
  for (const auto& r : rows) {
    Bytes b = vol(r.resolution, 1);
    ASSERT_TRUE(l.Parse(b.data(), static_cast<int32_t>(b.size())));
    EXPECT_EQ(l.vop_time_increment_bits, r.bits);
    EXPECT_EQ(l.video_object_layer_width, 352);
  }
  Bytes nomarker = vol(25, 0);
  EXPECT_FALSE(l.Parse(nomarker.data(), static_cast<int32_t>(nomarker.size())));
  Bytes b = vol(25, 1);
  // The layer must hold resolution 25 before the plane is parsed, since the plane's time increment
  // is read with the layer's width. It is written below as 5 bits; another width would misplace
  // the marker and the coded flag.
  ASSERT_TRUE(l.Parse(b.data(), static_cast<int32_t>(b.size())));
  Bytes vop = Bits().put(0x1B6, 32).put(2, 2).put(0, 1).put(1, 1).put(7, 5).put(1, 1).put(0, 1).done(4);
  SPL_MPEG4::MPEG4HdrVidObjPlane p;
  ASSERT_TRUE(p.Parse(vop.data(), static_cast<int32_t>(vop.size()), l));
  EXPECT_EQ(p.vop_coded, 0);
  EXPECT_EQ(p.vop_time_increment, 7);
  EXPECT_EQ(p.PictureType(), 'B');
  Bytes gov = Bits().put(0x1B3, 32).put(1, 5).put(2, 6).put(0, 1).put(3, 6).put(0, 2).done(2);
  SPL_MPEG4::MPEG4HdrGOV g;
  // Hours, minutes and seconds are all in range, so the zero marker bit between minutes and
  // seconds is what gets this header refused.
  EXPECT_FALSE(g.Parse(gov.data(), static_cast<int32_t>(gov.size())));
  SPL_MPEG4::MPEG4HdrVidObj vo;
  // Video object start codes run from 0x00 to 0x1F. 0x1F is the last of them, while 0x2F belongs
  // to the video object layers.
  const uint8_t c1f[] = {0, 0, 1, 0x1F, 0}, c30[] = {0, 0, 1, 0x30, 0}, c2f[] = {0, 0, 1, 0x2F, 0};
  EXPECT_TRUE(vo.Parse(c1f, 5));
  EXPECT_FALSE(vo.Parse(c30, 5));
  EXPECT_FALSE(vo.Parse(c2f, 5));
}

// ---- VC-1

TEST(SplVc1, SequenceAndPictureHeaders) {
  // The fields take exactly 80 bits, or 10 bytes, and size then pads the header or cuts it. A size
  // of 9 removes the last byte, with the final flags in it.
  auto adv = [](int level, int colordiff, bool interlace, bool display_ext, size_t size) {
    Bits w;
    w.put(0x10F, 32)
        .put(3, 2)
        .put(level, 3)
        .put(colordiff, 2)
        .put(0, 9)
        .put(175, 12)
        .put(143, 12)
        .put(0, 1)
        .put(interlace, 1)
        .put(0, 3)
        .put(0, 1)
        .put(display_ext, 1)
        .put(0, 1);
    Bytes b = w.b;
    b.resize(size, 0);
    return b;
  };
  SPL_VC1::VC1HdrSequenceLayer s;
  Bytes ok = adv(1, 1, true, false, 16);
  ASSERT_TRUE(s.Parse(ok.data(), static_cast<int32_t>(ok.size())));
  // The value is kept as coded: 175 stands for (175 + 1) * 2 = 352 pixels.
  EXPECT_EQ(s.MAX_CODED_WIDTH, 175);
  Bytes a = adv(5, 1, false, false, 16), b = adv(1, 2, false, false, 16), c = adv(1, 1, false, false, 9),
        d = adv(1, 1, false, true, 32);
  for (const Bytes& x : {a, b, c, d}) EXPECT_FALSE(s.Parse(x.data(), static_cast<int32_t>(x.size())));
  Bytes seven = {0, 0, 1, 0x0F, 0xC0, 0, 0};
  EXPECT_FALSE(s.Parse(seven.data(), 7));
  // Ten bytes are enough for the advanced header above, so here it is profile 2 that is refused,
  // not the length.
  Bytes p2 = {0, 0, 1, 0x0F, 0x80, 0, 0, 0, 0, 0};
  EXPECT_FALSE(s.Parse(p2.data(), 10));
  // Failed parses have used s in the meantime. The picture header is read according to the
  // sequence's profile and interlace flag, so the good sequence is loaded again first.
  ASSERT_TRUE(s.Parse(ok.data(), static_cast<int32_t>(ok.size())));
  // Field interlace (11), FPTYPE 011: first field P.
  Bytes pic = Bits().put(0x10D, 32).put(3, 2).put(3, 3).done(4);
  SPL_VC1::VC1HdrPictureLayer p;
  ASSERT_TRUE(p.Parse(pic.data(), static_cast<int32_t>(pic.size()), s));
  EXPECT_EQ(p.FCM, 3);
  EXPECT_EQ(p.PictureType(), 'P');
  // Main profile with MAXBFRAMES 2: PTYPE 00 is B.
  Bytes main =
      Bits().put(0x10F, 32).put(1, 2).put(0, 2).put(0, 8).put(0, 13).put(2, 3).put(0, 2).put(0, 2).done(4);
  ASSERT_TRUE(s.Parse(main.data(), static_cast<int32_t>(main.size())));
  EXPECT_EQ(s.MAXBFRAMES, 2);
  Bytes mp = Bits().put(0x10D, 32).put(0, 2).put(0, 2).done(4);
  // s now describes a main profile sequence, so the bits after the start code are read by another
  // layout, with no field interlace code in front of the picture type.
  ASSERT_TRUE(p.Parse(mp.data(), static_cast<int32_t>(mp.size()), s));
  EXPECT_EQ(p.PictureType(), 'B');
}

}  // namespace
