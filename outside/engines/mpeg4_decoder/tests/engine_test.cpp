// The decoder engine through its BufferStream, as the decoder filter drives it: configuration probe,
// one step per picture, drain; pictures compared with ffmpeg's own decode of the same stream.
#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <mpeg4_decoder/mpeg4_decoder.h>
#include <suite_test/test_env.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Elementary stream cut into configuration headers and one unit per VOP (or per H.263 picture).
struct Units {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> pictures;
};

// Cuts at each picture start code: the bytes before the first become config, and each picture runs
// up to the next start code, so headers lying between two pictures stay at the tail of the earlier
// one. A stream without any start code gives an empty result, with config empty too.
Units Split(const std::vector<uint8_t>& es, bool h263) {
  Units u;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    // The H.263 test matches 22 bits: two zero bytes plus the top six bits of the third, so 0x80
    // to 0x83 all pass. The engine tells the two formats apart by the same mask.
    if (h263 ? (es[i] == 0 && es[i + 1] == 0 && (es[i + 2] & 0xFC) == 0x80)
             : (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6))
      starts.push_back(i);
  }
  if (starts.empty()) return u;
  u.config.assign(es.begin(), es.begin() + long(starts[0]));
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    u.pictures.emplace_back(es.begin() + long(starts[k]), es.begin() + long(end));
  }
  return u;
}

struct Picture {
  std::vector<uint8_t> bytes;
  // In units of 100 ns, so one picture at 25 per second lasts 400000.
  int64_t start, stop;
  // The engine's coding type: 0 for I, 1 for P, 2 for B, 3 for S.
  int type;
};

class Driver {
 public:
  Driver() : bs(open_m4vin_Video_stream()) {
    EXPECT_NE(bs, nullptr);
    EXPECT_EQ(bs->control(bs, 0, STREAM_CTRL_DEC_INIT, nullptr, 0), 0);
  }
  // finish frees the engine state and clears the context, so the second finish inside release
  // returns early. release must come last because it deletes the stream itself.
  ~Driver() {
    bs->finish(bs, 1);
    bs->release(bs);
  }
  // bpp counts bits per pixel over all planes, 12 for 4:2:0. A negative h asks for bottom-up rows,
  // so sizes use its absolute value.
  void SetFormat(uint32_t code, int w, int h, int bpp) {
    desc = {};
    desc.width = w;
    desc.height = h;
    desc.format = code;
    const size_t ah = size_t(h < 0 ? -h : h);
    buf.assign(size_t(w) * ah * bpp / 8, 0);
    desc.plane[0] = buf.data();
    // The second plane follows w * ah luma bytes and the third a quarter of that later: 25344 and
    // 31680 for 176x144. Packed formats use plane 0 alone. The pointers refer to buf's storage, so
    // buf must not be resized without setting them again.
    desc.plane[1] = buf.data() + size_t(w) * ah;
    desc.plane[2] = desc.plane[1] + (ah / 2) * size_t(w / 2);
  }
  // Time, output buffer and settings go in before the transfer because the transfer uses them.
  // Status is read afterwards, since each transfer starts by clearing it. The time may be set
  // again on a repeat call: the engine queues it only when the codec accepts the packet. A return
  // of 0 asks for the same bytes again.
  uint32_t Step(const uint8_t* data, uint32_t n, int64_t time, std::vector<Picture>* out) {
    bs->control(bs, DEC_SUB_SAMPLE_TIME, STREAM_CTRL_DEC_TIME, &time, 8);
    bs->control(bs, 0, STREAM_CTRL_DEC_OUTPUT_FRAME, &desc, sizeof(desc));
    if (settings_changed) {
      bs->control(bs, 0, STREAM_CTRL_DEC_SETTINGS, settings, sizeof(settings));
      settings_changed = false;
    }
    const uint32_t r = bs->transfer(bs, const_cast<uint8_t*>(data), n);
    status = uint32_t(bs->control(bs, 0, STREAM_CTRL_DEC_STATUS, nullptr, 0));
    // The times and analysis are pointers into the engine that the next picture overwrites, so
    // their values are copied here together with the output buffer. A picture that was decoded but
    // not written has no deliver flag and is left out.
    if ((status & DEC_STATUS_PICTURE) && out) {
      Mpeg4PictureTimes* t = nullptr;
      EXPECT_EQ(bs->control(bs, DEC_SUB_PICTURE_TIMES, STREAM_CTRL_DEC_PICTURE, &t, 24), 0);
      Mpeg4PictureAnalysis* a = nullptr;
      EXPECT_EQ(bs->control(bs, DEC_SUB_ANALYSIS, STREAM_CTRL_DEC_INFO, &a, 428), 0);
      if (status & DEC_STATUS_DELIVER) out->push_back({buf, t->start, t->stop, a->coding_type});
    }
    return r;
  }
  // Repeats the same bytes until the engine returns nonzero, which means used or dropped. The
  // limit turns an endless run of zeros into a test failure instead of a hang.
  void Sample(const std::vector<uint8_t>& d, int64_t time, std::vector<Picture>* out) {
    for (int guard = 0; guard < 100; ++guard)
      if (Step(d.data(), uint32_t(d.size()), time, out) != 0) return;
    ADD_FAILURE() << "engine never used its input";
  }
  // A drain call returns 1 whether or not a picture came out, so the end shows only in the status:
  // the first step without a picture stops the loop.
  void Drain(std::vector<Picture>* out) {
    for (int guard = 0; guard < 100; ++guard) {
      Step(nullptr, 0, 0, out);
      if (!(status & DEC_STATUS_PICTURE)) return;
    }
    ADD_FAILURE() << "drain never ended";
  }
  BufferStream* bs;
  Mpeg4DecoderFrameDesc desc{};
  std::vector<uint8_t> buf;
  uint32_t status = 0;
  uint8_t settings[kMpeg4DecoderSettingsSize] = {};
  bool settings_changed = false;
};

class m4vdec_engine : public ::testing::Test {
 protected:
  // The streams are encoded once and shared by the tests. Without ffmpeg, dir_ stays null, which
  // is what makes SetUp skip each test.
  static void SetUpTestSuite() {
    if (!suite_test::have_program("ffmpeg")) return;
    dir_ = new std::string(suite_test::make_temp_dir("m4vdec"));
    const std::string d = *dir_;
    // MPEG-4 with two B-frames, an xvid-tagged stream with one B-frame and packed B-frames off,
    // H.263 baseline.
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -t 1.2 -c:v mpeg4 -bf 2 "
        "-g 12 -q:v 4 -f m4v '" +
        d + "/bf2.m4v'");
    // A 16:9 display aspect on 320x240 gives a pixel aspect of 16/9 * 240/320 = 4/3, the value
    // listed for this stream in the cases below.
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v mpeg4 "
        "-vtag XVID -bf 1 -g 15 -aspect 16:9 -f m4v '" +
        d + "/xvid.m4v'");
    suite_test::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -t 1 -c:v h263 -f h263 '" + d +
        "/base.h263'");
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg missing";
  }
  static std::string P(const std::string& n) { return *dir_ + "/" + n; }
  // ffmpeg's decode in display order as raw frames of the given pixel format.
  static std::vector<uint8_t> Reference(const std::string& file, const char* pix, const char* vf = nullptr) {
    // The name carries the pixel format but not the filter. The file is read back before
    // returning, so a later call may overwrite it.
    const std::string out = file + "." + pix + ".raw";
    std::string cmd = "ffmpeg -v error -y -i '" + file + "' ";
    if (vf) cmd += std::string("-vf ") + vf + " ";
    cmd += std::string("-f rawvideo -pix_fmt ") + pix + " '" + out + "'";
    EXPECT_EQ(suite_test::run_command(cmd), 0) << cmd;
    return suite_test::read_bytes(out);
  }
  static std::string* dir_;
};
std::string* m4vdec_engine::dir_ = nullptr;

struct StreamCase {
  const char* file;
  bool h263;
  int width, height;
  // Picture spacing in 100 ns units: 400000, 333333 and 666667 stand for 25, 30 and 15 pictures
  // per second.
  int64_t duration;
  // Zero in aspect_num turns the aspect check off for that stream.
  int aspect_num, aspect_den;
};

// Frames in display order, exactly as ffmpeg decodes them, with times from the samples' times.
TEST_F(m4vdec_engine, DecodesLikeFfmpeg) {
  const StreamCase cases[] = {{"bf2.m4v", false, 176, 144, 400000, 0, 0},
                              {"xvid.m4v", false, 320, 240, 333333, 4, 3},
                              {"base.h263", true, 176, 144, 666667, 0, 0}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.file);
    Units u = Split(suite_test::read_bytes(P(cs.file)), cs.h263);
    ASSERT_GT(u.pictures.size(), 10u);
    Driver d;
    d.SetFormat(MPEG4DEC_I420, cs.width, cs.height, 12);
    if (!cs.h263) {
      // Configuration probe: headers, then a bare start code; a sequence and no picture.
      ASSERT_FALSE(u.config.empty());
      std::vector<Picture> none;
      d.Sample(u.config, kMpeg4NoTime, &none);
      EXPECT_TRUE(d.status & DEC_STATUS_SEQUENCE);
      // These four bytes match as a configuration start code, but the engine replaces its stored
      // headers only for input longer than four bytes, so the probe leaves the codec and the
      // sequence as they were.
      const std::vector<uint8_t> probe = {0, 0, 1, 0};
      d.Sample(probe, kMpeg4NoTime, &none);
      EXPECT_TRUE(none.empty());
      Mpeg4SequenceInfo* s = nullptr;
      ASSERT_EQ(d.bs->control(d.bs, 0, STREAM_CTRL_DEC_INFO, &s, 44), 0);
      EXPECT_EQ(s->width, cs.width);
      EXPECT_EQ(s->height, cs.height);
      if (cs.aspect_num) {
        // Cross-multiplied to stay in integers: for 4:3 pixels, 4 * 320 * 9 and 3 * 240 * 16 both
        // give 11520.
        EXPECT_EQ(int64_t(s->aspect_num) * cs.width * 9, int64_t(s->aspect_den) * cs.height * 16);
      }
      // Reset drops queued times and codec state but keeps the codec open with its headers, so the
      // pictures can follow without sending config again.
      d.bs->control(d.bs, 0, STREAM_CTRL_DEC_RESET, nullptr, 0);
    }
    std::vector<Picture> pics;
    // Samples carry decode-order times (as from a file without reordering); pictures come out in
    // display order with their own times.
    for (size_t i = 0; i < u.pictures.size(); ++i) d.Sample(u.pictures[i], int64_t(i) * cs.duration, &pics);
    // With B-frames the codec still holds a picture when the input ends; without the drain the
    // count below would fall short.
    d.Drain(&pics);
    const auto ref = Reference(P(cs.file), "yuv420p");
    const size_t fb = size_t(cs.width) * cs.height * 3 / 2;
    // Must stop the test on a mismatch, because the loop indexes ref by the number of pictures.
    ASSERT_EQ(pics.size(), ref.size() / fb);
    for (size_t i = 0; i < pics.size(); ++i) {
      ASSERT_EQ(pics[i].bytes.size(), fb);
      EXPECT_TRUE(std::equal(pics[i].bytes.begin(), pics[i].bytes.end(), ref.begin() + long(i * fb)))
          << "frame " << i;
      // Display order takes the sample times in increasing order.
      EXPECT_EQ(pics[i].start, int64_t(i) * cs.duration) << i;
      // Only the order is checked: stop is start plus a duration taken from the codec's frame
      // rate, or 400000 if it has none, not from the sample times.
      EXPECT_GT(pics[i].stop, pics[i].start);
    }
    Mpeg4FrameCounts counts{};
    EXPECT_EQ(d.bs->control(d.bs, DEC_SUB_FRAME_COUNTS, STREAM_CTRL_DEC_INFO, &counts, 8), 0);
    EXPECT_EQ(counts.decoded, pics.size());
  }
}

// Other output formats: bottom-up BGR24 and YV12 against ffmpeg's conversion of its own decode,
// YUY2 against ffmpeg's 4:2:0 decode with each chroma row repeated for the two luma rows beside it
// (what an encoder's row-pair average turns back into the decoded chroma exactly).
TEST_F(m4vdec_engine, OutputFormats) {
  Units u = Split(suite_test::read_bytes(P("bf2.m4v")), false);
  struct F {
    uint32_t code;
    int bpp;
    bool bottom_up;
    const char* pix;
    const char* vf;
    // Largest allowed difference per byte. Only BGR24 needs one, as its colours are converted
    // separately on both sides; the other two formats are compared exactly.
    int tolerance;
  } formats[] = {{MPEG4DEC_YV12, 12, false, "yuv420p", nullptr, 0},
                 {MPEG4DEC_BGR3, 24, true, "bgr24", "vflip", 3},
                 {MPEG4DEC_YUY2, 16, false, "yuv420p", nullptr, 0}};
  for (const auto& f : formats) {
    Driver d;
    // The negative height makes the engine write the last row first in memory, matching the vflip
    // in the reference.
    d.SetFormat(f.code, 176, f.bottom_up ? -144 : 144, f.bpp);
    std::vector<Picture> pics, none;
    d.Sample(u.config, kMpeg4NoTime, &none);
    for (size_t i = 0; i < u.pictures.size(); ++i) d.Sample(u.pictures[i], int64_t(i) * 400000, &pics);
    d.Drain(&pics);
    auto ref = Reference(P("bf2.m4v"), f.pix, f.vf);
    const size_t fb = size_t(176) * 144 * f.bpp / 8;
    if (f.code == MPEG4DEC_YUY2) {
      const size_t y = 176 * 144, c = y / 4, frame = y + 2 * c;
      ASSERT_EQ(pics.size(), ref.size() / frame);
      for (size_t i = 0; i < pics.size(); ++i) {
        const uint8_t* r = ref.data() + i * frame;
        std::vector<uint8_t> packed;
        for (int row = 0; row < 144; ++row)
          for (int j = 0; j < 88; ++j) {
            // Rows 2k and 2k + 1 share chroma row k: row 3, pair 5 reads chroma sample 1 * 88 + 5
            // = 93. Bytes are then laid out as Y0 U Y1 V.
            const size_t cj = size_t(row / 2) * 88 + size_t(j);
            packed.insert(packed.end(),
                          {r[row * 176 + 2 * j], r[y + cj], r[row * 176 + 2 * j + 1], r[y + c + cj]});
          }
        EXPECT_EQ(pics[i].bytes, packed) << i;
      }
      continue;
    }
    ASSERT_EQ(pics.size(), ref.size() / fb) << f.pix;
    if (f.code == MPEG4DEC_YV12) {
      // ffmpeg's yuv420p has U before V; YV12 has V first.
      const size_t y = 176 * 144, c = y / 4;
      for (size_t i = 0; i < pics.size(); ++i) {
        auto* r = ref.data() + i * fb;
        std::vector<uint8_t> swapped(r, r + y);
        swapped.insert(swapped.end(), r + y + c, r + y + 2 * c);
        swapped.insert(swapped.end(), r + y, r + y + c);
        EXPECT_EQ(pics[i].bytes, swapped) << i;
      }
      continue;
    }
    int maxdiff = 0;
    for (size_t i = 0; i < pics.size(); ++i)
      for (size_t k = 0; k < fb; ++k)
        maxdiff = std::max(maxdiff, std::abs(int(pics[i].bytes[k]) - int(ref[i * fb + k])));
    EXPECT_LE(maxdiff, f.tolerance) << f.pix;
  }
}

TEST_F(m4vdec_engine, SkipModesAndTypes) {
  Units u = Split(suite_test::read_bytes(P("bf2.m4v")), false);
  std::vector<int> types;
  for (int skip : {0, 1, 2}) {
    Driver d;
    d.SetFormat(MPEG4DEC_I420, 176, 144, 12);
    // The settings reach the engine with the config sample, before a codec exists; the engine
    // stores them and applies them when it opens the codec.
    std::memcpy(d.settings + kMpeg4SettingsSkipMode, &skip, 4);
    d.settings_changed = true;
    std::vector<Picture> pics, none;
    d.Sample(u.config, kMpeg4NoTime, &none);
    for (size_t i = 0; i < u.pictures.size(); ++i) d.Sample(u.pictures[i], int64_t(i) * 400000, &pics);
    d.Drain(&pics);
    int i_count = 0, p_count = 0, b_count = 0;
    for (const auto& p : pics) (p.type == 0 ? i_count : p.type == 2 ? b_count : p_count)++;
    if (skip == 0) {
      EXPECT_EQ(pics.size(), u.pictures.size());
      EXPECT_GT(b_count, 0);
      EXPECT_GT(p_count, 0);
    }
    if (skip == 1) {
      EXPECT_EQ(b_count, 0);
      EXPECT_GT(p_count, 0);
    }
    if (skip == 2) {
      EXPECT_EQ(b_count + p_count, 0);
      EXPECT_EQ(i_count, 3);  // 30 pictures, a group of 12
    }
  }
}

// Damaged and truncated input never crashes or hangs the engine.
TEST_F(m4vdec_engine, CorruptInput) {
  auto es = suite_test::read_bytes(P("bf2.m4v"));
  // The fixed seed gives the same damage on each run. One byte in 37 is altered, and the first 200
  // bytes stay intact.
  uint32_t seed = 12345;
  for (size_t i = 200; i < es.size(); i += 37) {
    seed = seed * 1103515245 + 12345;
    es[i] ^= uint8_t(seed >> 16);
  }
  // Split runs after the damage, so a broken start code joins two pictures into one unit.
  Units u = Split(es, false);
  Driver d;
  d.SetFormat(MPEG4DEC_I420, 176, 144, 12);
  std::vector<Picture> pics;
  d.Sample(u.config, kMpeg4NoTime, &pics);
  for (size_t i = 0; i < u.pictures.size(); ++i) {
    auto p = u.pictures[i];
    // Cuts units 3, 8, 13 and so on to a third. A unit holds at least its four-byte start code, so
    // at least one byte remains; an empty one would be taken as a drain.
    if (i % 5 == 3) p.resize(p.size() / 3);
    d.Sample(p, int64_t(i) * 400000, &pics);
  }
  d.Drain(&pics);
  // Holds no start code, so the engine reports it as used without passing it to the codec. It also
  // arrives after a drain, which makes the engine flush the codec first.
  const std::vector<uint8_t> junk(1000, 0xFF);
  d.Sample(junk, 0, &pics);
  d.Drain(&pics);
  // A picture larger than the output buffer is clipped to it.
  Driver small;
  // The engine takes the smaller of picture and buffer in each direction, so the top left 64x32 of
  // the 176x144 picture lands in 64 * 32 * 3 = 6144 bytes.
  small.SetFormat(MPEG4DEC_BGR3, 64, -32, 24);
  std::vector<Picture> sp;
  Units ok = Split(suite_test::read_bytes(P("bf2.m4v")), false);
  small.Sample(ok.config, kMpeg4NoTime, &sp);
  small.Sample(ok.pictures[0], 0, &sp);
  // The codec may hold the single picture until it is drained.
  small.Drain(&sp);
  ASSERT_FALSE(sp.empty());
  EXPECT_EQ(sp[0].bytes.size(), 64u * 32 * 3);
  SUCCEED();
}

}  // namespace
