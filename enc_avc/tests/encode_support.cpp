/*
 * Builds synthetic 4:2:0 pictures, runs them through the H.264 encoder's C interface and checks
 * the result with libavcodec and the ffmpeg command line tools. A picture generator feeds encode,
 * whose stream callbacks gather the bytes by access unit while the encoder fills preview buffers
 * with its reconstruction. The decoding helpers then turn the stream back into pictures to compare
 * with that reconstruction, or read macroblock maps and header values from ffmpeg's text output.
 * Two globals are shared: host_log collects the encoder's messages, and g_woven holds the
 * interlaced clip that weave_clip must load before woven_frame is used.
 */
#include "encode_support.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>

#include "frame_planes.h"
#include "suite_test/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace enc_test {

// The first character lands in the lowest byte, so "I420" gives 0x30323449. The string needs at
// least four characters.
uint32_t fcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Messages pile up over all sessions until clear() is called, so a failure text built from all()
// can also hold messages from earlier sessions. Only the print callbacks take log_lock; call
// clear, all and mentions when no session is printing.
messages host_log;

void messages::clear() {
  errors.clear();
  warnings.clear();
  infos.clear();
}
// Groups the messages by severity, errors first, so the order between an error and a warning in
// time is lost.
std::string messages::all() const {
  std::string s;
  for (const auto* v : {&errors, &warnings, &infos})
    for (const auto& m : *v) s += m + "\n";
  return s;
}
bool messages::mentions(const std::string& text) const { return all().find(text) != std::string::npos; }

namespace {
// Sessions on several threads print at once.
std::mutex log_lock;
// Text beyond 2047 characters is cut, as vsnprintf keeps the last byte for the terminator.
std::string format(const char* f, va_list ap) {
  char text[2048];
  std::vsnprintf(text, sizeof text, f, ap);
  return text;
}
// Formats before taking the lock, so threads wait for each other only while the finished text is
// stored. The other two callbacks work the same way.
void on_error(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  const std::string text = format(f, ap);
  std::lock_guard<std::mutex> l(log_lock);
  host_log.errors.push_back(text);
  va_end(ap);
}
void on_warning(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  const std::string text = format(f, ap);
  std::lock_guard<std::mutex> l(log_lock);
  host_log.warnings.push_back(text);
  va_end(ap);
}
void on_info(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  const std::string text = format(f, ap);
  std::lock_guard<std::mutex> l(log_lock);
  host_log.infos.push_back(text);
  va_end(ap);
}
}  // namespace

// The encoder gets this function in h264OutVideoNew and asks it for host functions by name. Any
// name but these three gives null. The pointers lose their type here, so the caller must call them
// as printf-style variadic functions.
void* lookup(const char* name) {
  if (!std::strcmp(name, "err_printf")) return reinterpret_cast<void*>(&on_error);
  if (!std::strcmp(name, "wrn_printf")) return reinterpret_cast<void*>(&on_warning);
  if (!std::strcmp(name, "inf_printf")) return reinterpret_cast<void*>(&on_info);
  return nullptr;
}

// The generators return planar I420: w * h luma bytes, then U and V of a quarter of that each, so
// w and h must be even. A frame depends only on its arguments, as the random generator is seeded
// from n. Code that asks for the same picture twice, such as code_at_qp30, relies on this.
std::vector<uint8_t> moving_frame(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  std::mt19937 rng(1 + unsigned(n) * 7919u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = (x * 3 + y * 2 + n * 5) & 255;
      // The three overrides are applied in order and the last one wins. This one puts noise from
      // 40 to 199 into every third band, and the bands shift two samples to the left a frame.
      if (((x + n * 2) / 11 + y / 9) % 3 == 0) v = 40 + int(rng() % 160);
      if (x > w / 2 && y < h / 3) v = 200;
      // A disc that stays in place while the background moves, drawn last so that it covers noise
      // and flat area alike. Its values run from 20 to 49.
      if (std::hypot(x - w / 3.0, y - h / 2.0) < h / 5.0) v = 20 + (x ^ y) % 30;
      f[size_t(y) * w + x] = uint8_t(v);
    }
  uint8_t* u = f.data() + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // The remainder keeps the sign of its left side, so it runs from -59 to 59. The sum then
      // stays between 39 and 165 and never wraps in the byte.
      u[y * (w / 2) + x] = uint8_t(128 + ((x * 5 - y * 3 + n) % 60) - 30 + int(rng() % 9));
      v[y * (w / 2) + x] = uint8_t((x * y + n * 3) & 255);
    }
  return f;
}

// Each 16x16 block is white, black, a one-sample checkerboard or stripes two samples wide. Since n
// is part of the sum, a block changes kind with each frame: the top left one is 255 in frame 0, 0
// in frame 1 and the checkerboard in frame 2.
std::vector<uint8_t> extreme_frame(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int mb = (x / 16 + y / 16 + n) % 4;
      f[size_t(y) * w + x] = mb == 0   ? 255
                             : mb == 1 ? 0
                             : mb == 2 ? uint8_t(((x ^ y) & 1) * 255)
                                       : uint8_t((x / 2 % 2) * 255);
    }
  // Chroma alternates three bytes of 0 with three of 255. The runs count from the start of the
  // buffer, so they pass over row ends and from U into V without a restart.
  for (size_t i = size_t(w) * h; i < f.size(); ++i) f[i] = uint8_t(((i / 3) % 2) * 255);
  return f;
}

std::vector<uint8_t> noise_frame(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  // A seed of its own for each n makes the noise unrelated from frame to frame, yet the same on
  // each call for one n.
  std::mt19937 rng(77 + unsigned(n));
  for (auto& v : f) v = uint8_t(rng());
  return f;
}

std::vector<uint8_t> pan_frame(int w, int h, int n) {
  // Smooth waves with some texture, so that block matching has one clear minimum.
  auto field = [](double x, double y) {
    // Multiplication binds tighter than the exclusive or, so the texture is (7x ^ 13y) & 15, from
    // 0 to 15. The whole sum stays between 48 and 223, within the clamp's limits.
    const double v = 128 + 50 * std::sin(x / 6.0) * std::cos(y / 8.0) + 30 * std::sin((x - 2 * y) / 11.0) +
                     ((int(x) * 7 ^ int(y) * 13) & 15);
    return uint8_t(std::clamp(v, 0.0, 255.0));
  };
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  // The sample at (x, y) equals the one at (x + 2, y + 1) in the frame before, so the true motion
  // is two samples across and one down for each frame of distance.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = field(x + 2 * n, y + n);
  uint8_t* u = f.data() + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Chroma samples the same field at every second luma position, so it follows the luma
      // motion: one chroma sample across and half a one down a frame. Halving and adding 64 keeps
      // U between 88 and 175.
      u[y * (w / 2) + x] = uint8_t(field(2 * x + 2 * n + 50, 2 * y + n) / 2 + 64);
      v[y * (w / 2) + x] = uint8_t(255 - field(2 * x + 2 * n, 2 * y + n + 30) / 2);
    }
  return f;
}

std::vector<uint8_t> slow_pan_frame(int w, int h, int n) {
  // A smooth picture moving by fractions of a sample: 3/4 right and 1/2 down a frame.
  auto field = [](double x, double y) {
    const double v = 128 + 60 * std::sin(x / 5.0) * std::cos(y / 7.0) + 35 * std::sin((x - 2 * y) / 9.0);
    return uint8_t(std::clamp(v, 0.0, 255.0));
  };
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  // The offset is computed from n and not added up frame by frame, so no rounding error builds.
  // Frame 1 lies at 0.75 and 0.5, frame 2 at 1.5 and 1, and frame 4 is back on whole samples at 3
  // and 2.
  const double dx = 0.75 * n, dy = 0.5 * n;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = field(x + dx, y + dy);
  uint8_t* u = f.data() + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // In chroma samples the motion is half as large, 3/8 across and 1/4 down a frame.
      u[y * (w / 2) + x] = uint8_t(field(2 * x + dx + 40, 2 * y + dy) / 2 + 64);
      v[y * (w / 2) + x] = uint8_t(255 - field(2 * x + dx, 2 * y + dy + 20) / 2);
    }
  return f;
}

std::vector<uint8_t> fade_frame(int w, int h, int n) {
  // The pan darkening towards black: luma and chroma scaled by 1 - n / 12.
  std::vector<uint8_t> f = pan_frame(w, h, n);
  // From frame 12 on the factor stays 0 and the picture is flat black. Without the lower bound it
  // would turn negative and the picture would come back inverted.
  const double k = std::max(0.0, 1.0 - n / 12.0);
  const size_t luma = size_t(w) * h;
  for (size_t i = 0; i < f.size(); ++i) {
    // Luma shrinks towards 16, the black of limited range video, and chroma towards its neutral
    // 128. At n = 6 a luma of 200 becomes 16 + 184 * 0.5 + 0.5 = 108.5, stored as 108.
    const double base = i < luma ? 16.0 : 128.0;
    f[i] = uint8_t(std::clamp(base + (f[i] - base) * k + 0.5, 0.0, 255.0));
  }
  return f;
}

std::vector<uint8_t> scenes_frame(int w, int h, int n) {
  // Unrelated content one after the other: a pan, a flash, the pan again, then a cut to moving
  // shapes and another to noise.
  if (n == 5) {
    // The flash is a single frame of limited range white, with 128 in both chroma planes for no
    // colour.
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
    std::fill(f.begin(), f.begin() + ptrdiff_t(w) * h, uint8_t(235));
    return f;
  }
  // The pan keeps counting during the flash, so frame 6 lies two steps past frame 4 and can still
  // be predicted from it. The cuts fall at frames 10 and 15.
  if (n < 10) return pan_frame(w, h, n);
  if (n < 15) return moving_frame(w, h, n);
  return noise_frame(w, h, n);
}

namespace {

// The video type's defaults at another size, progressive, the level derived from the settings.
h264_settings progressive_defaults(int w, int h, int video_type) {
  h264_settings s;
  // Clears the struct first, so a field the defaults call leaves alone is zero and not garbage.
  // The assignments below come after that call because they must override its values.
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, video_type, 1);
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  s.interlace_mode = 0;
  s.level_id = 100;
  return s;
}

}  // namespace

h264_settings level_settings(int w, int h, int level, int video_type) {
  h264_settings s = progressive_defaults(w, h, video_type);
  // Comes after the size and the other fields are set, so that it works on the final picture size.
  h264OutVideoPerformance(&s, 0, level, 0);
  return s;
}

// A plain starting point: all quantisers at 28, no B slices, and all intra and inter block sizes
// on. It returns a copy in which a test changes just the fields it is about, as code_at_qp30 does
// with the quantisers.
h264_settings base_settings(int w, int h, int video_type) {
  h264_settings s = progressive_defaults(w, h, video_type);
  s.profile_id = 3;
  s.frame_mbs_mode = 0;
  s.idr_interval = 1;
  s.reordering_delay = 1;
  s.use_b_slices = 0;
  s.b_slice_pyramid = 0;
  s.b_slice_reference = 0;
  s.bit_rate_mode = 1;
  s.hrd_maintain = 0;
  s.quant_pI = s.quant_pP = s.quant_pB = 28;
  s.enable_intra_big = s.enable_intra_4x4 = s.enable_intra_8x8 = 1;
  s.enable_inter_big = s.enable_inter_4x4 = s.enable_inter_8x8 = 1;
  s.calc_quality = 1;
  s.slice_arg = 1;
  s.num_threads = 2;
  s.cb_offset = s.cr_offset = 0;
  s.adaptive_quant_strength[2] = 0;
  return s;
}

byte_sink::byte_sink() {
  // The callbacks are plain function pointers and find their object through context. The object
  // must therefore stay at this address while an encoder uses bs; a copy would still point to the
  // original.
  bs.context = this;
  bs.block_size = [](BufferStream*) -> uint32_t { return 4096; };
  // The returned pointer holds until the next reserve, as resizing may move the block.
  bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
    auto* c = static_cast<byte_sink*>(b->context);
    c->block.resize(n);
    return c->block.data();
  };
  // Takes the first n bytes of the reserved block, so n must not exceed the size last reserved. It
  // reports n as written even when keep_bytes is off, so that the encoder carries on while only
  // the units are counted.
  bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
    auto* c = static_cast<byte_sink*>(b->context);
    if (c->keep_bytes) c->bytes.insert(c->bytes.end(), c->block.begin(), c->block.begin() + n);
    return n;
  };
  bs.control = [](BufferStream* b, uint32_t, uint32_t id, void*, uint32_t) -> int32_t {
    if (id == STREAM_CTRL_UNIT_COMPLETE) ++static_cast<byte_sink*>(b->context)->units;
    return 0;
  };
}

// Its first bits are two ue(v), then the flag.
int pps_entropy_flag(const std::vector<uint8_t>& st) {
  // Looks for the start code 00 00 01 followed by a NAL unit whose low five bits are 8, a picture
  // parameter set. A four-byte start code is found too, one byte later. Only the first set counts;
  // the result is 1 for CABAC, 0 for CAVLC and -1 if there is none.
  for (size_t i = 0; i + 4 < st.size(); ++i) {
    if (st[i] != 0 || st[i + 1] != 0 || st[i + 2] != 1 || (st[i + 3] & 31) != 8) continue;
    int pos = 0;
    auto bit = [&] {
      const int b = (st[i + 4 + size_t(pos / 8)] >> (7 - pos % 8)) & 1;
      ++pos;
      return b;
    };
    // An ue(v) code is some zeros, a one and as many further bits, so 00101 is skipped as two
    // zeros, the one and two bits. With a first byte of 0xEE, binary 11101110, both ids are a
    // single 1 and the flag read is the third bit, 1.
    for (int k = 0; k < 2; ++k) {
      int zeros = 0;
      while (!bit()) ++zeros;
      for (int z = 0; z < zeros; ++z) bit();
    }
    return bit();
  }
  return -1;
}

namespace {

// Collects what the encoder writes into current and moves it to out when the access unit is
// complete. out must be set before the first unit ends, and the object must not move, since
// bs.context points to it.
struct memory_stream {
  BufferStream bs{};
  encoded* out = nullptr;
  std::vector<uint32_t>* events = nullptr;
  access_unit current;
  std::vector<uint8_t> block;
  memory_stream() {
    bs.context = this;
    bs.block_size = [](BufferStream*) -> uint32_t { return 4096; };
    bs.reserve = [](BufferStream* b, uint32_t n) -> uint8_t* {
      auto* s = static_cast<memory_stream*>(b->context);
      s->block.resize(n);
      return s->block.data();
    };
    bs.commit = [](BufferStream* b, uint32_t n) -> uint32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      s->current.bytes.insert(s->current.bytes.end(), s->block.begin(), s->block.begin() + n);
      // Consecutive commits share one record with id 0, so records show the order of data and
      // control calls and not the number of writes. Two commits, a control call with id 5 and
      // another commit give 0, 5, 0. The empty payload keeps payloads and records at matching
      // indices.
      if (s->current.records.empty() || s->current.records.back() != 0) {
        s->current.records.push_back(0);
        s->current.payloads.emplace_back();
        if (s->events) s->events->push_back(0);
      }
      return n;
    };
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* s = static_cast<memory_stream*>(b->context);
      s->current.records.push_back(id);
      const auto* bytes = static_cast<const uint8_t*>(data);
      // Copies the data so that the payload does not depend on the encoder's buffer after the
      // call. A null pointer becomes an empty payload, which keeps the indices matched.
      s->current.payloads.push_back(bytes ? std::vector<uint8_t>(bytes, bytes + size)
                                          : std::vector<uint8_t>());
      if (s->events) s->events->push_back(id);
      // Only a call with exactly this structure size closes the unit; otherwise the bytes would
      // run on into the next one. The record was stored above, so the completing call is the last
      // record of its own unit.
      if (id == STREAM_CTRL_UNIT_COMPLETE && size == sizeof(access_unit_info)) {
        std::memcpy(&s->current.info, data, sizeof(access_unit_info));
        // The bytes must be appended before the move below, which leaves current without reliable
        // content. Assigning a fresh unit afterwards starts the next one empty.
        s->out->stream.insert(s->out->stream.end(), s->current.bytes.begin(), s->current.bytes.end());
        s->out->units.push_back(std::move(s->current));
        s->current = access_unit{};
      }
      return 0;
    };
  }
};

}  // namespace

// Runs one session in the order New, LoadConfig, Init, PutFrame for each picture, Flush, Done and
// Free. A null handle or a non-zero result means refusal, and failure then names the step with the
// logged messages. Once Init has succeeded, a refusal in the picture loop calls Done with 1 before
// Free. ok is set only at the very end.
encoded encode(const h264_settings& settings, const encode_options& o) {
  encoded e;
  h264_settings s = settings;
  const int w = s.def_horizontal_size, h = s.def_vertical_size;
  void* enc = h264OutVideoNew(lookup, &s);
  if (!enc) {
    e.failure = "New refused: " + host_log.all();
    return e;
  }
  if (!o.config.empty()) {
    const std::string file = write_temp(std::vector<uint8_t>(o.config.begin(), o.config.end()), "engine.cfg");
    if (h264OutVideoLoadConfig(enc, file.c_str())) {
      e.failure = "LoadConfig refused: " + host_log.all();
      h264OutVideoFree(enc);
      return e;
    }
  }
  memory_stream ms;
  ms.out = &e;
  ms.events = o.events;
  // The list is made of pairs, a picture number and 0x10, closed by -1 and 0. Chapters at 0 and 12
  // give 0, 16, 12, 16, -1, 0.
  std::vector<int32_t> chapters;
  for (int c : o.chapters) {
    chapters.push_back(c);
    chapters.push_back(0x10);
  }
  chapters.push_back(-1);
  chapters.push_back(0);
  // The entries carry no tag, so their order matters: init_entry first, then the chapter list. The
  // pointer is taken after the last push_back, which could have moved the list.
  std::vector<void*> init_opts;
  if (o.init_entry) init_opts.push_back(o.init_entry);
  if (!o.chapters.empty()) init_opts.push_back(chapters.data());
  const uint32_t flags = o.init_options | (o.chapters.empty() ? 0u : 0x1000u);
  if (h264OutVideoInit(enc, &ms.bs, flags, init_opts.empty() ? nullptr : init_opts.data())) {
    e.failure = "Init refused: " + host_log.all();
    h264OutVideoFree(enc);
    return e;
  }
  // The encoder keeps the address of frame and fills it later, so each one has its own heap block.
  // Stored directly in the vector, the frames would move when it grows. They are read only after
  // the session has ended.
  struct pending {
    std::vector<uint8_t> planes;
    preview_frame frame{};
  };
  std::vector<std::unique_ptr<pending>> previews;
  unit_times_info record{};
  for (int n = 0; n < o.frames; ++n) {
    // Applies before picture n is handed over, so that picture is the first one put under the new
    // settings. A value outside the range of frames never triggers it.
    if (n == o.update_at && h264OutVideoUpdateSettings(enc, &o.update)) {
      e.failure = "UpdateSettings refused: " + host_log.all();
      h264OutVideoDone(enc, 1);
      h264OutVideoFree(enc);
      return e;
    }
    const std::vector<uint8_t> pic = o.source(w, h, n);
    // Room for the three options below. The entries go in as preview, frame info, alpha, each with
    // its flag, and an option that is off leaves no gap. A further option needs a larger array.
    void* opts[3];
    int count = 0;
    uint32_t flags = 0;
    if (o.preview) {
      auto p = std::make_unique<pending>();
      preview_frame& f = p->frame;
      f.width = w;
      f.height = h;
      f.fourcc = o.preview_fourcc ? o.preview_fourcc : fcc("I420");
      // Planar: chroma planes of 4:2:0, 4:2:2 or 4:4:4 size after the luma; packed: bytes a pixel.
      const int planar = f.fourcc == fcc("I420")   ? 1
                         : f.fourcc == fcc("I422") ? 2
                         : f.fourcc == fcc("I444") ? 3
                                                   : 0;
      if (planar) {
        // For a 16x16 picture I420 takes 256 + 2 * 64 = 384 bytes, I422 takes 256 + 2 * 128 = 512
        // and I444 takes 768.
        const int cw = planar == 3 ? w : w / 2, ch = planar == 1 ? h / 2 : h;
        p->planes.assign(size_t(w) * h + 2 * size_t(cw) * ch, 0);
        f.plane[0] = p->planes.data();
        f.plane[1] = f.plane[0] + size_t(w) * h;
        f.plane[2] = f.plane[1] + size_t(cw) * ch;
        f.pitch[0] = w;
        f.pitch[1] = f.pitch[2] = cw;
      } else {
        // A format not named here is taken as two bytes a pixel.
        const int bpp = f.fourcc == fcc("BGRA") || f.fourcc == fcc("BGR4") ? 4
                        : f.fourcc == fcc("BGR3")                          ? 3
                                                                           : 2;
        p->planes.assign(size_t(w) * h * bpp, 0);
        f.plane[0] = p->planes.data();
        f.pitch[0] = bpp * w;
      }
      opts[count++] = &f;
      flags |= H264_FRAME_OPT_PREVIEW;
      previews.push_back(std::move(p));
    }
    if (o.frame_info) {
      // The stop time of one picture is the start of the next: picture 2 runs from 10800000 to
      // 11200000.
      record.start = 400000LL * n + 10000000;
      record.stop = record.start + 400000;
      record.word0 = 0x18;
      record.word1 = 0;
      opts[count++] = &record;
      flags |= H264_FRAME_OPT_FRAME_INFO;
    }
    const std::vector<uint8_t> alpha = o.alpha ? o.alpha(w, h, n) : std::vector<uint8_t>{};
    if (o.alpha) {
      opts[count++] = const_cast<uint8_t*>(alpha.data());
      flags |= H264_FRAME_OPT_ALPHA;
    }
    const uint32_t fourcc = o.fourcc ? o.fourcc : fcc("I420");
    if (h264OutVideoPutFrame(enc, pic.data(), o.pitch ? o.pitch : w, w, h, fourcc, flags,
                             count ? opts : nullptr)) {
      e.failure = "PutFrame refused at picture " + std::to_string(n) + ": " + host_log.all();
      h264OutVideoDone(enc, 1);
      h264OutVideoFree(enc);
      return e;
    }
  }
  if (h264OutVideoFlush(enc, 0) || h264OutVideoDone(enc, 0)) {
    e.failure = "Flush or Done failed: " + host_log.all();
    h264OutVideoFree(enc);
    return e;
  }
  h264OutVideoFree(enc);
  for (auto& p : previews) {
    // The previews are checked after Flush and Done, because the encoder may deliver a picture
    // later than it took it in. They were stored in input order, so recon[n] belongs to source
    // picture n even when pictures are coded in another order.
    if (!(p->frame.flags & 0x100)) {
      e.failure = "a picture had no preview";
      return e;
    }
    e.recon.push_back(std::move(p->planes));
  }
  e.ok = true;
  return e;
}

// Decodes strictly and hands each picture to on_picture. err must not be null; it keeps the first
// error, and text already in it is not replaced. Decoding goes on after an error, so the callback
// may still be called.
void decode_each(const std::vector<uint8_t>& stream, int flags2, int export_side_data,
                 const std::function<void(const AVFrame*)>& on_picture, std::string* err) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Makes the decoder report damaged or odd streams as errors, where by default it would tolerate
  // more of them. A test would otherwise compare pictures that had been patched up.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
  ctx->flags2 |= flags2;
  ctx->export_side_data |= export_side_data;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    if (err->empty()) *err = "cannot open decoder";
    avcodec_free_context(&ctx);
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_frame(ctx, fr);
      if (r < 0) {
        // EAGAIN only asks for more input and EOF ends the final drain, so neither is an error.
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF && err->empty()) *err = "receive failed";
        break;
      }
      if (fr->decode_error_flags && err->empty()) *err = "decode error flags";
      // The frame is released right after the callback, which must copy whatever it wants to keep.
      on_picture(fr);
      av_frame_unref(fr);
    }
  };
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const uint8_t* data = stream.data();
  int left = int(stream.size());
  bool flushing = false;
  for (;;) {
    uint8_t* od = nullptr;
    int os = 0;
    // The parser takes input in portions and returns a unit only when it has seen where it ends.
    // The last one therefore comes out when the parser is called without data, which is what
    // flushing does.
    const int used = av_parser_parse2(parser, ctx, &od, &os, flushing ? nullptr : data, flushing ? 0 : left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (!flushing) {
      data += used;
      left -= used;
    }
    if (os > 0) {
      // The unit's memory belongs to the parser, so it is copied into a packet with its own
      // buffer.
      av_new_packet(pkt, os);
      std::memcpy(pkt->data, od, size_t(os));
      if (avcodec_send_packet(ctx, pkt) < 0 && err->empty()) *err = "decoder refused an access unit";
      av_packet_unref(pkt);
      drain();
    }
    if (flushing && os == 0) break;
    if (left == 0) flushing = true;
  }
  av_parser_close(parser);
  // A null packet puts the decoder into draining mode. Without it the pictures still held back for
  // reordering would be lost.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&fr);
  avcodec_free_context(&ctx);
}

std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& stream, std::string* err) {
  std::vector<std::vector<uint8_t>> out;
  decode_each(
      stream, 0, 0, [&](const AVFrame* fr) { out.push_back(frame_planes(fr)); }, err);
  return out;
}

// Returns an empty string when all pictures match to the byte, else the first difference. The
// decoder gives pictures in display order and recon is in input order, so equal indices mean the
// same picture.
std::string decode_and_compare(const std::vector<uint8_t>& stream,
                               const std::vector<std::vector<uint8_t>>& recon, int w, int h) {
  std::string err;
  const auto dec = decode(stream, &err);
  if (!err.empty()) return err;
  if (dec.size() != recon.size())
    return "decoded " + std::to_string(dec.size()) + " of " + std::to_string(recon.size()) + " pictures";
  for (size_t n = 0; n < dec.size(); ++n) {
    if (dec[n].size() != recon[n].size()) return "picture " + std::to_string(n) + " has the wrong size";
    for (size_t i = 0; i < dec[n].size(); ++i)
      if (dec[n][i] != recon[n][i]) {
        // With 4:2:0 each chroma plane has a quarter of the luma size: at 16x16, bytes 0 to 255
        // are plane 0, 256 to 319 plane 1 and the rest plane 2. The reported byte counts from the
        // start of the picture, not of the plane.
        const size_t luma = size_t(w) * h;
        const int plane = i < luma ? 0 : i < luma + luma / 4 ? 1 : 2;
        return "picture " + std::to_string(n) + " plane " + std::to_string(plane) + " differs at byte " +
               std::to_string(i) + ": decoded " + std::to_string(dec[n][i]) + " recon " +
               std::to_string(recon[n][i]);
      }
  }
  return "";
}

pair_kinds field_and_frame_pictures(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "mbaff_m.264");
  std::string text;
  // The macroblock maps are debug messages on standard error, hence the redirection. One decoding
  // thread keeps the rows of different pictures from mixing.
  suite_test::run_command("ffmpeg -hide_banner -threads 1 -debug mb_type -i " + file + " -f null - 2>&1",
                          &text);
  pair_kinds k;
  const std::string mark = "New frame, type: ";
  size_t at = text.find(mark);
  while (at != std::string::npos) {
    const size_t next = text.find(mark, at + 1);
    // One picture's section reaches from its mark to the next one, or to the end of the text for
    // the last.
    const std::string map = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Each macroblock prints three characters, the third '=' for a field macroblock.
    // The map's rows follow the mark, each as long as the first; other messages end it.
    int mbs = 0, fields = 0;
    size_t width = 0;
    for (size_t line = map.find('\n'); line != std::string::npos && line + 1 < map.size();) {
      const size_t eol = map.find('\n', line + 1);
      const std::string row =
          map.substr(line + 1, eol == std::string::npos ? std::string::npos : eol - line - 1);
      const size_t open = row.find("] ");
      if (open == std::string::npos || row.compare(0, 5, "[h264") != 0) break;
      const std::string cells = row.substr(open + 2);
      if (!width) width = cells.size();
      if (cells.size() != width) break;
      // Rounding up counts a last macroblock whose trailing characters are missing: a row of 10
      // characters is 4 macroblocks.
      mbs += int((cells.size() + 2) / 3);
      for (size_t i = 2; i < cells.size(); i += 3) fields += cells[i] == '=';
      line = eol;
    }
    const char type = map[mark.size()];
    // Counts a picture as mixed only if it has both kinds, under index 0 for I, 1 for P and 2 for
    // anything else.
    if (fields > 0 && fields < mbs) ++k.mixed[type == 'I' ? 0 : type == 'P' ? 1 : 2];
    // The choice between field and frame is made for two macroblocks at a time. With 24
    // macroblocks, 6 of them field, this adds 3 field pairs and 9 frame pairs.
    k.field_pairs += fields / 2;
    k.frame_pairs += (mbs - fields) / 2;
    // One '=' is enough, so a mixed picture counts under field and not under frame.
    if (map.find('=') != std::string::npos) {
      ++k.field;
    } else {
      ++k.frame;
      if (map[mark.size()] != 'I') ++k.frame_inter;
    }
    at = next;
  }
  return k;
}

// Removes the emulation prevention bytes of a NAL unit: 00 00 03 01 becomes 00 00 01. The count
// restarts after a dropped byte, so 00 00 03 00 00 03 loses both threes.
std::vector<uint8_t> unescape(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    out.push_back(d[i]);
  }
  return out;
}

// Reads the same debug maps as field_and_frame_pictures, but looks at the type character.
// Macroblocks whose character occurs in marks are added up by picture type, while all counts every
// macroblock, so the two can be set in proportion.
mb_cells macroblock_cells(const std::vector<uint8_t>& stream, const std::string& name,
                          const std::string& marks) {
  const std::string file = write_temp(stream, name + ".mbtype.264");
  std::string text;
  suite_test::run_command("ffmpeg -hide_banner -threads 1 -debug mb_type -i " + file + " -f null - 2>&1",
                          &text);
  mb_cells n;
  const std::string mark = "New frame, type: ";
  for (size_t at = text.find(mark); at != std::string::npos;) {
    const size_t next = text.find(mark, at + 1);
    const char type = text[at + mark.size()];
    const std::string map = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Each macroblock prints three characters, the first its type; the map's rows follow the
    // mark, each as long as the first, and other messages end it.
    int count = 0;
    size_t width = 0;
    for (size_t line = map.find('\n'); line != std::string::npos && line + 1 < map.size();) {
      const size_t eol = map.find('\n', line + 1);
      const std::string row =
          map.substr(line + 1, eol == std::string::npos ? std::string::npos : eol - line - 1);
      const size_t open = row.find("] ");
      if (open == std::string::npos || row.compare(0, 5, "[h264") != 0) break;
      const std::string cells = row.substr(open + 2);
      if (!width) width = cells.size();
      if (cells.size() != width) break;
      n.all += int((cells.size() + 2) / 3);
      for (size_t i = 0; i < cells.size(); i += 3) count += marks.find(cells[i]) != std::string::npos;
      line = eol;
    }
    (type == 'I' ? n.in_i : type == 'P' ? n.in_p : n.in_b) += count;
    at = next;
  }
  return n;
}

std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::string dir = suite_test::make_temp_dir("avcenc");
  const std::string file = dir + "/" + name;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before another program opens its path.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return file;
}

std::vector<long long> trace_values(const std::string& text, const std::string& field) {
  std::vector<long long> values;
  // The spaces on both sides keep a name from matching inside a longer one.
  for (size_t at = 0; (at = text.find(" " + field + " ", at)) != std::string::npos;) {
    // The value follows the last " = " before the line end, and eq > at rejects one from an
    // earlier line. A line ending in "00101 = 5" gives 5. Searching resumes at the line end, so a
    // line gives at most one value, which must be a number.
    const size_t eol = text.find('\n', at), eq = text.rfind(" = ", eol);
    if (eq != std::string::npos && eq > at) values.push_back(std::stoll(text.substr(eq + 3, eol - eq - 3)));
    at = eol;
  }
  return values;
}

namespace interlace {

// Filled by weave_clip and read by woven_frame, which takes only a size and a number like the
// other generators and so has no parameter for the clip.
woven_clip g_woven;

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Makes twice as many progressive pictures as wanted and lets ffmpeg weave each two into one
// frame, so the fields of a frame show different moments. Ten frames need 20 source pictures. If
// ffmpeg fails, the clip loaded before stays in place.
bool weave_clip(int w, int h, int frames, bool tff, frame_source source, const std::string& name) {
  std::vector<uint8_t> progressive;
  for (int n = 0; n < 2 * frames; ++n) {
    const std::vector<uint8_t> f = source(w, h, n);
    progressive.insert(progressive.end(), f.begin(), f.end());
  }
  const std::string in = write_temp(progressive, name + "_p50.yuv");
  const std::string out = in + (tff ? ".tff.yuv" : ".bff.yuv");
  std::string log;
  const int rc = suite_test::run_command("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " +
                                             std::to_string(w) + "x" + std::to_string(h) + " -r 50 -i " + in +
                                             " -vf interlace=scan=" + (tff ? "tff" : "bff") +
                                             " -f rawvideo -pix_fmt yuv420p " + out + " 2>&1",
                                         &log);
  if (rc != 0) return false;
  g_woven.bytes = read_file(out);
  g_woven.w = w;
  g_woven.h = h;
  // The size check catches a run that exits with 0 but writes too few or too many frames.
  return g_woven.bytes.size() == size_t(w) * h * 3 / 2 * size_t(frames);
}

std::vector<uint8_t> woven_frame(int w, int h, int n) {
  const size_t size = size_t(w) * h * 3 / 2;
  // A number past the end starts the clip again: with 10 frames, n = 12 gives frame 2. w and h
  // must be those given to weave_clip, or the frame borders fall in the wrong places.
  const size_t frames = g_woven.bytes.size() / size;
  const size_t k = frames ? size_t(n) % frames : 0;
  return std::vector<uint8_t>(g_woven.bytes.begin() + ptrdiff_t(k * size),
                              g_woven.bytes.begin() + ptrdiff_t((k + 1) * size));
}

std::vector<std::pair<int, int>> probe_fields(const std::vector<uint8_t>& stream, const std::string& name) {
  const std::string file = write_temp(stream, name + "_f.264");
  std::string text;
  suite_test::run_command(
      "ffprobe -v error -show_frames -show_entries frame=interlaced_frame,top_field_first -of csv=p=0 " +
          file,
      &text);
  std::vector<std::pair<int, int>> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    int a = -1, b = -1;
    // Each frame prints a line such as "1,1", interlaced and top field first. Lines without two
    // numbers are left out.
    if (std::sscanf(line.c_str(), "%d,%d", &a, &b) == 2) out.emplace_back(a, b);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return out;
}

std::vector<long long> traced_all(const std::vector<uint8_t>& stream, const std::string& field,
                                  const std::string& name) {
  const std::string file = write_temp(stream, name + "_t.264");
  std::string text;
  // Copies the stream without decoding it while the trace_headers filter prints each syntax
  // element to standard error. The values are then picked out as in trace_values.
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  std::vector<long long> values;
  size_t at = 0;
  for (;;) {
    at = text.find(" " + field + " ", at);
    if (at == std::string::npos) break;
    const size_t eol = text.find('\n', at);
    const size_t eq = text.rfind(" = ", eol);
    if (eq != std::string::npos && eq > at) values.push_back(std::stoll(text.substr(eq + 3, eol - eq - 3)));
    at = eol;
  }
  return values;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sse = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    sse += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  // Identical input would divide by zero, so it gets a fixed 99. A mean squared error of 1 gives
  // about 48.1 dB. Both buffers should have the same length, as the mean is taken over the size of
  // a.
  return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

// Fills bytes and psnr only if the stream decodes to exactly the encoder's reconstruction;
// otherwise failure says why. The options must ask for I420 previews and the same number of
// frames, since recon is filled from the previews.
coded_clip code_at_qp30(h264_settings s, const encode_options& o, int w, int h, int frames) {
  s.quant_pI = s.quant_pP = s.quant_pB = 30;
  coded_clip c;
  const encoded e = encode(s, o);
  if (!e.ok)
    c.failure = e.failure;
  else if (e.recon.size() != size_t(frames))
    c.failure = std::to_string(e.recon.size()) + " reconstructed frames";
  else
    c.failure = decode_and_compare(e.stream, e.recon, w, h);
  if (!c.failure.empty()) return c;
  // The squared error is pooled over the whole clip, chroma included, so the result is not an
  // average of values for each frame. The source is called again here and must return the same
  // pictures it gave the encoder.
  std::vector<uint8_t> all, rec;
  for (int n = 0; n < frames; ++n) {
    const auto f = o.source(w, h, n);
    all.insert(all.end(), f.begin(), f.end());
    rec.insert(rec.end(), e.recon[size_t(n)].begin(), e.recon[size_t(n)].end());
  }
  c.bytes = e.stream.size();
  c.psnr = psnr(all, rec);
  return c;
}

// Encodes the woven clip with the command line tool and returns an empty string if all checks
// pass. weave_clip must have run first. stream is set as soon as the tool succeeds, so the caller
// also has it when a later check fails.
std::string avc_encode_preset(const std::string& tool_dir, const std::string& type, int w, int h, int frames,
                              const std::string& assignments, const std::string& profile, int level,
                              std::vector<uint8_t>* stream) {
  std::vector<uint8_t> clip;
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t> f = woven_frame(w, h, n);
    clip.insert(clip.end(), f.begin(), f.end());
  }
  const std::string in = write_temp(clip, type + ".yuv");
  const std::string out = in + ".264", rec = in + ".rec";
  std::string text;
  // The assignments go in without quotes, so one string can hold several, separated by spaces.
  const int code = suite_test::run_command(tool_dir + "/avc_encode -q -i " + in + " -w " + std::to_string(w) +
                                               " -h " + std::to_string(h) + " -r 25/1 -t " + type + " -o " +
                                               out + " --recon " + rec + " " + assignments + " 2>&1",
                                           &text);
  if (code != 0) return "avc_encode exits " + std::to_string(code) + ": " + text;
  *stream = read_file(out);
  std::string err;
  const auto decoded = decode(*stream, &err);
  if (!err.empty()) return err;
  if (decoded.size() != size_t(frames)) return std::to_string(decoded.size()) + " decoded frames";
  std::vector<uint8_t> all;
  for (const auto& f : decoded) all.insert(all.end(), f.begin(), f.end());
  if (all != read_file(rec)) return "the decoded frames are not the reconstruction";
  const std::string file = write_temp(*stream, "preset.264");
  std::string stream_info;
  suite_test::run_command("ffprobe -v error -show_entries stream=profile,level -of csv=p=0 " + file,
                          &stream_info);
  // Compared with ffprobe's whole output, line end included, so profile must be spelled as ffprobe
  // prints it and level given as its plain number, as in "High,40".
  const std::string want = profile + "," + std::to_string(level) + "\n";
  return stream_info == want ? "" : "ffprobe says " + stream_info + ", not " + want;
}

}  // namespace interlace

}  // namespace enc_test
