// The intra classes (10-bit; Class 50 4:2:0 with CABAC, Class 100 4:2:2 with CAVLC): what the
// settings check accepts and refuses, access units of exactly the class's size, the 16-bit
// reconstruction against libavcodec and the quantiser of the fixed-size mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The class's 1080-line interlaced format at 25 frames a second (intra_format_index 1).
void interlaced_1080(h264_settings* s, int type) {
  *s = h264_settings{};
  h264OutVideoDefaultsExt(s, type, 1, 1920, 1080, 50.0);
  s->def_horizontal_size = 1920;
  s->def_vertical_size = 1080;
}

// A 10-bit planar picture: gradients and edges that move by frame, with white noise of the
// given amplitude on every plane.
struct picture10 {
  bool c422 = false;
  std::vector<uint16_t> plane[3];
  int width(int c) const { return c ? kW / 2 : kW; }
  int height(int c) const { return c && !c422 ? kH / 2 : kH; }
};

picture10 make_picture(bool c422, int n, int noise) {
  picture10 p;
  p.c422 = c422;
  uint32_t seed = 0x9E3779B9u * uint32_t(n + 1);
  auto rnd = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 16) % (2 * noise + 1) - noise;
  };
  for (int c = 0; c < 3; ++c) {
    const int w = p.width(c), h = p.height(c);
    p.plane[c].resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = c == 0 ? 96 + (3 * x + 2 * y + 9 * n) % 700 + ((x / 24 + y / 24 + n) % 2) * 120
                       : 512 + ((c == 1 ? 5 * x - 3 * y : 2 * x + 7 * y) + 13 * n) % 240 - 120;
        if (noise) v += rnd();
        p.plane[c][size_t(y) * w + x] = uint16_t(std::clamp(v, 64, 940));
      }
  }
  return p;
}

int v210_pitch() { return (kW + 47) / 48 * 128; }

// The picture as v210 rows (the engine's 10-bit input); 4:2:0 chroma rows are given to both
// picture rows, which the engine's 4:2:0 conversion averages back to the same values.
std::vector<uint8_t> to_v210(const picture10& p) {
  std::vector<uint8_t> out(size_t(v210_pitch()) * kH, 0);
  for (int r = 0; r < kH; ++r) {
    const int cr = p.c422 ? r : r / 2;
    uint8_t* row = out.data() + size_t(r) * v210_pitch();
    for (int x = 0; x < kW; x += 6) {
      auto Y = [&](int i) { return uint32_t(p.plane[0][size_t(r) * kW + x + i]); };
      auto C = [&](int c, int k) { return uint32_t(p.plane[c][size_t(cr) * (kW / 2) + x / 2 + k]); };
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
std::vector<picture10> decode10(const std::vector<uint8_t>& stream, bool c422, std::string* err) {
  std::vector<picture10> out;
  decode_each(
      stream, 0, 0,
      [&](const AVFrame* f) {
        const int want = c422 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P10LE;
        if (f->format != want || f->width != kW || f->height != kH) {
          if (err->empty()) *err = "a decoded picture has another format or size";
          return;
        }
        picture10 p;
        p.c422 = c422;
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

// The classes are coded (10 bits, Class 100 in 4:2:2); what the 16-bit path does not code is
// refused, the field or the format named.
TEST(avc_intra_class, settings_accept_the_classes_and_refuse_what_they_do_not_code) {
  for (const intra_class& k : kClasses) {
    h264_settings s = class_settings(k.type);
    EXPECT_EQ(s.bit_depth_luma, 10) << k.name;
    host_log.clear();
    void* enc = h264OutVideoNew(lookup, &s);
    EXPECT_NE(enc, nullptr) << k.name << "\n" << host_log.all();
    h264OutVideoFree(enc);
  }
  struct {
    int type;
    const char* named;
    std::function<void(h264_settings&)> set;
  } cases[] = {
      {18, "interlaced 1080-line", [](h264_settings& s) { interlaced_1080(&s, 18); }},
      {19, "interlaced 1080-line", [](h264_settings& s) { interlaced_1080(&s, 19); }},
      {18, "'use_deblocking_filter'", [](h264_settings& s) { s.use_deblocking_filter = 1; }},
      {19, "'use_deblocking_filter'", [](h264_settings& s) { s.use_deblocking_filter = 1; }},
      {18, "GOP length", [](h264_settings& s) { s.idr_interval = 4; }},
      {19, "'entropy_coding_mode'", [](h264_settings& s) { s.entropy_coding_mode = 1; }},
      {19, "'chroma_format' must be 3", [](h264_settings& s) { s.chroma_format = 2; }},
      {18, "'chroma_format'", [](h264_settings& s) { s.chroma_format = 3; }},
      {18, "'bit_depth_luma' must be 10", [](h264_settings& s) { s.bit_depth_luma = 8; }},
      // Other types: 8 or 10 bits, luma and chroma alike; interlaced 4:2:2 and 10 bits intra only.
      {5, "'bit_depth_chroma' must equal 'bit_depth_luma'",
       [](h264_settings& s) { s.profile_id = 4, s.bit_depth_chroma = 10; }},
      {5, "'bit_depth_luma' must be 8 or 10",
       [](h264_settings& s) { s.profile_id = 4, s.bit_depth_luma = s.bit_depth_chroma = 9; }},
      {5, "'interlace_mode' must be 0",
       [](h264_settings& s) {
         s.profile_id = 5, s.chroma_format = 3, s.interlace_mode = 1, s.idr_interval = 12;
       }},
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

// The preview converters take 8-bit pictures: a preview of a 10-bit picture is refused with a
// warning and the frame's fresh-preview bits stay clear.
TEST(avc_intra_class, no_preview_of_10_bit_pictures) {
  encode_options o;
  o.frames = 1;
  o.preview = true;
  o.source = v210_gentle_420;
  o.fourcc = fcc("v210");
  o.pitch = v210_pitch();
  host_log.clear();
  const encoded e = encode(class_settings(18), o);
  EXPECT_EQ(e.failure, "a picture had no preview");
  EXPECT_TRUE(host_log.mentions("No encoder preview available.")) << host_log.all();
}

namespace {

// The encoder object alone: the access units, the 16-bit reconstructions of the previews and
// the status after each picture.
struct capture16 : IVideoCallback {
  IAVCEncoder* enc = nullptr;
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
    if (p->bit_depth != 10 || p->width != kW || p->height != kH) {
      problem = "the preview is not a 10-bit picture of the coded size";
      return 0;
    }
    picture10 pic;
    pic.c422 = p->chroma_format == 2;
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

// Codes `frames` pictures of noise amplitude `noise` with the class's settings and the first I
// quantiser `qp`, quality measured.
void run_class(const intra_class& k, int frames, int noise, int qp, class_run* run) {
  h264_settings pub = class_settings(k.type);
  pub.quant_pI = qp;
  IAVCEncoder* enc = h264_create_engine();
  ASSERT_NE(enc, nullptr);
  // The engine settings as the session maps them.
  avc_engine_settings s{};
  avc_frame_geometry g{};
  h264_map_settings(&pub, &s);
  g.Width = kW;
  g.Height = kH;
  s.CalcQuality = 1;
  s.detach_thread = 0;
  ASSERT_EQ(enc->SetSettings(&s, &g), 0) << k.name;
  run->cap.enc = enc;
  ASSERT_EQ(enc->Init(&run->cap, 0), 0) << k.name;
  for (int n = 0; n < frames; ++n) {
    run->sources.push_back(make_picture(k.c422, n, noise));
    const std::vector<uint8_t> v210 = to_v210(run->sources.back());
    avc_input_picture in{};
    in.data = v210.data();
    in.width = kW;
    in.height = kH;
    in.stride = v210_pitch();
    in.colour_code = 12;  // v210
    in.chroma_target = k.c422 ? 2 : 1;
    in.option_a = &run->cap;  // any non-null request: the preview goes to the callback
    ASSERT_EQ(enc->PutPicture(&in), 0) << k.name << " picture " << n;
  }
  enc->Drain();
  enc->Close();
  h264_destroy_engine(enc);
}

}  // namespace

// The encoder object codes interlaced deeper pictures as intra-only fields: an interlaced 10-bit
// stream with P pictures does not start.
TEST(avc_intra_class, the_encoder_object_refuses_interlaced_deep_streams) {
  h264_settings pub = base_settings(64, 48);
  pub.profile_id = 4;
  pub.idr_interval = 12;
  avc_engine_settings s{};
  avc_frame_geometry g{};
  h264_map_settings(&pub, &s);
  s.BitDepthLuma = s.BitDepthChroma = 10;
  s.InterlaceMode = 1;
  g.Width = 64;
  g.Height = 48;
  IAVCEncoder* enc = h264_create_engine();
  ASSERT_NE(enc, nullptr);
  capture16 cap;
  cap.enc = enc;
  EXPECT_EQ(enc->SetSettings(&s, &g), 0);
  avc_engine_settings set{};
  enc->GetSettings(&set, &g);
  EXPECT_EQ(set.BitDepthLuma, 10);
  EXPECT_EQ(set.InterlaceMode, 1);
  EXPECT_NE(enc->Init(&cap, 0), 0);
  h264_destroy_engine(enc);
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
