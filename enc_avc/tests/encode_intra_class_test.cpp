// The intra classes (10-bit; Class 50 4:2:0 with CABAC, Class 100 4:2:2 with CAVLC): what the
// settings check accepts and refuses, access units of exactly the class's size, the 16-bit
// reconstruction against libavcodec and the quantiser of the fixed-size mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "avc_control/settings_map.h"
#include "avc_engine/encoder.h"
#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

constexpr int kW = 960, kH = 720;  // a 720-line format at 59.94 Hz

struct intra_class {
  int type;
  bool c422;
  int64_t target;  // the class's picture size and its header allowance, in bytes
  const char* name;
  // Bytes of an access unit: the first also carries the 256-byte parameter-set areas.
  int64_t unit_bytes(size_t n) const { return target + (n == 0 ? 512 : 0); }
};
const intra_class kClasses[] = {{18, false, 111104 + 5120, "Class 50"},
                                {19, true, 230912 + 5120, "Class 100"}};

h264_settings class_settings(int type) {
  h264_settings s{};
  h264OutVideoDefaultsExt(&s, type, 0, kW, kH, 60000.0 / 1001);
  s.def_horizontal_size = kW;
  s.def_vertical_size = kH;
  // The stream's clock: 59.94 frames a second.
  s.num_units_in_tick = 1001;
  s.time_scale = 120000;
  return s;
}

// The class's 1080-line interlaced format at 25 (intra_format_index 1) or 29.97 frames a second
// (index 0).
void interlaced_1080(h264_settings* s, int type, bool pal = true) {
  *s = h264_settings{};
  h264OutVideoDefaultsExt(s, type, pal, 1920, 1080, pal ? 50.0 : 60000.0 / 1001);
  s->def_horizontal_size = 1920;
  s->def_vertical_size = 1080;
}

// A 10-bit planar picture: gradients and edges that move by frame, with white noise of the
// given amplitude on every plane.
struct picture10 {
  bool c422 = false;
  int w = kW, h = kH;
  std::vector<uint16_t> plane[3];
  int width(int c) const { return c ? w / 2 : w; }
  int height(int c) const { return c && !c422 ? h / 2 : h; }
};

// With `woven`, odd rows show the scene half a frame later (a frame woven from two fields).
picture10 make_picture(bool c422, int n, int noise, int w = kW, int h = kH, bool woven = false) {
  picture10 p;
  p.c422 = c422;
  p.w = w;
  p.h = h;
  uint32_t seed = 0x9E3779B9u * uint32_t(n + 1);
  auto rnd = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 16) % (2 * noise + 1) - noise;
  };
  for (int c = 0; c < 3; ++c) {
    const int pw = p.width(c), ph = p.height(c);
    p.plane[c].resize(size_t(pw) * ph);
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        const int t = woven ? 2 * n + (y & 1) : n;
        int v = c == 0 ? 96 + (3 * x + 2 * y + 9 * t) % 700 + ((x / 24 + y / 24 + t) % 2) * 120
                       : 512 + ((c == 1 ? 5 * x - 3 * y : 2 * x + 7 * y) + 13 * t) % 240 - 120;
        if (noise) v += rnd();
        p.plane[c][size_t(y) * pw + x] = uint16_t(std::clamp(v, 64, 940));
      }
  }
  return p;
}

int v210_pitch(int w = kW) { return (w + 47) / 48 * 128; }

// The picture as v210 rows (the engine's 10-bit input); 4:2:0 chroma rows are given to both
// picture rows, which the engine's 4:2:0 conversion averages back to the same values.
std::vector<uint8_t> to_v210(const picture10& p) {
  const int pitch = v210_pitch(p.w);
  std::vector<uint8_t> out(size_t(pitch) * p.h, 0);
  for (int r = 0; r < p.h; ++r) {
    const int cr = p.c422 ? r : r / 2;
    uint8_t* row = out.data() + size_t(r) * pitch;
    for (int x = 0; x < p.w; x += 6) {
      auto Y = [&](int i) { return uint32_t(p.plane[0][size_t(r) * p.w + x + i]); };
      auto C = [&](int c, int k) { return uint32_t(p.plane[c][size_t(cr) * (p.w / 2) + x / 2 + k]); };
      const uint32_t words[4] = {C(1, 0) | Y(0) << 10 | C(2, 0) << 20, Y(1) | C(1, 1) << 10 | Y(2) << 20,
                                 C(2, 1) | Y(3) << 10 | C(1, 2) << 20, Y(4) | C(2, 2) << 10 | Y(5) << 20};
      std::memcpy(row + (x / 6) * 16, words, 16);
    }
  }
  return out;
}

std::vector<uint8_t> v210_gentle_420(int, int, int n) { return to_v210(make_picture(false, n, 0)); }
std::vector<uint8_t> v210_gentle_422(int, int, int n) { return to_v210(make_picture(true, n, 0)); }

// The decoded pictures (10-bit planar) of a stream, in output order.
std::vector<picture10> decode10(const std::vector<uint8_t>& stream, bool c422, std::string* err, int w = kW,
                                int h = kH) {
  std::vector<picture10> out;
  decode_each(
      stream, 0, 0,
      [&](const AVFrame* f) {
        const int want = c422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE;
        if (f->format != want || f->width != w || f->height != h) {
          if (err->empty()) *err = "a decoded picture has another format or size";
          return;
        }
        picture10 p;
        p.c422 = c422;
        p.w = w;
        p.h = h;
        for (int c = 0; c < 3; ++c) {
          p.plane[c].resize(size_t(p.width(c)) * p.height(c));
          for (int y = 0; y < p.height(c); ++y)
            std::memcpy(p.plane[c].data() + size_t(y) * p.width(c),
                        f->data[c] + ptrdiff_t(y) * f->linesize[c], size_t(p.width(c)) * 2);
        }
        out.push_back(std::move(p));
      },
      err);
  return out;
}

// Start and NAL unit type of each unit of an access unit (four-byte start codes).
std::vector<std::pair<size_t, int>> units_of(const std::vector<uint8_t>& au) {
  std::vector<std::pair<size_t, int>> out;
  for (size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) out.emplace_back(i, au[i + 4] & 31);
  return out;
}

// Bytes that complete an access unit to its size: trailing zero bytes, and for CABAC the
// escaped cabac_zero_words (00 00 03) before them.
int64_t padding_of(const std::vector<uint8_t>& au, bool cabac) {
  size_t n = au.size();
  for (;;) {
    if (n > 0 && au[n - 1] == 0) {
      --n;
    } else if (cabac && n >= 3 && au[n - 1] == 3 && au[n - 2] == 0 && au[n - 3] == 0) {
      n -= 3;
    } else {
      break;
    }
  }
  return int64_t(au.size() - n);
}

}  // namespace

// The classes are coded (10 bits, Class 100 in 4:2:2; the 1080-line formats interlaced too);
// what the 16-bit path does not code is refused, the field or the format named.
TEST(avc_intra_class, settings_accept_the_classes_and_refuse_what_they_do_not_code) {
  for (const intra_class& k : kClasses)
    for (int format = 0; format < 3; ++format) {
      h264_settings s = class_settings(k.type);
      if (format > 0) interlaced_1080(&s, k.type, format == 1);
      EXPECT_EQ(s.bit_depth_luma, 10) << k.name;
      EXPECT_EQ(s.interlace_mode, format > 0 ? 2 : 0) << k.name << " " << format;
      host_log.clear();
      h264_settings checked = s;
      EXPECT_EQ(h264OutVideoChkSettings(lookup, &checked, 0, 0), 0) << k.name << " " << format << "\n"
                                                                    << host_log.all();
      void* enc = h264OutVideoNew(lookup, &s);
      EXPECT_NE(enc, nullptr) << k.name << " " << format << "\n" << host_log.all();
      h264OutVideoFree(enc);
    }
  struct {
    int type;
    const char* named;
    std::function<void(h264_settings&)> set;
  } cases[] = {
      // Field pictures are not a class format; its interlaced frames are.
      {18, "does not allow field based coding",
       [](h264_settings& s) { interlaced_1080(&s, 18), s.interlace_mode = 1; }},
      {19, "does not allow field based coding",
       [](h264_settings& s) { interlaced_1080(&s, 19, false), s.interlace_mode = 1; }},
      {18, "'use_deblocking_filter'", [](h264_settings& s) { s.use_deblocking_filter = 1; }},
      {19, "'use_deblocking_filter'", [](h264_settings& s) { s.use_deblocking_filter = 1; }},
      {18, "GOP length", [](h264_settings& s) { s.idr_interval = 4; }},
      {19, "'entropy_coding_mode'", [](h264_settings& s) { s.entropy_coding_mode = 1; }},
      {19, "'chroma_format' must be 3", [](h264_settings& s) { s.chroma_format = 2; }},
      {18, "'chroma_format'", [](h264_settings& s) { s.chroma_format = 3; }},
      {18, "'bit_depth_luma' must be 10", [](h264_settings& s) { s.bit_depth_luma = 8; }},
      // Other types: 8 or 10 bits, luma and chroma alike.
      {5, "'bit_depth_chroma' must equal 'bit_depth_luma'",
       [](h264_settings& s) { s.profile_id = 4, s.bit_depth_chroma = 10; }},
      {5, "'bit_depth_luma' must be 8 or 10",
       [](h264_settings& s) { s.profile_id = 4, s.bit_depth_luma = s.bit_depth_chroma = 9; }},
  };
  for (const auto& c : cases) {
    h264_settings s = c.type == 5 ? base_settings(64, 48) : class_settings(c.type);
    c.set(s);
    host_log.clear();
    void* enc = h264OutVideoNew(lookup, &s);
    EXPECT_EQ(enc, nullptr) << c.named;
    h264OutVideoFree(enc);
    EXPECT_TRUE(host_log.mentions(c.named)) << c.named << "\n" << host_log.all();
  }
}

// Through the exported session: every access unit takes exactly the class's size in the class's
// layout (delimiter and sequence parameter set in 256 bytes, the picture parameter set in 256
// and six bytes of filler in the first unit; the SEI section with the UMID message in every
// unit), and the stream decodes to 10-bit pictures of the class's chroma format close to the
// source.
TEST(avc_intra_class, access_units_take_the_class_size_and_decode_at_10_bits) {
  for (const intra_class& k : kClasses) {
    h264_settings s = class_settings(k.type);
    encode_options o;
    o.frames = 3;
    o.preview = false;
    o.source = k.c422 ? v210_gentle_422 : v210_gentle_420;
    o.fourcc = fcc("v210");
    o.pitch = v210_pitch();
    host_log.clear();
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << k.name << ": " << e.failure;
    ASSERT_EQ(e.units.size(), 3u) << k.name;
    for (size_t n = 0; n < e.units.size(); ++n) {
      const std::vector<uint8_t>& au = e.units[n].bytes;
      EXPECT_EQ(int64_t(au.size()), k.unit_bytes(n)) << k.name << " unit " << n;
      const auto u = units_of(au);
      ASSERT_GE(u.size(), 4u) << k.name;
      // The SEI section ends where the slices begin: 5,114 bytes for the 720-line formats.
      const std::vector<std::pair<size_t, int>> head =
          n == 0 ? std::vector<std::pair<size_t, int>>{{0, 9}, {6, 7}, {256, 8}, {512, 12}, {518, 6}}
                 : std::vector<std::pair<size_t, int>>{{0, 9}, {6, 6}};
      for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(u[i], head[i]) << k.name << " unit " << n << " " << i;
      size_t first_slice = 0;
      for (const auto& [at, type] : u)
        if (type == 5) {
          first_slice = at;
          break;
        }
      EXPECT_EQ(first_slice, (n == 0 ? 518u : 6u) + 5114u) << k.name << " unit " << n;
      const std::string text(au.begin(), au.end());
      EXPECT_NE(text.find("UMID"), std::string::npos) << k.name << " unit " << n;
    }
    std::string err;
    const std::vector<picture10> dec = decode10(e.stream, k.c422, &err);
    ASSERT_EQ(err, "") << k.name;
    ASSERT_EQ(dec.size(), 3u) << k.name;
    for (int n = 0; n < 3; ++n) {
      const picture10 src = make_picture(k.c422, n, 0);
      for (int c = 0; c < 3; ++c) {
        double sse = 0;
        for (size_t i = 0; i < src.plane[c].size(); ++i) {
          const double d = double(src.plane[c][i]) - double(dec[size_t(n)].plane[c][i]);
          sse += d * d;
        }
        EXPECT_GT(psnr_from_sse(double(src.plane[c].size()), sse, 10), 36.0)
            << k.name << " picture " << n << " plane " << c;
      }
    }
  }
}

// The preview of a 10-bit class picture is the decoded picture rounded to 8 bits.
TEST(avc_intra_class, previews_of_10_bit_pictures_are_rounded_to_8_bits) {
  encode_options o;
  o.frames = 2;
  o.preview = true;
  o.source = v210_gentle_420;
  o.fourcc = fcc("v210");
  o.pitch = v210_pitch();
  host_log.clear();
  const encoded e = encode(class_settings(18), o);
  ASSERT_TRUE(e.ok) << e.failure;
  std::string err;
  const std::vector<picture10> dec = decode10(e.stream, false, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(dec.size(), 2u);
  for (size_t n = 0; n < dec.size(); ++n) {
    std::vector<uint8_t> want;
    for (int c = 0; c < 3; ++c)
      for (uint16_t v : dec[n].plane[c]) want.push_back(uint8_t(std::min((v + 2) >> 2, 255)));
    EXPECT_TRUE(e.recon[n] == want) << "picture " << n;
  }
}

namespace {

// The encoder object alone: the access units, the 16-bit reconstructions of the previews and
// the status after each picture.
struct capture16 : IVideoCallback {
  IAVCEncoder* enc = nullptr;
  int w = kW, h = kH;
  std::vector<std::vector<uint8_t>> units;
  std::vector<picture10> recon;
  std::vector<avc_status> status;
  std::string problem;
  int OnAccessUnit(const avc_au_desc* u) override {
    units.emplace_back(u->data, u->data + u->bytes);
    avc_status st{};
    enc->GetStatus(&st);
    status.push_back(st);
    return 0;
  }
  int OnPreview(const avc_preview_info* p) override {
    if (p->bit_depth != 10 || p->width != w || p->height != h) {
      problem = "the preview is not a 10-bit picture of the coded size";
      return 0;
    }
    picture10 pic;
    pic.c422 = p->chroma_format == 2;
    pic.w = w;
    pic.h = h;
    for (int c = 0; c < 3; ++c) {
      pic.plane[c].resize(size_t(pic.width(c)) * pic.height(c));
      const auto* base = reinterpret_cast<const uint16_t*>(p->planes[c]);
      for (int y = 0; y < pic.height(c); ++y)
        std::memcpy(pic.plane[c].data() + size_t(y) * pic.width(c), base + ptrdiff_t(y) * p->strides[c],
                    size_t(pic.width(c)) * 2);
    }
    recon.push_back(std::move(pic));
    return 0;
  }
};

struct class_run {
  capture16 cap;
  std::vector<picture10> sources;
};

// Codes `frames` pictures of noise amplitude `noise` from the public settings `pub` at w x h
// (woven from two fields with `woven`), with `threads` (0: the engine's choice).
void run_engine(const h264_settings& pub, bool c422, int w, int h, int frames, int noise, bool woven,
                int threads, class_run* run) {
  IAVCEncoder* enc = h264_create_engine();
  ASSERT_NE(enc, nullptr);
  // The engine settings as the session maps them.
  avc_engine_settings s{};
  avc_frame_geometry g{};
  h264_map_settings(&pub, &s);
  g.Width = w;
  g.Height = h;
  s.CalcQuality = 1;
  s.detach_thread = 0;
  s.NumThreads = threads;
  ASSERT_EQ(enc->SetSettings(&s, &g), 0);
  run->cap.enc = enc;
  run->cap.w = w;
  run->cap.h = h;
  ASSERT_EQ(enc->Init(&run->cap, 0), 0);
  for (int n = 0; n < frames; ++n) {
    run->sources.push_back(make_picture(c422, n, noise, w, h, woven));
    const std::vector<uint8_t> v210 = to_v210(run->sources.back());
    avc_input_picture in{};
    in.data = v210.data();
    in.width = w;
    in.height = h;
    in.stride = v210_pitch(w);
    in.colour_code = 12;  // v210
    in.chroma_target = c422 ? 2 : 1;
    in.option_a = &run->cap;  // any non-null request: the preview goes to the callback
    ASSERT_EQ(enc->PutPicture(&in), 0) << "picture " << n;
  }
  enc->Drain();
  enc->Close();
  h264_destroy_engine(enc);
}

// The class's settings with the first I quantiser `qp`, on the 720-line format.
void run_class(const intra_class& k, int frames, int noise, int qp, class_run* run) {
  h264_settings pub = class_settings(k.type);
  pub.quant_pI = qp;
  run_engine(pub, k.c422, kW, kH, frames, noise, false, 0, run);
}

}  // namespace

// The encoder object starts interlaced 10-bit streams with P pictures, as field pictures and as
// macroblock-adaptive frames.
TEST(avc_intra_class, the_encoder_object_starts_interlaced_deep_streams) {
  struct {
    int interlace, depth;
  } rows[] = {{1, 10}, {2, 10}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.interlace << " " << row.depth);
    h264_settings pub = base_settings(64, 48);
    pub.profile_id = 4;
    pub.idr_interval = 12;
    avc_engine_settings s{};
    avc_frame_geometry g{};
    h264_map_settings(&pub, &s);
    s.BitDepthLuma = s.BitDepthChroma = row.depth;
    s.InterlaceMode = row.interlace;
    g.Width = 64;
    g.Height = 48;
    IAVCEncoder* enc = h264_create_engine();
    ASSERT_NE(enc, nullptr);
    capture16 cap;
    cap.enc = enc;
    EXPECT_EQ(enc->SetSettings(&s, &g), 0);
    avc_engine_settings set{};
    enc->GetSettings(&set, &g);
    EXPECT_EQ(set.BitDepthLuma, row.depth);
    EXPECT_EQ(set.InterlaceMode, row.interlace);
    EXPECT_EQ(enc->Init(&cap, 0), 0);
    enc->Close();
    h264_destroy_engine(enc);
  }
}

// The reconstruction is what libavcodec decodes, sample for sample at 16 bits, and the PSNR of
// the status is measured on it with the 10-bit peak; a picture padded by more than 30 % of the
// class's size lowers the next picture's quantiser by 1, a smaller padding keeps it, and a
// picture too large for the class is coded again at a higher quantiser.
TEST(avc_intra_class, reconstruction_decodes_exactly_and_the_quantiser_follows_the_padding) {
  struct {
    int noise, qp;
    const char* what;
  } clips[] = {{0, 30, "gentle"}, {40, 8, "noisy"}};
  for (const intra_class& k : kClasses)
    for (const auto& clip : clips) {
      const std::string name = std::string(k.name) + " " + clip.what;
      class_run run;
      run_class(k, 3, clip.noise, clip.qp, &run);
      if (HasFatalFailure()) return;
      const capture16& cap = run.cap;
      ASSERT_EQ(cap.problem, "") << name;
      ASSERT_EQ(cap.units.size(), 3u) << name;
      ASSERT_EQ(cap.recon.size(), 3u) << name;
      std::vector<uint8_t> stream;
      for (size_t n = 0; n < cap.units.size(); ++n) {
        EXPECT_EQ(int64_t(cap.units[n].size()), k.unit_bytes(n)) << name << " unit " << n;
        stream.insert(stream.end(), cap.units[n].begin(), cap.units[n].end());
      }
      std::string err;
      const std::vector<picture10> dec = decode10(stream, k.c422, &err);
      ASSERT_EQ(err, "") << name;
      ASSERT_EQ(dec.size(), 3u) << name;
      for (int n = 0; n < 3; ++n)
        for (int c = 0; c < 3; ++c) {
          EXPECT_TRUE(dec[size_t(n)].plane[c] == cap.recon[size_t(n)].plane[c])
              << name << " picture " << n << " plane " << c;
          double sse = 0;
          const auto& a = run.sources[size_t(n)].plane[c];
          for (size_t i = 0; i < a.size(); ++i) {
            const double d = double(a[i]) - double(dec[size_t(n)].plane[c][i]);
            sse += d * d;
          }
          EXPECT_DOUBLE_EQ(cap.status[size_t(n)].psnr_last[c], psnr_from_sse(double(a.size()), sse, 10))
              << name << " picture " << n << " plane " << c;
        }
      // Every picture of a class is coded at one quantiser.
      int falls = 0, kept = 0, raised = 0;
      for (int n = 0; n < 3; ++n)
        EXPECT_EQ(cap.status[size_t(n)].qp_min_last, cap.status[size_t(n)].qp_max_last) << name << " " << n;
      if (cap.status[0].qp_min_last > clip.qp) ++raised;
      for (int n = 1; n < 3; ++n) {
        const int before = cap.status[size_t(n - 1)].qp_min_last, now = cap.status[size_t(n)].qp_min_last;
        const bool padded =
            double(padding_of(cap.units[size_t(n - 1)], k.type == 18)) > 0.3 * double(k.target);
        const int start = std::max(before - (padded ? 1 : 0), 0);
        EXPECT_GE(now, start) << name << " " << n;
        if (now == start) ++(padded ? falls : kept);
        if (now > start) ++raised;
      }
      if (clip.noise == 0) {
        EXPECT_EQ(falls, 2) << name;  // small pictures: each padded by far more than 30 %
      } else {
        EXPECT_GE(raised, 1) << name;  // the first quantiser is far too small for the class
        EXPECT_GE(kept, 1) << name;    // pictures that nearly fill the class keep their quantiser
      }
    }
}

namespace {

// The text ffmpeg or ffprobe prints for a stream.
std::string tool_output(const std::vector<uint8_t>& stream, const std::string& command_before_file,
                        const std::string& after = "") {
  const std::string file = write_temp(stream, "intra_class_1080i.264");
  std::string text;
  suite_test::run_command(command_before_file + file + after + " 2>&1", &text);
  return text;
}

}  // namespace

// The 1080-line interlaced formats: each access unit is a macroblock-adaptive frame of field
// pairs in exactly the class's size and layout; libavcodec decodes it at 10 bits to the engine's
// reconstruction and reports an interlaced frame, top field first; 1 and 8 threads give the same
// bytes.
TEST(avc_intra_class, interlaced_1080_line_formats_are_class_sized_field_pair_frames) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  constexpr int W = 1920, H = 1080, frames = 2;
  struct {
    const intra_class* k;
    bool pal;
    int64_t target;  // picture size and the 1080-line header allowance
  } rows[] = {{&kClasses[0], true, 271360 + 9216}, {&kClasses[1], false, 462848 + 9216}};
  for (const auto& row : rows) {
    const intra_class& k = *row.k;
    const std::string name = std::string(k.name) + (row.pal ? " 25i" : " 29.97i");
    h264_settings pub{};
    interlaced_1080(&pub, k.type, row.pal);
    class_run one, eight;
    run_engine(pub, k.c422, W, H, frames, 6, true, 1, &one);
    if (HasFatalFailure()) return;
    run_engine(pub, k.c422, W, H, frames, 6, true, 8, &eight);
    if (HasFatalFailure()) return;
    ASSERT_EQ(one.cap.problem, "") << name;
    ASSERT_EQ(one.cap.units.size(), size_t(frames)) << name;
    ASSERT_EQ(one.cap.recon.size(), size_t(frames)) << name;
    EXPECT_TRUE(one.cap.units == eight.cap.units) << name << ": 1 and 8 threads differ";
    std::vector<uint8_t> stream;
    for (size_t n = 0; n < one.cap.units.size(); ++n) {
      const std::vector<uint8_t>& au = one.cap.units[n];
      EXPECT_EQ(int64_t(au.size()), row.target + (n == 0 ? 512 : 0)) << name << " unit " << n;
      const auto u = units_of(au);
      ASSERT_GE(u.size(), 4u) << name;
      EXPECT_EQ(u[0], (std::pair<size_t, int>{0, 9})) << name << " unit " << n;
      // The 1080-line SEI section: 9,210 bytes before the first slice.
      size_t first_slice = 0;
      for (const auto& [at, type] : u)
        if (type == 5) {
          first_slice = at;
          break;
        }
      EXPECT_EQ(first_slice, (n == 0 ? 518u : 6u) + 9210u) << name << " unit " << n;
      stream.insert(stream.end(), au.begin(), au.end());
    }
    std::string err;
    const std::vector<picture10> dec = decode10(stream, k.c422, &err, W, H);
    ASSERT_EQ(err, "") << name;
    ASSERT_EQ(dec.size(), size_t(frames)) << name;
    for (int n = 0; n < frames; ++n) {
      for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(dec[size_t(n)].plane[c] == one.cap.recon[size_t(n)].plane[c])
            << name << " picture " << n << " plane " << c;
      // Both fields keep their own motion: the woven luma comes back close.
      double sse = 0;
      const auto& a = one.sources[size_t(n)].plane[0];
      for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(dec[size_t(n)].plane[0][i]);
        sse += d * d;
      }
      EXPECT_GT(psnr_from_sse(double(a.size()), sse, 10), 40.0) << name << " picture " << n;
    }
    const std::string trace =
        tool_output(stream, "ffmpeg -hide_banner -f h264 -i ", " -c copy -bsf:v trace_headers -f null -");
    for (const auto& [flag, want] : {std::pair<const char*, long long>{"frame_mbs_only_flag", 0},
                                     std::pair<const char*, long long>{"mb_adaptive_frame_field_flag", 1}}) {
      const std::vector<long long> v = trace_values(trace, flag);
      EXPECT_FALSE(v.empty()) << name << " " << flag;
      for (long long x : v) EXPECT_EQ(x, want) << name << " " << flag;
    }
    const std::vector<long long> field_pic = trace_values(trace, "field_pic_flag");
    EXPECT_EQ(field_pic, std::vector<long long>(size_t(frames) * 10, 0)) << name;  // ten frame slices each
    const std::string probe = tool_output(
        stream,
        "ffprobe -v error -show_frames -show_entries frame=interlaced_frame,top_field_first -of csv=p=0 ");
    std::vector<std::pair<int, int>> flags;
    for (size_t at = 0; at < probe.size();) {
      const size_t eol = probe.find('\n', at);
      const std::string line = probe.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      int a = -1, b = -1;
      if (std::sscanf(line.c_str(), "%d,%d", &a, &b) == 2) flags.emplace_back(a, b);
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
    // Interlaced frames, top field first.
    EXPECT_EQ(flags, (std::vector<std::pair<int, int>>(size_t(frames), {1, 1}))) << name << "\n" << probe;
    // libavcodec's macroblock maps (three characters a macroblock, the third '=' for a field
    // macroblock) show field pairs only.
    const std::string maps =
        tool_output(stream, "ffmpeg -hide_banner -threads 1 -debug mb_type -i ", " -f null -");
    int pictures = 0;
    long long cells = 0, field_cells = 0;
    for (size_t at = 0; at < maps.size();) {
      const size_t eol = maps.find('\n', at);
      const std::string line = maps.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      const size_t body = line.find("] ");
      if (line.find("New frame, type: ") != std::string::npos) {
        ++pictures;
      } else if (pictures > 0 && line.rfind("[h264 @", 0) == 0 && body != std::string::npos &&
                 (line.size() - body - 2) % 3 == 0 && line.size() > body + 2 &&
                 (line[body + 4] == '=' || line[body + 4] == ' ')) {
        for (size_t c = body + 2; c + 2 < line.size(); c += 3) {
          ++cells;
          field_cells += line[c + 2] == '=';
        }
      }
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
    EXPECT_GE(cells, (long long)(W / 16) * (H / 16) * frames) << name;
    EXPECT_EQ(field_cells, cells) << name;
    EXPECT_GE(pictures, frames) << name;
  }
}

// avc_encode with a class and the field rate of its interlaced formats: frames at the class's
// 1080i size (its own index for the rate), interlaced, top field first, at the frame rate.
TEST(avc_intra_class, interlaced_formats_through_avc_encode) {
  if (!suite_test::have_program("ffmpeg") || !suite_test::have_program("ffprobe"))
    GTEST_SKIP() << "no ffmpeg";
  struct {
    const char *type, *rate, *pix, *frame_rate;
    int64_t unit;  // the class's picture size and header allowance
  } rows[] = {{"intra-50", "50", "yuv420p10le", "25/1", 271360 + 9216},
              {"intra-100", "60000/1001", "yuv422p10le", "30000/1001", 462848 + 9216}};
  for (const auto& row : rows) {
    const std::string in = write_temp({}, std::string(row.type) + ".yuv"), out = in + ".264";
    std::string log;
    ASSERT_EQ(
        suite_test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=50 -frames:v 3 "
                                "-vf interlace=scan=tff -f rawvideo -pix_fmt " +
                                    std::string(row.pix) + " " + in + " 2>&1",
                                &log),
        0)
        << log;
    ASSERT_EQ(suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + in +
                                          " -w 1920 -h 1080 -t " + row.type + " -r " + row.rate + " --pix " +
                                          row.pix + " -o " + out + " 2>&1",
                                      &log),
              0)
        << row.type << "\n"
        << log;
    std::string probe;
    suite_test::run_command(
        "ffprobe -v error -show_frames -show_entries frame=pkt_size,interlaced_frame,"
        "top_field_first -of csv=p=0 " +
            out + " 2>&1",
        &probe);
    std::vector<std::string> frames;
    for (size_t at = 0; at < probe.size();) {
      const size_t eol = probe.find('\n', at);
      const std::string line = probe.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      long long size = 0;
      int a = -1, b = -1;
      if (std::sscanf(line.c_str(), "%lld,%d,%d", &size, &a, &b) == 3)
        frames.push_back(std::to_string(size) + " " + std::to_string(a) + std::to_string(b));
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
    const std::vector<std::string> want = {std::to_string(row.unit + 512) + " 11",
                                           std::to_string(row.unit) + " 11",
                                           std::to_string(row.unit) + " 11"};
    EXPECT_EQ(frames, want) << row.type << "\n" << probe;
    std::string rate;
    suite_test::run_command("ffprobe -v error -show_entries stream=r_frame_rate -of csv=p=0 " + out, &rate);
    EXPECT_EQ(rate.substr(0, rate.find('\n')), row.frame_rate) << row.type;
    std::string err;
    suite_test::run_command("ffmpeg -v error -i " + out + " -f null - 2>&1", &err);
    EXPECT_EQ(err, "") << row.type;
  }
}
