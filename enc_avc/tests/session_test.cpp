// The exported session: pictures in, access units out through a BufferStream, the preview
// equal to what libavcodec decodes; every input format gives the same stream; bad input and
// calls out of order are refused; the avc_encode harness end to end.
#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "h264_api.h"
#include "h264_session.h"
#include "avc_colour/colour.h"
#include "frame_planes.h"
#include "suite_test/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Packs four characters with the first in the lowest byte: "I420" gives 0x30323449. The casts to
// uint8_t stop a negative char from spreading its sign over the higher bytes. The string must have
// at least four characters.
uint32_t fcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Shared by all tests in the file and filled only by on_error, so a test that looks at it clears
// it first or compares sizes before and after a call.
std::vector<std::string> errors;
void on_error(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  // A message longer than 511 characters is cut, and the text stays terminated.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  errors.push_back(text);
}
void quiet(const char*, ...) {}
// The engine gets its logging functions by name through this callback. Errors are recorded,
// information and warnings are dropped, and an unknown name yields null.
void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(&on_error);
  if (!std::strcmp(name, "inf_printf") || !std::strcmp(name, "wrn_printf"))
    return reinterpret_cast<void*>(&quiet);
  return nullptr;
}

// A control record, or (id 0) a run of access-unit bytes.
struct stream_record {
  uint32_t id;
  std::vector<uint8_t> payload;
};

// An output stream that keeps everything in memory. The four callbacks are lambdas without
// captures, as plain function pointers require, so they find their object through bs.context. That
// pointer is set to this object, so a copy would still write into the original, and the object has
// to outlive the session that uses it.
struct memory_stream {
  BufferStream bs{};
  // bytes is the whole committed stream; block is only the scratch area between a reserve and its
  // commit.
  std::vector<uint8_t> bytes, block;
  std::vector<access_unit_info> units;
  // Data and control records in the order they arrived, which lets tests check where side records
  // sit around the bytes.
  std::vector<stream_record> records;
  // When set, reserve returns null, which is how a test plays a failing output.
  bool refuse = false;
  memory_stream() {
    bs.context = this;
    bs.block_size = [](BufferStream*) -> uint32_t { return 100; };
    bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* s = static_cast<memory_stream*>(b->context);
      if (s->refuse) return nullptr;
      // The returned pointer holds until the next reserve, which may move the block.
      s->block.resize(n);
      return s->block.data();
    };
    bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      // Takes the first n bytes of the reserved block, so n may not exceed the size last reserved.
      s->bytes.insert(s->bytes.end(), s->block.begin(), s->block.begin() + n);
      // Commits that follow one another join into one id 0 record; a control record between them
      // starts a new one. An access unit written in several blocks therefore still shows up as a
      // single run.
      if (s->records.empty() || s->records.back().id != 0) s->records.push_back({0, {}});
      s->records.back().payload.insert(s->records.back().payload.end(), s->block.begin(),
                                       s->block.begin() + n);
      return n;
    };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      // The size is compared before the cast, so only a payload of exactly the right size is read
      // as an access_unit_info.
      if (id == STREAM_CTRL_UNIT_COMPLETE && size == sizeof(access_unit_info))
        s->units.push_back(*static_cast<access_unit_info*>(data));
      // A control call without data is still recorded, with an empty payload, so the order of ids
      // stays complete.
      const auto* p = static_cast<const uint8_t*>(data);
      s->records.push_back({id, p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
      return 0;
    };
  }
};

h264_settings settings_for(int w, int h) {
  h264_settings s;
  // Cleared first so that a field the defaults leave alone is zero, not stack contents. The
  // assignments below must stay after h264OutVideoDefaults, or it could overwrite them.
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 5, 1);  // a High profile type
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  s.entropy_coding_mode = 0;
  s.interlace_mode = 0;
  s.quant_pI = 28;
  s.enable_intra_8x8 = 1;
  s.enable_intra_4x4 = 1;
  s.enable_intra_big = 1;
  s.slice_arg = 2;
  s.num_threads = 2;
  // Intra pictures only, at constant quantisers: every picture is an IDR picture.
  s.idr_interval = 1;
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.bit_rate_mode = 1;
  s.hrd_maintain = 0;
  s.level_id = 100;
  return s;
}

// A repeatable test picture: the generator is seeded with n, so the same arguments give the same
// bytes. Luma is a slanted ramp whose low four bits are disturbed by noise, and n shifts it, so
// successive pictures differ. Width and height must be even for the planes to add up: 100x60 gives
// 6000 luma and 3000 chroma bytes.
std::vector<uint8_t> i420_picture(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  std::mt19937 rng{unsigned(n)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = uint8_t((x * 4 + y * 3 + n * 9) ^ (rng() & 15));
  // One loop fills both chroma planes, as they lie one behind the other. Values stay within 100 to
  // 155: for 64x48 and n = 3 the first is i = 3072, (39936 + 3) % 56 = 11, so 111.
  for (size_t i = size_t(w) * h; i < f.size(); ++i) f[i] = uint8_t(100 + (i * 13 + size_t(n)) % 56);
  return f;
}

// Decodes an Annex B stream; pictures as I420.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& stream, std::string& err) {
  // err stays as the caller left it unless something goes wrong, so callers pass an empty string
  // and expect it back empty. Problems do not stop the loop; the pictures that did decode are
  // still returned.
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Makes the decoder report damaged syntax as an error instead of tolerating it, so a stream that
  // merely looks right does not pass.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  // One packet may release no picture or several, so this reads until the decoder has nothing more
  // to give. It runs after each packet and once more at the end.
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, fr) == 0) {
      if (fr->decode_error_flags) err = "decode error";
      out.push_back(frame_planes(fr));
      av_frame_unref(fr);
    }
  };
  // Split into access units with the parser, as a demuxer would.
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const uint8_t* data = stream.data();
  int left = int(stream.size());
  bool flushing = false;
  while (true) {
    uint8_t* out_data = nullptr;
    int out_size = 0;
    // The parser sees the end of an access unit only when the next one begins, so it holds the
    // last one back. Calling it with no data makes it hand that one over.
    const int used = av_parser_parse2(parser, ctx, &out_data, &out_size, flushing ? nullptr : data,
                                      flushing ? 0 : left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (!flushing) {
      data += used;
      left -= used;
    }
    if (out_size > 0) {
      // The parser's output belongs to the parser, so it is copied into a packet of its own, which
      // av_new_packet also gives the padding the decoder needs.
      av_new_packet(pkt, out_size);
      std::memcpy(pkt->data, out_data, size_t(out_size));
      if (avcodec_send_packet(ctx, pkt) < 0) err = "refused";
      av_packet_unref(pkt);
      drain();
    }
    // Ends only once a flushing call yields nothing, so the held-back last unit is sent first.
    if (flushing && out_size == 0) break;
    if (left == 0) flushing = true;
  }
  av_parser_close(parser);
  // A null packet puts the decoder into draining mode; without it, pictures still waiting for
  // output order would be lost.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&fr);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace

TEST(avc_intra_session, stream_and_preview_match_the_decoder) {
  // Neither 100 nor 60 is a multiple of 16, so the coded picture is 112x64 and the stream has to
  // carry cropping for the decoded size to match.
  const int w = 100, h = 60, frames = 3;
  h264_settings s = settings_for(w, h);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  // One I420 buffer for all three planes, at offsets 0, 6000 and 7500. The session writes through
  // the pointers in pf, so prev must not be resized while pf is in use.
  std::vector<uint8_t> prev(size_t(w) * h * 3 / 2);
  preview_frame pf{};
  pf.width = w;
  pf.height = h;
  pf.fourcc = fcc("I420");
  pf.plane[0] = prev.data();
  pf.plane[1] = prev.data() + w * h;
  pf.plane[2] = pf.plane[1] + (w / 2) * (h / 2);
  pf.pitch[0] = w;
  pf.pitch[1] = pf.pitch[2] = w / 2;
  void* opts[1] = {&pf};
  std::vector<std::vector<uint8_t>> previews;
  for (int n = 0; n < frames; ++n) {
    const auto pic = i420_picture(w, h, n);
    // Cleared before each call so that the bits checked below can only come from this call.
    pf.flags = 0;
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
    EXPECT_EQ(pf.flags & 0x120u, 0x120u);
    // Copied now, because the next picture overwrites the same buffer.
    previews.push_back(prev);
  }
  EXPECT_EQ(h264OutVideoFlush(enc, 0), 0);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 0);
  h264OutVideoFree(enc);
  // One access_unit_info per picture (plus the end of sequence), byte counts adding up.
  ASSERT_GE(out.units.size(), size_t(frames));
  int64_t total = 0;
  for (const auto& u : out.units) total += u.byte_count;
  // Bytes written without being accounted for, or counted twice, would make these totals differ.
  EXPECT_EQ(total, int64_t(out.bytes.size()));
  EXPECT_EQ(out.units[0].picture_type, 1);
  EXPECT_LT(out.units[0].decode_time, out.units[1].decode_time);
  std::string err;
  // H.264 decoding is exact, so the decoder's pictures have to equal the previews byte for byte,
  // with no tolerance.
  const auto dec = decode(out.bytes, err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(dec.size(), size_t(frames));
  for (int n = 0; n < frames; ++n) EXPECT_TRUE(dec[size_t(n)] == previews[size_t(n)]) << "picture " << n;
}

TEST(avc_intra_session, every_input_format_gives_the_same_stream) {
  const int w = 64, h = 48;
  // Chroma equal on both rows of each pair, so the packed 4:2:2 forms carry the same 4:2:0 picture.
  const auto pic = i420_picture(w, h, 3);
  const uint8_t* Y = pic.data();
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + (w / 2) * (h / 2);
  std::vector<uint8_t> yv12(pic.size()), yuy2(size_t(w) * h * 2), uyvy(yuy2.size());
  std::memcpy(yv12.data(), Y, size_t(w) * h);
  // YV12 is I420 with the chroma planes exchanged, so V goes first.
  std::memcpy(yv12.data() + w * h, V, size_t(w / 2) * (h / 2));
  std::memcpy(yv12.data() + w * h + (w / 2) * (h / 2), U, size_t(w / 2) * (h / 2));
  for (int y = 0; y < h; ++y)
    for (int j = 0; j < w / 2; ++j) {
      // y / 2 uses the same chroma row for two luma rows: rows 0 and 1 both take chroma row 0.
      // Averaging the pair back to 4:2:0 then returns the original values.
      const uint8_t cb = U[(y / 2) * (w / 2) + j], cr = V[(y / 2) * (w / 2) + j];
      const uint8_t y0 = Y[y * w + 2 * j], y1 = Y[y * w + 2 * j + 1];
      // Four bytes carry two pixels. On row 0, j = 1 fills bytes 4 to 7 with pixels 2 and 3 and
      // their shared chroma pair.
      uint8_t* a = &yuy2[size_t(y) * w * 2 + 4 * j];
      uint8_t* b = &uyvy[size_t(y) * w * 2 + 4 * j];
      a[0] = y0, a[1] = cb, a[2] = y1, a[3] = cr;
      b[0] = cb, b[1] = y0, b[2] = cr, b[3] = y1;
    }
  struct {
    const char* fourcc;
    const uint8_t* data;
    int stride;
  } inputs[] = {{"I420", pic.data(), w},
                {"YV12", yv12.data(), w},
                {"YUY2", yuy2.data(), 2 * w},
                {"UYVY", uyvy.data(), 2 * w}};
  std::vector<uint8_t> first;
  for (const auto& in : inputs) {
    // Each format gets a fresh session, so all start from the same state and the streams can be
    // compared as a whole.
    h264_settings s = settings_for(w, h);
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    memory_stream out;
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    ASSERT_EQ(h264OutVideoPutFrame(enc, in.data, in.stride, w, h, fcc(in.fourcc), 0, nullptr), 0)
        << in.fourcc;
    EXPECT_EQ(h264OutVideoDone(enc, 0), 0);
    h264OutVideoFree(enc);
    // The I420 stream comes first and becomes the reference for the other three.
    if (first.empty())
      first = out.bytes;
    else
      EXPECT_TRUE(out.bytes == first) << in.fourcc;
  }
}

TEST(avc_intra_session, bad_input_and_calls_out_of_order_are_refused) {
  const int w = 64, h = 48;
  const auto pic = i420_picture(w, h, 0);
  h264_settings s = settings_for(w, h);
  errors.clear();
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  // Before Init.
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  EXPECT_EQ(h264OutVideoFlush(enc, 0), 1);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 1);
  // A refused Init leaves the session as it was, so the valid call on the next line still
  // succeeds, while a second one after that is refused.
  EXPECT_EQ(h264OutVideoInit(enc, nullptr, 0, nullptr), 1);
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  EXPECT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 1);
  errors.clear();
  // With w = 64 the short strides are just under the limit: 191 where BGR3 needs 192, and 252 in
  // magnitude where BGR4 needs 256. The buffer holds only 4608 bytes, less than the packed and RGB
  // pictures would take, so the refusal has to come before any pixel is read.
  struct {
    const uint8_t* data;
    int stride, w, h;
    const char* fourcc;
  } bad[] = {
      {nullptr, w, w, h, "I420"},          // no picture
      {pic.data(), w - 2, w, h, "I420"},   // short lines
      {pic.data(), w, w - 16, h, "I420"},  // wrong size
      {pic.data(), w, w, h + 2, "I420"},
      {pic.data(), w, w, h, "XYZW"},  // unknown FourCC
      {pic.data(), w, w, h, "H264"},
      {pic.data(), w, w, h, "YUY2"},          // packed picture with planar line length
      {pic.data(), w, w, h, "I422"},          // no converter to 4:2:0
      {pic.data(), 3 * w - 1, w, h, "BGR3"},  // RGB rows shorter than the width
      {pic.data(), -(4 * w - 4), w, h, "BGR4"},
      {pic.data(), 2 * w, w, h, "VUYA"},
  };
  for (const auto& b : bad) {
    // Compared with the count from before the call, so each bad picture must log an error of its
    // own and not profit from an earlier one.
    const size_t before = errors.size();
    EXPECT_EQ(h264OutVideoPutFrame(enc, b.data, b.stride, b.w, b.h, fcc(b.fourcc), 0, nullptr), 1)
        << b.fourcc;
    EXPECT_GT(errors.size(), before) << b.fourcc;
  }
  // None of the refused pictures may have left even a parameter set in the stream.
  EXPECT_TRUE(out.bytes.empty());
  // A bottom-up RGB picture (negative pitch from its last row) is accepted.
  std::vector<uint8_t> bgra(size_t(4 * w) * h, 0x80);
  EXPECT_EQ(
      h264OutVideoPutFrame(enc, bgra.data() + size_t(4 * w) * (h - 1), -4 * w, w, h, fcc("BGR4"), 0, nullptr),
      0);
  // A good picture still goes through after refused ones.
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
  // A failing output stream: error reported, later pictures refused.
  out.refuse = true;
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  // The stream works again here, yet the session stays failed: a unit has been lost, and later
  // pictures are refused instead of being written after the gap.
  out.refuse = false;
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 1);  // the output failed: the session did not finish
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  h264OutVideoFree(enc);
  // Free accepts null, and a null session given to PutFrame is an ordinary refusal with return
  // value 1.
  h264OutVideoFree(nullptr);
  EXPECT_EQ(h264OutVideoPutFrame(nullptr, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 1);
  // Settings the engine cannot code are refused by New.
  h264_settings bad_settings = settings_for(w, h);
  // Only this field differs from settings accepted elsewhere in the test, so it must be the reason
  // New returns null.
  bad_settings.chroma_format = 3;
  EXPECT_EQ(h264OutVideoNew(lookup, &bad_settings), nullptr);
  EXPECT_EQ(h264OutVideoNew(lookup, nullptr), nullptr);
}

TEST(avc_intra_session, free_without_done_stops_cleanly) {
  const int w = 32, h = 32;
  const auto pic = i420_picture(w, h, 1);
  for (int i = 0; i < 3; ++i) {
    h264_settings s = settings_for(w, h);
    // Frees a session that has coded a picture but not been finished, with more threads than the
    // other tests use; a shutdown that hangs or touches freed memory would show up here, and three
    // rounds give it more chances.
    s.num_threads = 4;
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    memory_stream out;
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
    // Must come before the end of the loop body, where the stream that the session points to is
    // destroyed.
    h264OutVideoFree(enc);
  }
}

TEST(avc_intra_session, avc_encode_harness) {
  const std::string dir = suite_test::make_temp_dir("avcenc");
  const std::string tool = std::string(SUITE_TOOL_DIR) + "/avc_encode";
  const int w = 48, h = 32, frames = 3;
  {
    // The enclosing block closes the file, so all its bytes are on disk before the tool opens it.
    std::ofstream f(dir + "/in.yuv", std::ios::binary);
    for (int n = 0; n < frames; ++n) {
      const auto p = i420_picture(w, h, n);
      f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
  }
  std::string text;
  const std::string cmd =
      tool + " -i " + dir + "/in.yuv -w 48 -h 32 -r 25/1 -t 5 -o " + dir + "/out.264 --recon " + dir +
      "/rec.yuv entropy_coding_mode=0 interlace_mode=0 quant_pI=20 calc_quality=1 slice_arg=2";
  ASSERT_EQ(suite_test::run_command(cmd, &text), 0) << text;
  EXPECT_NE(text.find("Summary information:"), std::string::npos) << text;
  // The match is exact, including the two spaces in front of the count.
  EXPECT_NE(text.find("Number of coded frames  3"), std::string::npos) << text;
  std::ifstream s(dir + "/out.264", std::ios::binary), r(dir + "/rec.yuv", std::ios::binary);
  // Without the extra parentheses the line could be parsed as a function declaration.
  std::vector<uint8_t> stream((std::istreambuf_iterator<char>(s)), {}),
      rec((std::istreambuf_iterator<char>(r)), {});
  std::string err;
  const auto dec = decode(stream, err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(dec.size(), size_t(frames));
  std::vector<uint8_t> all;
  // The reconstruction file holds the pictures one after the other, so the decoded ones are joined
  // the same way: 3 * 2304 = 6912 bytes.
  for (const auto& p : dec) all.insert(all.end(), p.begin(), p.end());
  EXPECT_TRUE(all == rec);
  // Failures: an unknown field, a missing input, a size the engine refuses.
  EXPECT_NE(suite_test::run_command(
                tool + " -i " + dir + "/in.yuv -w 48 -h 32 -o " + dir + "/x.264 no_such_field=1", &text),
            0);
  EXPECT_NE(
      suite_test::run_command(tool + " -i " + dir + "/none.yuv -w 48 -h 32 -o " + dir + "/x.264", &text), 0);
  // An odd width cannot be split into 4:2:0 chroma. The other options repeat ones that succeeded
  // above, so the size is what is refused.
  EXPECT_NE(suite_test::run_command(tool + " -i " + dir + "/in.yuv -w 47 -h 32 -o " + dir +
                                        "/x.264 entropy_coding_mode=0 interlace_mode=0",
                                    &text),
            0);
  EXPECT_NE(suite_test::run_command(tool + " -w 48", &text), 0);
}

TEST(avc_intra_session, descriptor_parameter_sets_update_and_info) {
  const int w = 64, h = 48;
  const auto pic = i420_picture(w, h, 2);
  h264_settings s = settings_for(w, h);
  // Parameter sets equal the start of a session's first access unit; a short buffer is refused.
  uint8_t sets[512];
  // Holds the buffer's capacity on entry and the length written on return; the search further down
  // relies on that returned length.
  uint32_t len = sizeof sets;
  ASSERT_EQ(h264OutVideoGetParSets(0, &s, sets, &len), 0);
  uint32_t small = 4;
  EXPECT_EQ(h264OutVideoGetParSets(0, &s, sets, &small), 1);
  EXPECT_EQ(h264OutVideoGetParSets(0, &s, nullptr, &len), 1);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  EXPECT_GE(h264OutVideoGetVBVState(enc), 0);
  h264_frame_descriptor d{};
  d.data = pic.data();
  d.stride = w;
  d.width = w;
  d.height = h;
  d.fourcc = fcc("I420");
  // Static so that the lambda can reach it without a capture, which a plain function pointer could
  // not hold.
  static int released = 0;
  d.release = [](h264_frame_descriptor*) { ++released; };
  EXPECT_EQ(h264OutVideoPutFrameV(enc, &d, 0, nullptr), 0);
  // The picture's owner is told exactly once, and by the time the call returns.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(h264OutVideoPutFrameV(enc, nullptr, 0, nullptr), 1);
  // After an access unit delimiter, when the settings ask for one.
  const auto at = std::search(out.bytes.begin(), out.bytes.end(), sets, sets + len);
  // An access unit delimiter takes a four-byte start code, a header byte and one payload byte, so
  // the parameter sets may begin at offset 6 at the latest.
  EXPECT_TRUE(at != out.bytes.end() && at - out.bytes.begin() <= 6);
  // A new QP and deblocking off apply to the next picture; the stream stays decodable.
  const size_t first = out.bytes.size();
  h264_settings u = s;
  u.quant_pI = 40;
  u.use_deblocking_filter = 0;
  EXPECT_EQ(h264OutVideoUpdateSettings(enc, &u), 0);
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
  // The content is the same, so the second picture gets smaller only if the coarser quantiser, 40
  // instead of 28, took effect.
  EXPECT_LT(out.bytes.size() - first, first);
  // The quantiser of 8-bit H.264 ends at 51. The refused update must leave the session usable,
  // which the next picture shows.
  u.quant_pI = 60;
  EXPECT_EQ(h264OutVideoUpdateSettings(enc, &u), 1);
  EXPECT_EQ(h264OutVideoUpdateSettings(enc, nullptr), 1);
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 0);
  h264OutVideoFree(enc);
  std::string err;
  EXPECT_EQ(decode(out.bytes, err).size(), 3u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(h264OutVideoGetVBVState(nullptr), -1);
  // API information.
  h264_api_info_fn info = h264OutVideoGetAPIExt(1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(h264OutVideoGetAPIExt(2), nullptr);
  // The value pointer is untyped and its use depends on the first argument: 1 writes text into it,
  // 2 a 32-bit number. An unsupported number and a null pointer both return 1.
  char text[64] = {};
  EXPECT_EQ(info(1, text), 0);
  EXPECT_STREQ(text, "Veltrane AVC/H.264 Encoder");
  int32_t v = 0;
  EXPECT_EQ(info(2, &v), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(info(6, text), 1);
  EXPECT_EQ(info(1, nullptr), 1);
}

TEST(avc_intra_session, preview_formats) {
  const int w = 32, h = 32;
  const auto pic = i420_picture(w, h, 4);
  h264_settings s = settings_for(w, h);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  // I420 reference preview, then the packed forms of the same reconstruction.
  std::vector<uint8_t> planar(size_t(w) * h * 3 / 2), packed(size_t(w) * h * 2), packed2(packed.size());
  preview_frame pf{};
  pf.width = w;
  pf.height = h;
  pf.fourcc = fcc("I420");
  pf.plane[0] = planar.data();
  pf.plane[1] = planar.data() + w * h;
  pf.plane[2] = pf.plane[1] + (w / 2) * (h / 2);
  pf.pitch[0] = w;
  pf.pitch[1] = pf.pitch[2] = w / 2;
  void* opts[1] = {&pf};
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
  EXPECT_EQ(pf.flags & 0x120u, 0x120u);
  preview_frame yf{};
  yf.width = w;
  yf.height = h;
  yf.fourcc = fcc("YUY2");
  yf.plane[0] = packed.data();
  yf.pitch[0] = 2 * w;
  // The same options array is used throughout the test; only its entry is pointed at another frame
  // before each call.
  opts[0] = &yf;
  // Every picture is coded alike (same content, IDR each): the reconstructions agree.
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
  EXPECT_EQ(yf.flags & 0x120u, 0x120u);
  // Packed previews are the preview converter's output (studio-range clamps, 4:2:0 to 4:2:2).
  {
    const uint8_t* planes[3] = {planar.data(), planar.data() + w * h,
                                planar.data() + w * h + (w / 2) * (h / 2)};
    // The expected bytes come from converting the I420 preview here. This works because the input
    // and settings do not change between the pictures.
    avc::preview_converters_portable().fn[avc::pv_i420_to_yuy2](packed2.data(), 2 * w, w, planes, w, h);
    EXPECT_TRUE(packed == packed2);
  }
  // A frame without its planes, and a format without a preview converter.
  preview_frame bad{};
  bad.width = w;
  bad.height = h;
  bad.fourcc = fcc("I420");
  // Set beforehand, so the check below proves that the session cleared the bits and did not just
  // leave them alone. A preview that cannot be delivered does not fail the picture: the call still
  // returns 0.
  bad.flags = 0x120;
  opts[0] = &bad;
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
  EXPECT_EQ(bad.flags & 0x120u, 0u);
  // RGB previews are the portable converter's output for the same reconstruction.
  for (const char* f : {"BGR4", "BGRA", "BGR3"}) {
    // The last character decides: "BGR3" has three bytes per pixel, "BGR4" and "BGRA" have four
    // and share one converter.
    const int bpp = f[3] == '3' ? 3 : 4;
    std::vector<uint8_t> bgr(size_t(w) * h * bpp), want(bgr.size());
    preview_frame rgb{};
    rgb.width = w;
    rgb.height = h;
    rgb.fourcc = fcc(f);
    rgb.plane[0] = bgr.data();
    rgb.pitch[0] = bpp * w;
    opts[0] = &rgb;
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
    EXPECT_EQ(rgb.flags & 0x120u, 0x120u) << f;
    const uint8_t* planes[3] = {planar.data(), planar.data() + w * h,
                                planar.data() + w * h + (w / 2) * (h / 2)};
    avc::preview_converters_portable().fn[bpp == 4 ? avc::pv_i420_to_bgra : avc::pv_i420_to_bgr24](
        want.data(), bpp * w, w, planes, w, h);
    EXPECT_TRUE(bgr == want) << f;
  }
  // A packed format without a preview converter.
  std::vector<uint8_t> v210(size_t(w) * h * 4);
  preview_frame none{};
  none.width = w;
  none.height = h;
  none.fourcc = fcc("v210");
  none.plane[0] = v210.data();
  none.pitch[0] = 4 * w;
  none.flags = 0x120;
  opts[0] = &none;
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), H264_FRAME_OPT_PREVIEW, opts), 0);
  EXPECT_EQ(none.flags & 0x120u, 0u);
  EXPECT_EQ(h264OutVideoDone(enc, 0), 0);
  h264OutVideoFree(enc);
}

namespace {

// The records of each access unit, split after every STREAM_CTRL_UNIT_COMPLETE.
std::vector<std::vector<stream_record>> per_unit(const memory_stream& out) {
  // Starts with one open group, so the first record has a place to go.
  std::vector<std::vector<stream_record>> units(1);
  for (const auto& r : out.records) {
    units.back().push_back(r);
    // The completing record belongs to the unit it ends; the next record opens the following
    // group.
    if (r.id == STREAM_CTRL_UNIT_COMPLETE) units.emplace_back();
  }
  // Drops the group opened after the last completing record. It is empty when the stream ended on
  // one; records after it would be left out.
  units.pop_back();
  return units;
}

std::vector<uint32_t> ids_of(const std::vector<stream_record>& unit) {
  std::vector<uint32_t> ids;
  for (const auto& r : unit) ids.push_back(r.id);
  return ids;
}

// SEI NAL units (start code, type 6) of an Annex B byte run, without emulation prevention.
std::vector<std::vector<uint8_t>> sei_units(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    // The type is the low five bits of the byte after the start code 00 00 01; the upper bits hold
    // the reference importance and are ignored.
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) || (b[i + 3] & 31) != 6) continue;
    std::vector<uint8_t> rbsp;
    size_t j = i + 4;
    // Two zeros followed by 0 or 1 cannot occur inside a NAL unit, so they mark its end. A 3 after
    // two zeros was inserted by the writer and is dropped: 00 00 03 01 reads back as 00 00 01.
    for (; j + 2 < b.size() && !(b[j] == 0 && b[j + 1] == 0 && b[j + 2] <= 1); ++j)
      if (!(j >= 2 && b[j] == 3 && b[j - 1] == 0 && b[j - 2] == 0)) rbsp.push_back(b[j]);
    out.push_back(rbsp);
  }
  return out;
}

}  // namespace

// Frame records and picture structures given with each picture come back with its access unit,
// in the record order; without the option no frame record is sent.
TEST(avc_intra_session, frame_record_and_pic_struct_return_with_the_access_unit) {
  const int w = 64, h = 48;
  const uint32_t frame_fields[] = {0, 7, 9, 5};  // 9 is no pic_struct: counts as 0
  for (const bool with_record : {true, false}) {
    h264_settings s = settings_for(w, h);
    // Adds the end of sequence as a fifth unit after the four pictures.
    s.write_seq_end_code = 1;
    s.video_pulldown_flag = 6;  // the picture structure comes with each picture
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    memory_stream out;
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    unit_times_info record{};  // one record reused for every picture, as the filter does
    std::vector<unit_times_info> given;
    for (int n = 0; n < 4; ++n) {
      const auto pic = i420_picture(w, h, n);
      // The last start is off the regular grid, so times invented from the frame rate would not
      // match it.
      record.start = 10000000 + 400000LL * n + (n == 3 ? 1234 : 0);  // 100 ns units
      record.stop = record.start + 400000;
      record.word0 = 0x19;
      record.word1 = 0;
      uint32_t pic_struct = frame_fields[n];
      // Entries stand in a fixed order without gaps: only options whose bits are set take a place.
      // With both bits the record comes first; with 0x80000000 alone the picture structure moves
      // to index 0.
      void* opts[2] = {&record, &pic_struct};
      void* only_struct[1] = {&pic_struct};
      const uint32_t flags = with_record ? 0x90000000u : 0x80000000u;
      ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), flags,
                                     with_record ? opts : only_struct),
                0);
      given.push_back(record);
      // Overwritten after the call, so the comparison with the saved copy fails if the session
      // kept only a pointer.
      record.start = -1;  // the engine keeps its own copy
    }
    ASSERT_EQ(h264OutVideoDone(enc, 0), 0);
    h264OutVideoFree(enc);

    const auto units = per_unit(out);
    ASSERT_EQ(units.size(), 5u);  // four pictures and the end of sequence
    for (int n = 0; n < 4; ++n) {
      const auto ids = ids_of(units[n]);
      // The full order of records expected for a picture. The indices used below (2, 4, 5 and 6)
      // follow from this list and have to change with it.
      std::vector<uint32_t> want = {STREAM_CTRL_SEQUENCE_START, STREAM_CTRL_GROUP_START,
                                    STREAM_CTRL_PICTURE_START,  0,
                                    STREAM_CTRL_PICTURE_STATS,  STREAM_CTRL_BUFFER_STATE};
      if (with_record) want.push_back(STREAM_CTRL_UNIT_TIMES);
      want.push_back(STREAM_CTRL_UNIT_COMPLETE);
      EXPECT_EQ(ids, want) << n;
      // Repeat flag of the picture record: pic_struct 5 to 8.
      int32_t picture[6];
      ASSERT_EQ(units[n][2].payload.size(), sizeof picture);
      std::memcpy(picture, units[n][2].payload.data(), sizeof picture);
      EXPECT_EQ(picture[0], 1) << n;  // I picture
      // Of the four values given, 7 and 5 set the flag, while 0 and 9 do not.
      EXPECT_EQ(picture[2], frame_fields[n] >= 5 && frame_fields[n] <= 8 ? 1 : 0) << n;
      EXPECT_EQ(units[n][4].payload.size(), 128u);
      EXPECT_EQ(units[n][5].payload.size(), 48u);
      access_unit_info info;
      ASSERT_EQ(units[n].back().payload.size(), sizeof info);
      std::memcpy(&info, units[n].back().payload.data(), sizeof info);
      // The first picture has structure 0 and lasts two fields, so this difference is one frame
      // period and half of it is one field.
      const int64_t period = out.units[1].presentation_time - out.units[0].presentation_time;
      if (with_record) {
        ASSERT_EQ(units[n][6].payload.size(), sizeof(unit_times_info));
        EXPECT_EQ(std::memcmp(units[n][6].payload.data(), &given[size_t(n)], sizeof(unit_times_info)), 0)
            << n;
        // From 100 ns units to 27 MHz ticks is a factor of 2.7, rounded down: the last start,
        // 11201234, becomes 30243331.
        EXPECT_EQ(info.presentation_time, given[size_t(n)].start * 27 / 10) << n;
        // Without reordering, a picture is shown in the order it is decoded, so both times are
        // equal.
        EXPECT_EQ(info.presentation_time - info.decode_time, 0) << n;
      } else {
        // Each picture lasts the fields of its structure (H.264 Table E-6): 2, 4, 2, 3.
        static const int fields_before[4] = {0, 2, 6, 8};
        // A period of zero would make all the expected times zero and the checks below
        // meaningless.
        EXPECT_GT(period, 0);
        EXPECT_EQ(info.presentation_time, fields_before[n] * period / 2) << n;
        EXPECT_EQ(info.decode_time, fields_before[n] * period / 2) << n;
      }
    }
    // The end of sequence carries no side records; its times are those of the last picture.
    EXPECT_EQ(ids_of(units[4]), (std::vector<uint32_t>{0, STREAM_CTRL_UNIT_COMPLETE}));
    if (with_record) {
      access_unit_info eos;
      std::memcpy(&eos, units[4].back().payload.data(), sizeof eos);
      EXPECT_EQ(eos.presentation_time, given[3].start * 27 / 10);
    }
    std::string err;
    EXPECT_EQ(decode(out.bytes, err).size(), 4u);
    EXPECT_EQ(err, "");
  }
}

// A frame record whose unit word is 1 is already in 27 MHz ticks.
TEST(avc_intra_session, frame_record_in_ticks) {
  const int w = 32, h = 32;
  h264_settings s = settings_for(w, h);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  // The last member is the unit word. With 1 the start is taken as it is; with 0 the same number
  // would be scaled to 72900000.
  unit_times_info record{27000000, 28000000, 0x18, 1};
  void* opts[1] = {&record};
  const auto pic = i420_picture(w, h, 0);
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0x10000000u, opts), 0);
  // The access unit is already complete when PutFrame returns, so its times can be checked before
  // Done.
  ASSERT_EQ(out.units.size(), 1u);
  EXPECT_EQ(out.units[0].presentation_time, 27000000);
  EXPECT_EQ(out.units[0].decode_time, 27000000);
  h264OutVideoDone(enc, 1);
  h264OutVideoFree(enc);
}

// Options whose entries are missing are refused without output; the session goes on.
TEST(avc_intra_session, option_flags_without_an_array_are_refused) {
  const int w = 32, h = 32;
  h264_settings s = settings_for(w, h);
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  const auto pic = i420_picture(w, h, 0);
  for (const uint32_t flags : {0x10000000u, 0x80000000u, 0x20000u, 0x2000u, 0x90020000u}) {
    // Cleared in each round, so an error logged for the previous flags cannot satisfy the check.
    errors.clear();
    EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), flags, nullptr), 1)
        << std::hex << flags;
    EXPECT_FALSE(errors.empty()) << std::hex << flags;
  }
  // Checks the control records as well as the bytes: a refused picture must not even announce
  // itself.
  EXPECT_TRUE(out.records.empty());
  // Null entries are no values, not a crash.
  void* nulls[3] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0x90020000u, nulls), 0);
  EXPECT_EQ(out.units.size(), 1u);
  h264OutVideoDone(enc, 1);
  h264OutVideoFree(enc);
}

// A user-data block goes into an SEI message of its picture for stream types 1 and 2 only.
TEST(avc_intra_session, user_data_block_as_sei) {
  const int w = 32, h = 32;
  // ATSC caption user data in ITU-T T.35 form, with a run of zeros that needs emulation prevention.
  std::vector<uint8_t> block = {0xB5, 0x00, 0x31, 'G',  'A',  '9',  '4',  0x03, 0xC2,
                                0xFF, 0xFC, 0x00, 0x00, 0x01, 0xFC, 0x80, 0x80, 0xFF};
  for (const int stream_type : {0, 1, 2, 3}) {
    h264_settings s = settings_for(w, h);
    s.stream_type = stream_type;
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    memory_stream out;
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    // The leading 1 marks the kind of block. It comes out as SEI payload type 4 below, while the 2
    // used in the next test comes out as type 5.
    h264_user_data ud{1, intptr_t(block.size()), block.data(), 0, 0};
    unit_times_info record{0, 400000, 0x18, 0};
    uint32_t pic_struct = 0;
    // The block comes first, then the record, then the structure. The second picture passes opts +
    // 1, which leaves the block out just as its flags do.
    void* opts[3] = {&ud, &record, &pic_struct};
    const auto pic = i420_picture(w, h, 1);
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0x90020000u, opts), 0);
    // The next picture has no block.
    ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0x90000000u, opts + 1), 0);
    ASSERT_EQ(h264OutVideoDone(enc, 0), 0);
    h264OutVideoFree(enc);
    const auto units = per_unit(out);
    ASSERT_GE(units.size(), 2u);
    // Returns the first run of stream bytes in a unit, or an empty vector if the unit holds only
    // control records.
    auto bytes_of = [](const std::vector<stream_record>& unit) {
      for (const auto& r : unit)
        if (r.id == 0) return r.payload;
      return std::vector<uint8_t>();
    };
    const auto first = sei_units(bytes_of(units[0])), second = sei_units(bytes_of(units[1]));
    EXPECT_TRUE(second.empty()) << stream_type;
    if (stream_type == 1 || stream_type == 2) {
      ASSERT_EQ(first.size(), 1u) << stream_type;
      // The message is the payload type, its size (18 here, which fits one byte), the block
      // unchanged and the 0x80 stop bit. sei_units has already removed the emulation prevention,
      // so the zeros compare directly.
      std::vector<uint8_t> want = {4, uint8_t(block.size())};
      want.insert(want.end(), block.begin(), block.end());
      want.push_back(0x80);
      EXPECT_EQ(first[0], want) << stream_type;
      // The SEI sits after the parameter sets, in front of the first slice.
      std::vector<int> types;
      // Lists the NAL unit types in stream order, so positions can be compared without looking at
      // lengths.
      const auto au = bytes_of(units[0]);
      for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 31);
      const auto sei_at = std::find(types.begin(), types.end(), 6);
      ASSERT_NE(sei_at, types.end());
      // Checked for type 2 only, since type 1 has no parameter sets in the stream.
      if (stream_type == 2) {
        EXPECT_NE(std::find(types.begin(), sei_at, 8), sei_at);  // PPS before it
      }
      EXPECT_EQ(sei_at + 1 != types.end() ? *(sei_at + 1) : 0, 5);  // IDR slice next
    } else {
      EXPECT_TRUE(first.empty()) << stream_type;
    }
    // Stream types 0 and 1 carry no parameter sets: the host sends them beside the stream.
    if (stream_type < 2) {
      uint8_t sets[256];
      uint32_t len = sizeof sets;
      h264_settings q = settings_for(w, h);
      // The sets are asked for with the same stream type as the session, so that they describe
      // this stream.
      q.stream_type = stream_type;
      ASSERT_EQ(h264OutVideoGetParSets(0, &q, sets, &len), 0);
      // Prepended only after the units have been examined, and only for the decoder below, which
      // cannot start without parameter sets.
      out.bytes.insert(out.bytes.begin(), sets, sets + len);
    }
    std::string err;
    EXPECT_EQ(decode(out.bytes, err).size(), 2u) << stream_type;
    EXPECT_EQ(err, "") << stream_type;
    if (stream_type == 1 && suite_test::have_program("ffmpeg")) {
      const std::string dir = suite_test::make_temp_dir();
      const std::string file = dir + "/ud.264";
      // The temporary file object is destroyed at the end of the statement, which writes and
      // closes the file before ffmpeg reads it.
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(out.bytes.data()), std::streamsize(out.bytes.size()));
      std::string text;
      // A second opinion from another parser, made only where ffmpeg is installed. The
      // trace_headers filter prints the syntax elements, so the message's name must turn up in the
      // output.
      suite_test::run_command(
          "ffmpeg -hide_banner -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
      EXPECT_NE(text.find("User Data Registered ITU-T T.35"), std::string::npos) << text.substr(0, 4000);
    }
  }
}

// A user-data item given with option 0x10000 waits for the next parameter sets: it goes into the
// SEI message in front of the picture parameter set of the next picture that carries them.
TEST(avc_intra_session, user_data_item_with_the_parameter_sets) {
  const int w = 32, h = 32;
  h264_settings s = settings_for(w, h);
  // The three pictures below are therefore IDR, P and IDR, with parameter sets on the first and
  // third.
  s.idr_interval = 2;  // parameter sets with every second picture
  s.bit_rate_mode = 1;
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  memory_stream out;
  ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
  std::vector<uint8_t> payload(24);
  // 24 bytes, 0x30 to 0x47: the first 16 stand for the UUID that this SEI type begins with, the
  // other 8 for text.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x30 + i);  // UUID and text
  h264_user_data item{2, intptr_t(payload.size()), payload.data(), 0, 0};
  const auto pic = i420_picture(w, h, 0);
  // Coded before the item is given, so the parameter sets of this first picture have already gone
  // out and cannot carry it.
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);
  void* opts[1] = {&item};
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0x10000u, opts), 0);  // a P picture
  ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), w, w, h, fcc("I420"), 0, nullptr), 0);  // an IDR picture
  ASSERT_EQ(h264OutVideoDone(enc, 0), 0);
  h264OutVideoFree(enc);
  const auto units = per_unit(out);
  ASSERT_GE(units.size(), 3u);
  auto bytes_of = [](const std::vector<stream_record>& unit) {
    for (const auto& r : unit)
      if (r.id == 0) return r.payload;
    return std::vector<uint8_t>();
  };
  // The item was handed over with this picture, but it has to wait because a P picture brings no
  // parameter sets.
  EXPECT_TRUE(sei_units(bytes_of(units[1])).empty());
  const auto sei = sei_units(bytes_of(units[2]));
  ASSERT_EQ(sei.size(), 1u);
  // Payload type 5 and size 24, then the item's bytes and the stop bit. Finding exactly one
  // message shows that the item is sent once.
  std::vector<uint8_t> want = {5, uint8_t(payload.size())};
  want.insert(want.end(), payload.begin(), payload.end());
  want.push_back(0x80);
  EXPECT_EQ(sei[0], want);
  std::string err;
  EXPECT_EQ(decode(out.bytes, err).size(), 3u);
  EXPECT_EQ(err, "");
}
