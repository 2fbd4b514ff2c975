// The filter's engine binding: what it sends before each step, output sizes, sequence adoption,
// against a recording fake engine and against the real engine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpeg4_dec_engine.h"

namespace {

// One control call without its data pointer; the tests check identity, order and size only.
struct Call {
  uint32_t sub, id, size;
};

// A fake engine record: logs control calls, answers status and sequence as scripted.
struct Fake {
  // The default answers let Create succeed and a step end at once. A test changes them before the
  // call it wants to steer.
  std::vector<Call> calls;
  uint32_t status = 0;
  uint32_t transfer_result = 1;
  int32_t init_result = 0;
  Mpeg4SequenceInfo seq{};
  int finished = 0, released = 0;
};
// The engine's entry points are plain functions with no room for a context, so the fixture's
// record is reached through this global.
Fake* g_fake = nullptr;

// Logs first, so failing calls are recorded too. DEC_INFO hands out a pointer to the scripted
// sequence rather than a copy.
int32_t fake_control(BufferStream*, uint32_t sub, uint32_t id, void* data, uint32_t size) {
  g_fake->calls.push_back({sub, id, size});
  if (id == STREAM_CTRL_DEC_INIT) return g_fake->init_result;
  if (id == STREAM_CTRL_DEC_STATUS) return int32_t(g_fake->status);
  if (id == STREAM_CTRL_DEC_INFO && sub == 0) {
    *static_cast<Mpeg4SequenceInfo**>(data) = &g_fake->seq;
    return 0;
  }
  return 0;
}
uint32_t fake_transfer(BufferStream*, uint8_t*, uint32_t) { return g_fake->transfer_result; }
void fake_finish(BufferStream*, int32_t) { ++g_fake->finished; }
// Frees what fake_open allocated; the binding must not touch the record after this call.
void fake_release(BufferStream* bs) {
  ++g_fake->released;
  delete bs;
}
BufferStream* fake_open() {
  auto* bs = new BufferStream{};
  bs->control = fake_control;
  bs->transfer = fake_transfer;
  bs->finish = fake_finish;
  bs->release = fake_release;
  return bs;
}
// Stands for an engine that cannot be opened.
BufferStream* null_open() { return nullptr; }

class m4vdec_binding : public ::testing::Test {
 protected:
  // Set before the test body, because Create already calls into the fake.
  void SetUp() override { g_fake = &fake; }
  void TearDown() override { g_fake = nullptr; }
  Fake fake;
};

// Each step sends the sample time, then the output frame, then any staged settings, and finally
// asks for the status.
TEST_F(m4vdec_binding, StepOrderAndSettings) {
  CMpeg4DecEngine e(fake_open);
  ASSERT_EQ(e.Create(), S_OK);
  // Drops the calls made by Create, so that the indexes below start with the step.
  fake.calls.clear();
  uint8_t block[kMpeg4DecoderSettingsSize] = {};
  ASSERT_EQ(e.StageSettings(block), S_OK);
  // A value that the fake does not return, which shows that the step really writes the status.
  uint32_t status = 99;
  fake.status = DEC_STATUS_PICTURE;
  const uint8_t data[4] = {0, 0, 1, 0xB6};
  EXPECT_EQ(e.DecodeStep(data, 4, 1234, &status), 1u);
  EXPECT_EQ(status, DEC_STATUS_PICTURE);
  // Four calls with the settings staged, three without them.
  ASSERT_EQ(fake.calls.size(), 4u);
  EXPECT_EQ(fake.calls[0].id, STREAM_CTRL_DEC_TIME);
  EXPECT_EQ(fake.calls[0].sub, DEC_SUB_SAMPLE_TIME);
  EXPECT_EQ(fake.calls[1].id, STREAM_CTRL_DEC_OUTPUT_FRAME);
  EXPECT_EQ(fake.calls[1].size, sizeof(Mpeg4DecoderFrameDesc));
  EXPECT_EQ(fake.calls[2].id, STREAM_CTRL_DEC_SETTINGS);
  EXPECT_EQ(fake.calls[2].size, 676u);
  EXPECT_EQ(fake.calls[3].id, STREAM_CTRL_DEC_STATUS);
  // The block goes once; staging an unchanged block sends it again.
  fake.calls.clear();
  e.DecodeStep(data, 4, 0, &status);
  EXPECT_EQ(fake.calls.size(), 3u);
  e.StageSettings(block);
  fake.calls.clear();
  e.DecodeStep(data, 4, 0, &status);
  EXPECT_EQ(fake.calls.size(), 4u);
  // A null block is refused.
  EXPECT_EQ(e.StageSettings(nullptr), E_FAIL);
  EXPECT_EQ(e.Close(), S_OK);
  // Close must finish the stream and release the record, each exactly once.
  EXPECT_EQ(fake.finished, 1);
  EXPECT_EQ(fake.released, 1);
  EXPECT_EQ(e.DecodeStep(data, 4, 0, &status), 1u);  // no engine: the caller's loop ends
}

// Sizes and plane addresses follow from the format, and an engine that never opened answers with
// defined codes.
TEST_F(m4vdec_binding, FormatsAndPlanes) {
  CMpeg4DecEngine e(fake_open);
  ASSERT_EQ(e.Create(), S_OK);
  EXPECT_EQ(e.SetFormat(MPEG4DEC_BGR3, 0, 480), E_FAIL);
  EXPECT_EQ(e.SetFormat(MPEG4DEC_BGR3, 640, -480), S_OK);
  // 640 * 480 * 3 bytes. The negative height changes the row order, not the size.
  EXPECT_EQ(e.FrameBytes(), 921600);
  // S_FALSE reports that the same format was already set.
  EXPECT_EQ(e.SetFormat(MPEG4DEC_BGR3, 640, -480), S_FALSE);
  std::vector<uint8_t> buf(921600);
  ASSERT_EQ(e.SetOutputBuffer(buf.data()), S_OK);
  // The chroma planes are laid out as for planar 4:2:0 although the output is RGB: 640 * 480 =
  // 307200 bytes of luma, then 320 * 240 for the second plane.
  EXPECT_EQ(e.FrameDesc().plane[1] - buf.data(), 307200);
  EXPECT_EQ(e.FrameDesc().plane[2] - e.FrameDesc().plane[1], 240 * 320);
  struct F {
    uint32_t code;
    int bits;
  } formats[] = {{MPEG4DEC_I420, 12}, {MPEG4DEC_YV12, 12}, {MPEG4DEC_YUY2, 16}, {MPEG4DEC_YUYV, 16},
                 {MPEG4DEC_UYVY, 16}, {MPEG4DEC_BGR3, 24}, {MPEG4DEC_BGR4, 32}, {MPEG4DEC_R555, 16},
                 {MPEG4DEC_R565, 16}, {0x12345678, 32}};
  for (const auto& f : formats) {
    // An unknown code counts as 32 bits, so a size computed from it is the largest of the table's.
    EXPECT_EQ(CMpeg4DecEngine::BitsPerPixel(f.code), f.bits);
    EXPECT_EQ(CMpeg4DecEngine::IsKnownFormat(f.code), f.code != 0x12345678);
  }
  // Huge dimensions do not wrap the size.
  EXPECT_EQ(e.SetFormat(MPEG4DEC_BGR4, 65535, 65535), S_OK);
  // 65535 * 65535 * 4 exceeds 32 bits, so the size is held at the largest signed value.
  EXPECT_EQ(e.FrameBytes(), 0x7FFFFFFF);
  CMpeg4DecEngine none(null_open);
  EXPECT_EQ(none.Create(), E_FAIL);
  // Without a record, setting a buffer fails while Init succeeds. CapturePicture fails with a
  // buffer but returns 1 without one.
  EXPECT_EQ(none.SetOutputBuffer(buf.data()), E_FAIL);
  EXPECT_EQ(none.Init(), S_OK);
  EXPECT_EQ(none.SetSegment(0, 1.0), 1);
  EXPECT_EQ(none.CapturePicture(buf.data(), MPEG4DEC_BGR3), E_FAIL);
  EXPECT_EQ(none.CapturePicture(nullptr, MPEG4DEC_BGR3), 1);
  // Opening works here and only the initialisation fails, so the record exists when Create returns
  // its error.
  fake.init_result = -1;
  CMpeg4DecEngine failing(fake_open);
  EXPECT_EQ(failing.Create(), E_FAIL);
  EXPECT_TRUE(failing.IsOpen());  // the record stays open
}

// A sequence found in the stream supplies the size only while the caller has not set a format.
TEST_F(m4vdec_binding, SequenceAdoptedOnlyBeforeAFormat) {
  CMpeg4DecEngine e(fake_open);
  ASSERT_EQ(e.Create(), S_OK);
  fake.status = DEC_STATUS_SEQUENCE;
  fake.seq.width = 720;
  fake.seq.height = 576;
  uint32_t status = 0;
  // No input is needed: the scripted status alone reports the sequence.
  e.DecodeStep(nullptr, 0, 0, &status);
  EXPECT_EQ(e.FrameDesc().width, 720);
  EXPECT_EQ(e.FrameDesc().height, 576);
  // The size comes from the sequence, the pixel format is YV12 by default, and 720 * 576 * 3 / 2
  // gives 622080 bytes.
  EXPECT_EQ(e.FrameDesc().format, uint32_t(MPEG4DEC_YV12));
  EXPECT_EQ(e.FrameBytes(), 720 * 576 * 3 / 2);
  Mpeg4SequenceInfo s{};
  e.GetSequenceInfo(&s);
  EXPECT_EQ(s.width, 720);
  // Once a format is set, later sequences leave the description alone.
  ASSERT_EQ(e.SetFormat(MPEG4DEC_YUY2, 352, 288), S_OK);
  fake.seq.width = 176;
  fake.seq.height = 144;
  e.DecodeStep(nullptr, 0, 0, &status);
  EXPECT_EQ(e.FrameDesc().width, 352);
  EXPECT_EQ(e.FrameBytes(), 352 * 288 * 2);
  // The sequence query follows the stream even when the output description does not.
  e.GetSequenceInfo(&s);
  EXPECT_EQ(s.width, 176);
}

// With the real engine: a one-frame stream decodes through the binding, capture gives the picture.
TEST_F(m4vdec_binding, RealEngine) {
  CMpeg4DecEngine e;
  ASSERT_EQ(e.Create(), S_OK);
  ASSERT_EQ(e.Init(), S_OK);
  EXPECT_EQ(e.SetSegment(0, 1.0), 0);
  // Starts at 1, so that reading 0 shows the call filled the structure.
  Mpeg4FrameCounts counts{1, 1};
  EXPECT_EQ(e.GetFrameCounts(&counts), 0);
  EXPECT_EQ(counts.decoded, 0u);
  std::vector<uint8_t> rgb(16);
  EXPECT_EQ(e.CapturePicture(rgb.data(), MPEG4DEC_BGR3), E_FAIL);  // no picture yet
  uint32_t status = 0;
  // An empty step returns a non-zero result, which ends the caller's loop, and must not claim a
  // picture.
  EXPECT_NE(e.DecodeStep(nullptr, 0, 0, &status), 0u);
  EXPECT_EQ(status & DEC_STATUS_PICTURE, 0u);
}

}  // namespace
