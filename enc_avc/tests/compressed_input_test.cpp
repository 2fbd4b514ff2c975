// An H.264 byte stream as the engine's input (PutFrame with FourCC "H264"): passed through, every
// byte arrives as it came but the time codes of the pic_timing messages, one access unit per
// record, and decodes to the input's pictures; re-encoded through the decoder library, the
// stream is the one the engine writes for libavcodec's decode of the input, and its pictures
// are the engine's reconstruction; input that is not H.264, cut short or of another size is
// refused with its reason, never finished as a success.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "encode_support.h"
#include "h264in.h"
#include "suite_test/files.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

constexpr int kW = 64, kH = 48;

// An x264 stream of testsrc2 through ffmpeg, or empty when ffmpeg cannot make one.
std::vector<uint8_t> x264_stream(const std::string& params, int frames, int w = kW, int h = kH,
                                 const std::string& pix_fmt = "yuv420p") {
  const std::string file = suite_test::make_temp_dir("h264in") + "/x264.264";
  const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt " +
                          pix_fmt + " -c:v libx264 -x264-params " + params + " -f h264 -y " + file + " 2>&1";
  if (suite_test::run_command(cmd) != 0) return {};
  return suite_test::read_bytes(file);
}

struct nal {
  std::vector<uint8_t> bytes;  // with its start code and leading zeros
  int type = 0;
  size_t header = 0;  // offset of the header byte in `bytes`
};

// Splits at every start code; the zeros before a start code belong to the unit after it.
std::vector<nal> split_nals(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      size_t z = i;
      while (z > 0 && s[z - 1] == 0 && (starts.empty() || z - 1 > starts.back())) --z;
      starts.push_back(z);
      i += 2;
    }
  std::vector<nal> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    nal n;
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    n.bytes.assign(s.begin() + ptrdiff_t(starts[k]), s.begin() + ptrdiff_t(end));
    size_t h = 0;
    while (n.bytes[h] == 0) ++h;
    n.header = h + 1;
    n.type = n.header < n.bytes.size() ? n.bytes[n.header] & 0x1F : -1;
    out.push_back(std::move(n));
  }
  return out;
}

struct sei_message {
  int type;
  std::vector<uint8_t> payload;
  bool operator==(const sei_message& o) const { return type == o.type && payload == o.payload; }
};

std::vector<sei_message> sei_messages(const nal& n) {
  const std::vector<uint8_t> r = unescape(n.bytes.data() + n.header + 1, n.bytes.size() - n.header - 1);
  std::vector<sei_message> out;
  size_t i = 0;
  while (i + 1 < r.size()) {
    int type = 0, size = 0;
    while (r[i] == 0xFF) type += 255, ++i;
    type += r[i++];
    while (r[i] == 0xFF) size += 255, ++i;
    size += r[i++];
    out.push_back({type, std::vector<uint8_t>(r.begin() + ptrdiff_t(i), r.begin() + ptrdiff_t(i + size))});
    i += size_t(size);
  }
  return out;
}

// What trace_headers reads of a stream, one entry per packet (access unit) in decoding order:
// the values of every syntax element it names, in order.
using traced_packet = std::vector<std::pair<std::string, long long>>;
std::vector<traced_packet> trace_packets(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "trace.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -nostdin -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1",
      &text);
  std::vector<traced_packet> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Packet: ") != std::string::npos) {
      out.emplace_back();
      continue;
    }
    const size_t eq = line.rfind(" = ");
    if (out.empty() || eq == std::string::npos) continue;
    // "[trace_headers @ 0x...] 123   name   bits = value"
    std::istringstream row(line.substr(line.find(']') + 1));
    std::string position, name;
    row >> position >> name;
    out.back().emplace_back(name, std::atoll(line.c_str() + eq + 3));
  }
  return out;
}

// The values of the elements named `names` of a packet, in order.
std::vector<std::pair<std::string, long long>> picked(const traced_packet& p,
                                                      std::initializer_list<const char*> names) {
  std::vector<std::pair<std::string, long long>> out;
  for (const auto& [name, value] : p)
    for (const char* n : names)
      if (name == n) out.emplace_back(name, value);
  return out;
}

struct collected {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> units;
  std::vector<access_unit_info> infos;
};

struct memory_stream {
  BufferStream bs{};
  collected* out;
  std::vector<uint8_t> block, current;
  explicit memory_stream(collected* o) : out(o) {
    bs.context = this;
    bs.block_size = [](BufferStream*) -> uint32_t { return 4096; };
    bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* s = static_cast<memory_stream*>(b->context);
      s->block.resize(n);
      return s->block.data();
    };
    bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      s->current.insert(s->current.end(), s->block.begin(), s->block.begin() + n);
      return n;
    };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      if (id == STREAM_CTRL_UNIT_COMPLETE && size == sizeof(access_unit_info)) {
        access_unit_info info;
        std::memcpy(&info, data, sizeof info);
        s->out->infos.push_back(info);
        s->out->stream.insert(s->out->stream.end(), s->current.begin(), s->current.end());
        s->out->units.push_back(std::move(s->current));
        s->current.clear();
      }
      return 0;
    };
  }
};

struct session_result {
  bool finished = false;  // every call returned 0
  int failed_at = -1;     // the piece PutFrame refused, -2 Flush, -3 Done
  collected out;
  std::string errors;
};

// One session fed with the stream in pieces of `piece` bytes, then flushed and done.
session_result run_session(const h264_settings& settings, const std::vector<uint8_t>& input, bool passthrough,
                           size_t piece) {
  session_result r;
  host_log.clear();
  h264_settings s = settings;
  void* enc = h264OutVideoNew(lookup, &s);
  if (!enc) {
    r.errors = "New refused: " + host_log.all();
    return r;
  }
  memory_stream ms(&r.out);
  if (h264OutVideoInit(enc, &ms.bs, 0, nullptr)) {
    r.errors = "Init refused: " + host_log.all();
    h264OutVideoFree(enc);
    return r;
  }
  const uint32_t opts = passthrough ? H264_FRAME_OPT_PASSTHROUGH : 0;
  int piece_index = 0;
  for (size_t at = 0; at < input.size(); at += piece, ++piece_index) {
    const size_t n = std::min(piece, input.size() - at);
    if (h264OutVideoPutFrame(enc, input.data() + at, int32_t(n), kW, kH, fcc("H264"), opts, nullptr)) {
      r.failed_at = piece_index;
      break;
    }
  }
  if (r.failed_at == -1 && h264OutVideoFlush(enc, 0)) r.failed_at = -2;
  if (h264OutVideoDone(enc, r.failed_at != -1) && r.failed_at == -1) r.failed_at = -3;
  h264OutVideoFree(enc);
  r.finished = r.failed_at == -1;
  for (const auto& e : host_log.errors) r.errors += e + "\n";
  return r;
}

h264_settings long_gop(int b_frames, int rate = 25) {
  h264_settings s = base_settings(kW, kH);
  s.idr_interval = 100;
  s.reordering_delay = b_frames + 1;
  s.use_b_slices = b_frames > 0;
  s.frame_rate = rate;
  s.time_scale = rate;
  s.num_units_in_tick = 1;
  s.calc_quality = 0;
  return s;
}

// A copy of the engine alone in a folder, where no decoder library lies beside it: re-encoding
// is refused with the reason, pass-through still copies (unchecked).
TEST(CompressedInputWithoutDecoder, ReEncodingIsRefusedPassThroughCopies) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::vector<uint8_t> input = x264_stream("bframes=1:keyint=4", 6);
  ASSERT_FALSE(input.empty());
  const std::string copy = suite_test::make_temp_dir("h264in") + "/avc_encoder.so";
  ASSERT_EQ(suite_test::run_command("cp " SUITE_MODULE_DIR "/avc_encoder.so " + copy), 0);
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto fn = [&](const char* name) { return dlsym(lib, name); };
  auto new_fn = reinterpret_cast<decltype(&h264OutVideoNew)>(fn("h264OutVideoNew"));
  auto init_fn = reinterpret_cast<decltype(&h264OutVideoInit)>(fn("h264OutVideoInit"));
  auto put_fn = reinterpret_cast<decltype(&h264OutVideoPutFrame)>(fn("h264OutVideoPutFrame"));
  auto flush_fn = reinterpret_cast<decltype(&h264OutVideoFlush)>(fn("h264OutVideoFlush"));
  auto done_fn = reinterpret_cast<decltype(&h264OutVideoDone)>(fn("h264OutVideoDone"));
  auto free_fn = reinterpret_cast<decltype(&h264OutVideoFree)>(fn("h264OutVideoFree"));
  ASSERT_TRUE(new_fn && init_fn && put_fn && flush_fn && done_fn && free_fn);
  for (const bool pass : {false, true}) {
    SCOPED_TRACE(pass ? "pass-through" : "re-encoding");
    host_log.clear();
    h264_settings s = long_gop(0);
    void* enc = new_fn(lookup, &s);
    ASSERT_NE(enc, nullptr);
    collected out;
    memory_stream ms(&out);
    ASSERT_EQ(init_fn(enc, &ms.bs, 0, nullptr), 0);
    const int put = put_fn(enc, input.data(), int32_t(input.size()), kW, kH, fcc("H264"),
                           pass ? H264_FRAME_OPT_PASSTHROUGH : 0, nullptr);
    // A host that goes on after a refusal still gets no finished session.
    const int flush = flush_fn(enc, 0);
    const int done = done_fn(enc, 0);
    free_fn(enc);
    if (pass) {
      EXPECT_EQ(put + flush + done, 0) << host_log.all();
      EXPECT_TRUE(out.stream == input);
    } else {
      EXPECT_EQ(put, 1);
      EXPECT_EQ(flush, 1);
      EXPECT_EQ(done, 1);
      EXPECT_TRUE(out.stream.empty());
      EXPECT_TRUE(host_log.mentions("the AVC decoder library (avc_decoder or h264_decoder) cannot be loaded"))
          << host_log.all();
    }
  }
  dlclose(lib);
}

TEST(CompressedInput, PassThroughKeepsEveryByteButTheTimeCodes) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // x264 with pic_timing (pic-struct) and B pictures; in slices with delimiters; without SEI
  // timing; and this engine's own stream with buffering and timing messages.
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    size_t piece;
    int rate;
  };
  // The main type's preset: buffering-period and pic_timing messages, B pictures.
  h264_settings own{};
  h264OutVideoDefaults(&own, 2, 1);
  own.def_horizontal_size = kW;
  own.def_vertical_size = kH;
  own.idr_interval = 6;
  own.stream_type = 2;
  own.hrd_maintain = 1;
  h264OutVideoChkSettings(nullptr, &own, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL, 0);
  std::vector<uint8_t> own_stream = encode(own, {.frames = 9, .preview = false}).stream;
  std::vector<Case> cases = {
      {"x264 B pictures, pic_timing", x264_stream("pic-struct=1:bframes=2:keyint=6", 12), 1 << 20, 2},
      {"x264 B pictures, pic_timing, 7-byte pieces", x264_stream("pic-struct=1:bframes=2:keyint=6", 12), 7,
       5},
      {"x264 three slices, delimiters", x264_stream("slices=3:aud=1:pic-struct=1:bframes=1", 8), 1, 25},
      {"x264 no timing", x264_stream("bframes=0:keyint=4", 6), 100, 25},
      {"x264 buffer model, pic_timing with delays",
       x264_stream("nal-hrd=vbr:vbv-maxrate=400:vbv-bufsize=400:pic-struct=1:bframes=2:keyint=6", 12), 1000,
       25},
      {"own stream, buffering and timing", own_stream, 333, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.input.empty()) << "no input stream (ffmpeg without libx264?)";
    const session_result r = run_session(long_gop(0, c.rate), c.input, true, c.piece);
    ASSERT_TRUE(r.finished) << r.errors;
    EXPECT_EQ(r.errors, "");
    // Unit by unit: the same NAL units in the same order; SEI units differ only in the payload
    // of their pic_timing messages.
    const std::vector<nal> in = split_nals(c.input), out = split_nals(r.out.stream);
    ASSERT_EQ(in.size(), out.size());
    int pictures = 0, timings = 0;
    for (size_t k = 0; k < in.size(); ++k) {
      ASSERT_EQ(in[k].type, out[k].type) << k;
      if (in[k].type != 6) {
        EXPECT_TRUE(in[k].bytes == out[k].bytes) << "unit " << k << " of type " << in[k].type;
      } else {
        std::vector<sei_message> want = sei_messages(in[k]), got = sei_messages(out[k]);
        ASSERT_EQ(want.size(), got.size()) << "SEI unit " << k;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(want[i].type, got[i].type);
          if (want[i].type == 1)
            ++timings;
          else
            EXPECT_TRUE(want[i] == got[i]) << "SEI unit " << k << " message " << i;
        }
        // The prefix (leading zeros, start code, header) stays.
        EXPECT_TRUE(std::equal(in[k].bytes.begin(), in[k].bytes.begin() + ptrdiff_t(in[k].header + 1),
                               out[k].bytes.begin()));
      }
      if ((in[k].type == 1 || in[k].type == 5) && (in[k].bytes[in[k].header + 1] & 0x80)) ++pictures;
    }
    if (std::string(c.what).find("no timing") == std::string::npos) EXPECT_GT(timings, 0);
    // The pic_timing messages as a decoder reads them: the buffer model's delays, pic_struct and
    // every clock timestamp field as the input's; the time codes those of the picture they come
    // with (pictures counted in decoding order), whole.
    const std::vector<traced_packet> traced_in = trace_packets(c.input),
                                     traced_out = trace_packets(r.out.stream);
    ASSERT_EQ(traced_in.size(), traced_out.size());
    int clocks = 0;
    for (size_t n = 0; n < traced_in.size(); ++n) {
      const auto kept = {"cpb_removal_delay",
                         "dpb_output_delay",
                         "pic_struct",
                         "ct_type",
                         "nuit_field_based_flag",
                         "counting_type",
                         "discontinuity_flag",
                         "cnt_dropped_flag",
                         "time_offset"};
      EXPECT_EQ(picked(traced_in[n], kept), picked(traced_out[n], kept)) << "picture " << n;
      const long long total = (long long)(n) / c.rate;
      for (const auto& [name, value] :
           picked(traced_out[n],
                  {"full_timestamp_flag", "n_frames", "seconds_value", "minutes_value", "hours_value"})) {
        const long long want = name == "full_timestamp_flag" ? 1
                               : name == "n_frames"          ? (long long)(n) % c.rate
                               : name == "seconds_value"     ? total % 60
                               : name == "minutes_value"     ? total / 60 % 60
                                                             : total / 3600;
        EXPECT_EQ(value, want) << name << " of picture " << n;
        clocks += name == "n_frames";
      }
    }
    // Only this engine's own stream carries clock timestamps; without them every byte stays.
    if (std::string(c.what).find("own stream") != std::string::npos)
      EXPECT_GT(clocks, 0);
    else
      EXPECT_TRUE(r.out.stream == c.input);
    // One record per access unit: each begins with the picture's first headers and holds all of
    // its slices.
    ASSERT_EQ(int(r.out.units.size()), pictures);
    for (const auto& u : r.out.units) {
      int first_slices = 0;
      for (const nal& n : split_nals(u))
        if ((n.type == 1 || n.type == 5) && (n.bytes[n.header + 1] & 0x80)) ++first_slices;
      EXPECT_EQ(first_slices, 1);
    }
    // Each record: its bytes, the type of its picture (counted against ffprobe's types), group
    // starts where the parameter sets are.
    std::string types;
    for (size_t i = 0; i < r.out.infos.size(); ++i) {
      EXPECT_EQ(size_t(r.out.infos[i].byte_count), r.out.units[i].size());
      types += "?IPB"[std::clamp<int>(r.out.infos[i].picture_type, 0, 3)];
      bool sps = false;
      for (const nal& n : split_nals(r.out.units[i])) sps |= n.type == 7;
      EXPECT_EQ(r.out.infos[i].structure, sps ? 3 : 0) << i;
    }
    const std::string file = write_temp(c.input, "in.264");
    std::string probed;
    ASSERT_EQ(suite_test::run_command("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + file,
                                      &probed),
              0);
    probed.erase(std::remove_if(probed.begin(), probed.end(),
                                [](char ch) { return ch != 'I' && ch != 'P' && ch != 'B'; }),
                 probed.end());
    std::string a = types, b = probed;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << types << " vs " << probed;
    EXPECT_EQ(types[0], 'I');
    // The pictures are the input's.
    std::string err_in, err_out;
    const auto want = decode(c.input, &err_in);
    const auto got = decode(r.out.stream, &err_out);
    EXPECT_EQ(err_in, "");
    EXPECT_EQ(err_out, "");
    EXPECT_EQ(want.size(), size_t(pictures));
    EXPECT_TRUE(want == got);
  }
}

// A frame source over pictures decoded beforehand.
std::vector<std::vector<uint8_t>> g_pictures;
std::vector<uint8_t> decoded_frame(int, int, int n) { return g_pictures.at(size_t(n)); }

TEST(CompressedInput, ReEncodingCodesTheDecodedPictures) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  h264_settings own = long_gop(1);
  own.idr_interval = 5;
  const std::vector<uint8_t> own_stream = encode(own, {.frames = 7, .preview = false}).stream;
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    h264_settings settings;
    size_t piece;
  } cases[] = {
      {"x264 B pictures into I and P", x264_stream("pic-struct=1:bframes=2:keyint=6", 10), long_gop(0),
       1 << 20},
      {"x264 slices into B pictures, 5-byte pieces", x264_stream("slices=3:aud=1:bframes=1", 8), long_gop(2),
       5},
      {"own stream into B pictures", own_stream, long_gop(1), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.input.empty()) << "no input stream (ffmpeg without libx264?)";
    std::string err;
    g_pictures = decode(c.input, &err);
    ASSERT_EQ(err, "");
    ASSERT_FALSE(g_pictures.empty());
    // The same settings over libavcodec's pictures, with the reconstruction of each.
    const encoded ref = encode(c.settings, {.frames = int(g_pictures.size()), .source = decoded_frame});
    ASSERT_TRUE(ref.ok) << ref.failure;
    const session_result r = run_session(c.settings, c.input, false, c.piece);
    ASSERT_TRUE(r.finished) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.out.units.size(), ref.units.size());
    EXPECT_TRUE(r.out.stream == ref.stream) << r.out.stream.size() << " vs " << ref.stream.size();
    EXPECT_EQ(decode_and_compare(r.out.stream, ref.recon, kW, kH), "");
  }
}

TEST(CompressedInput, BadInputIsRefusedWithItsReason) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const std::vector<uint8_t> good = x264_stream("bframes=2:keyint=4:pic-struct=1", 8);
  ASSERT_FALSE(good.empty());
  const std::vector<nal> nals = split_nals(good);
  // The offset of the last picture's slice, and where the second picture starts.
  size_t last_slice = 0, second_picture = 0, at = 0;
  int pictures = 0;
  for (const nal& n : nals) {
    if ((n.type == 1 || n.type == 5) && (n.bytes[n.header + 1] & 0x80)) {
      last_slice = at;
      if (++pictures == 2) second_picture = at;
    }
    at += n.bytes.size();
  }
  auto cut = [&](size_t from, size_t to) {
    return std::vector<uint8_t>(good.begin() + ptrdiff_t(from), good.begin() + ptrdiff_t(to));
  };
  std::vector<uint8_t> picture = moving_frame(kW, kH, 0);
  std::vector<uint8_t> forbidden = good;
  forbidden[split_nals(good)[0].header] |= 0x80;
  std::vector<uint8_t> headers_only;
  for (const nal& n : nals)
    if (n.type == 7 || n.type == 8) headers_only.insert(headers_only.end(), n.bytes.begin(), n.bytes.end());
  const std::vector<uint8_t> big = x264_stream("bframes=0", 3, 96, 64);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    bool passthrough;
    const char* reason;
  } cases[] = {
      {"raw picture", picture, false, "does not begin with an H.264 start code"},
      {"raw picture, pass-through", picture, true, "does not begin with an H.264 start code"},
      {"zeros only", std::vector<uint8_t>(100, 0), true, "holds no H.264 start code"},
      {"forbidden bit", forbidden, true, "forbidden bit"},
      {"parameter sets only", headers_only, false, "holds no picture"},
      {"starts at its second picture", cut(second_picture, good.size()), true,
       "before the sequence and picture"},
      {"cut inside the last slice", cut(0, last_slice + (good.size() - last_slice) / 2), false,
       "damaged or cut short"},
      {"cut inside the last slice, pass-through", cut(0, last_slice + (good.size() - last_slice) / 2), true,
       "damaged or cut short"},
      {"cut after the last slice's header byte", cut(0, last_slice + 4), true, "a slice unit holds no data"},
      {"cut after the last slice's first bytes", cut(0, last_slice + 8), true, "damaged or cut short"},
      {"cut inside a start code",
       [&] {
         auto v = good;
         v.push_back(0);
         v.push_back(0);
         v.push_back(1);
         return v;
       }(),
       true, "ends inside a start code"},
      {"pictures of another size", big, false, "the stream's pictures are 96x64, the encoder codes 64x48"},
      {"pictures of another size, pass-through", big, true,
       "the stream's pictures are 96x64, the encoder codes 64x48"},
      {"4:2:2 pictures", x264_stream("bframes=0", 3, kW, kH, "yuv422p"), false,
       "the stream's pictures are not 8-bit 4:2:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.input.empty());
    for (size_t piece : {size_t(1) << 20, size_t(3)}) {
      const session_result r = run_session(long_gop(1), c.input, c.passthrough, piece);
      EXPECT_FALSE(r.finished) << piece;
      EXPECT_NE(r.errors.find("H.264/AVC Error: the H.264 input is refused: "), std::string::npos)
          << r.errors;
      EXPECT_NE(r.errors.find(c.reason), std::string::npos) << r.errors;
    }
  }
  // A piece without bytes, and a session that switches between the two ways.
  h264_settings s = long_gop(0);
  host_log.clear();
  void* enc = h264OutVideoNew(lookup, &s);
  ASSERT_NE(enc, nullptr);
  collected out;
  memory_stream ms(&out);
  ASSERT_EQ(h264OutVideoInit(enc, &ms.bs, 0, nullptr), 0);
  EXPECT_EQ(h264OutVideoPutFrame(enc, good.data(), 0, kW, kH, fcc("H264"), 0, nullptr), 1);
  EXPECT_EQ(h264OutVideoPutFrame(enc, nullptr, 10, kW, kH, fcc("H264"), 0, nullptr), 1);
  EXPECT_TRUE(host_log.mentions("without bytes"));
  EXPECT_EQ(h264OutVideoPutFrame(enc, good.data(), 10, kW, kH, fcc("H264"), 0, nullptr), 0);
  EXPECT_EQ(h264OutVideoPutFrame(enc, good.data() + 10, 10, kW, kH, fcc("H264"), H264_FRAME_OPT_PASSTHROUGH,
                                 nullptr),
            1);
  EXPECT_TRUE(host_log.mentions("switched between pass-through and re-encoding"));
  h264OutVideoDone(enc, 1);
  h264OutVideoFree(enc);
}

// The time codes of a pic_timing payload: delays and the other fields of each clock timestamp
// kept, the time code written whole; nothing without clock timestamps or with a short payload.
TEST(CompressedInput, RetimedPicTimingPayloads) {
  struct bits {
    std::vector<uint8_t> b;
    int used = 8;
    bits& put(int n, uint32_t v) {
      for (int i = n - 1; i >= 0; --i) {
        if (used == 8) b.push_back(0), used = 0;
        b.back() = uint8_t(b.back() | ((v >> i & 1) << (7 - used++)));
      }
      return *this;
    }
    std::vector<uint8_t> aligned() {
      bits c = *this;
      if (c.used != 8) {
        c.put(1, 1);
        while (c.used != 8) c.put(1, 0);
      }
      return c.b;
    }
  };
  avc::h264in_parser::sequence sps;
  sps.valid = true;
  sps.width = kW;
  sps.height = kH;
  sps.delays = true;
  sps.cpb_length = 10;
  sps.dpb_length = 7;
  sps.offset_length = 4;
  sps.pic_struct = true;
  // cpb_removal_delay 517, dpb_output_delay 66, pic_struct 3 (two clock timestamps): the first
  // with seconds only (33, n_frames 9), the second absent; rewritten, a whole time code.
  auto payload = [](bool whole, uint32_t frames, uint32_t seconds, uint32_t minutes, uint32_t hours) {
    bits b;
    b.put(10, 517).put(7, 66).put(4, 3).put(1, 1).put(2, 1).put(1, 1).put(5, 4);
    b.put(1, whole).put(1, 1).put(1, 0).put(8, frames);
    if (whole)
      b.put(6, seconds).put(6, minutes).put(5, hours);
    else
      b.put(1, 1).put(6, seconds).put(1, 0);
    return b.put(4, 5).put(1, 0).aligned();
  };
  const std::vector<uint8_t> in = payload(false, 9, 33, 0, 0);
  // Picture 7331 at 25 a second: 4 minutes 53 seconds and 6 pictures.
  const std::vector<uint8_t> want = payload(true, 6, 53, 4, 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(avc::h264in_retime(sps, in, 7331, 25, 1, &got));
  EXPECT_TRUE(got == want);
  // Hours wrap at a day.
  ASSERT_TRUE(avc::h264in_retime(sps, in, 25LL * 3600 * 25 + 25 * 61, 25, 1, &got));
  const std::vector<uint8_t> day = payload(true, 0, 1, 1, 1);
  EXPECT_TRUE(got == day);
  // Nothing to rewrite: no pic_struct in the sequence, no clock timestamp, a payload cut short.
  avc::h264in_parser::sequence plain = sps;
  plain.pic_struct = false;
  EXPECT_FALSE(avc::h264in_retime(plain, in, 3, 25, 1, &got));
  EXPECT_FALSE(
      avc::h264in_retime(sps, bits{}.put(10, 1).put(7, 2).put(4, 0).put(1, 0).aligned(), 3, 25, 1, &got));
  EXPECT_FALSE(avc::h264in_retime(sps, std::vector<uint8_t>(in.begin(), in.begin() + 4), 3, 25, 1, &got));
}

}  // namespace
