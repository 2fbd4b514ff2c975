// Rate control through the exported session: the bit rate measured from the packet sizes, the
// coded picture buffer replayed from the stream's own HRD values as H.264 Annex C defines it,
// the multipass statistics on the meta-data stream and in the statistics file, and statistics
// that must be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

constexpr double fps = 25;

// ---- the stream's HRD values, read back by ffmpeg's trace_headers ----

struct hrd_unit {
  int64_t bytes = 0;
  int64_t initial_delay = -1;  // buffering period, 90 kHz
  int64_t removal_delay = -1;  // pic_timing, clock ticks
  bool filler = false;
};
struct hrd_stream {
  double R = 0, S = 0, tc = 0;
  int cbr = -1;
  std::vector<hrd_unit> units;
};

hrd_stream read_hrd(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "hrd.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  hrd_stream h;
  std::istringstream in(text);
  std::string line;
  bool in_sps = false;
  int64_t rate_value = -1, rate_scale = -1, size_value = -1, size_scale = -1, nuit = -1, ts = -1;
  while (std::getline(in, line)) {
    const size_t close = line.find("] ");
    if (line.rfind("[trace_headers", 0) != 0 && line.find("[trace_headers") == std::string::npos) continue;
    if (close == std::string::npos) continue;
    const std::string body = line.substr(close + 2);
    if (body.rfind("Packet: ", 0) == 0) {
      h.units.push_back({});
      h.units.back().bytes = std::stoll(body.substr(8));
      continue;
    }
    std::istringstream f(body);
    std::vector<std::string> tok;
    for (std::string w; f >> w;) tok.push_back(w);
    const bool field =
        tok.size() == 5 && std::isdigit(static_cast<unsigned char>(tok[0][0])) && tok[3] == "=";
    if (!field) {
      in_sps = body == "Sequence Parameter Set";
      if (!h.units.empty() && body == "Filler Data") h.units.back().filler = true;
      continue;
    }
    const std::string& name = tok[1];
    const int64_t v = std::stoll(tok[4]);
    // The first of each HRD field is the NAL HRD's (H.264 E.1.1 writes it first).
    auto first = [&](int64_t& slot) {
      if (slot < 0) slot = v;
    };
    if (in_sps) {
      if (name == "bit_rate_value_minus1[0]") first(rate_value);
      if (name == "bit_rate_scale") first(rate_scale);
      if (name == "cpb_size_value_minus1[0]") first(size_value);
      if (name == "cpb_size_scale") first(size_scale);
      if (name == "cbr_flag[0]" && h.cbr < 0) h.cbr = int(v);
      if (name == "num_units_in_tick") first(nuit);
      if (name == "time_scale") first(ts);
    } else if (!h.units.empty()) {
      if (name == "initial_cpb_removal_delay[0]" && h.units.back().initial_delay < 0)
        h.units.back().initial_delay = v;
      if (name == "cpb_removal_delay" && h.units.back().removal_delay < 0) h.units.back().removal_delay = v;
    }
  }
  if (rate_value >= 0) h.R = double(rate_value + 1) * std::pow(2.0, 6 + rate_scale);
  if (size_value >= 0) h.S = double(size_value + 1) * std::pow(2.0, 4 + size_scale);
  if (nuit > 0 && ts > 0) h.tc = double(nuit) / double(ts);
  return h;
}

// The hypothetical reference decoder's buffer (H.264 C.1): arrival times from the bit rate and
// the buffering periods, removal times from the picture-timing delays. "" when the buffer
// neither underflows nor overflows, else the first violation. With `delays`, each later buffering
// period must also carry the delay the buffer gives (H.264 C.1.2: from its removal time back to the
// final arrival of the picture before it, at most 90000 x S / R), within a tick of rounding.
std::string replay(const hrd_stream& h, bool delays = false) {
  if (h.R <= 0 || h.S <= 0 || h.tc <= 0 || h.cbr < 0) return "the stream carries no HRD parameters";
  if (h.units.empty() || h.units[0].initial_delay < 0) return "the first access unit has no buffering period";
  const size_t n = h.units.size();
  std::vector<double> tr(n), tai(n), taf(n);
  double t_nb = 0, delay = 0, prev_taf = 0;
  for (size_t i = 0; i < n; ++i) {
    const hrd_unit& u = h.units[i];
    if (u.initial_delay >= 0) {
      if (double(u.initial_delay) > 90000 * h.S / h.R)
        return "picture " + std::to_string(i) + ": initial_cpb_removal_delay above 90000 x S / R";
      delay = double(u.initial_delay) / 90000;
    }
    if (i > 0 && u.removal_delay < 0) return "picture " + std::to_string(i) + " has no picture timing";
    // C.1.2: tr(0) from the initial delay; later pictures from the buffering period's removal.
    tr[i] = i == 0 ? double(u.initial_delay) / 90000 : t_nb + h.tc * double(u.removal_delay);
    if (delays && i > 0 && u.initial_delay >= 0) {
      const double given = std::max(
          1.0, std::min(std::floor(90000 * h.S / h.R), std::floor((tr[i] - prev_taf) * 90000 + 0.499999)));
      if (std::abs(double(u.initial_delay) - given) > 1)
        return "picture " + std::to_string(i) + ": initial_cpb_removal_delay " +
               std::to_string(u.initial_delay) + " where the buffer gives " + std::to_string(int64_t(given));
    }
    if (u.initial_delay >= 0) t_nb = tr[i];
    tai[i] = i == 0 ? 0 : h.cbr ? prev_taf : std::max(prev_taf, tr[i] - delay);
    taf[i] = tai[i] + double(u.bytes) * 8 / h.R;
    prev_taf = taf[i];
    if (taf[i] > tr[i] + 1e-9)
      return "picture " + std::to_string(i) + ": underflow, its last bit arrives " +
             std::to_string((taf[i] - tr[i]) * 1e3) + " ms after its removal";
  }
  // C.3: the bits that arrived and were not yet removed never exceed the buffer.
  for (size_t i = 0; i < n; ++i) {
    double full = 0;
    for (size_t j = i; j < n && tai[j] < tr[i]; ++j)
      full += std::min(double(h.units[j].bytes) * 8, (tr[i] - tai[j]) * h.R);
    if (full > h.S * (1 + 1e-9))
      return "picture " + std::to_string(i) + ": overflow, " + std::to_string(full) + " bits in the buffer";
  }
  return "";
}

double rate_of(const encoded& e) {
  double bits = 0;
  int pictures = 0;
  for (const auto& u : e.units) {
    bits += double(u.bytes.size()) * 8;
    ++pictures;
  }
  return pictures ? bits / (pictures / fps) : 0;
}

// A group of 50 pictures with one B picture between anchors, rate control of `mode`
// (bit_rate_mode: 0 constant, 2 variable bit rate), the HRD buffer of half a second (or the
// given time) at the rate, half full at the start, without a target fullness.
h264_settings rate_settings(int w, int h, int mode, int rate, bool hrd, double buffer_seconds = 0.5) {
  h264_settings s = base_settings(w, h);
  s.frame_rate = fps;
  s.idr_interval = 50;
  s.reordering_delay = 2;
  s.use_b_slices = 1;
  s.bit_rate_mode = mode;
  s.hrd_maintain = hrd ? 1 : 0;
  s.vbv_buffer_units = 1;
  // Rates and sizes as the HRD parameters carry them exactly.
  const int32_t r = rate / 64 * 64;
  s.bit_rate = r;
  s.max_bit_rate = mode == 0 ? r : (r * 3 / 2) / 64 * 64;
  s.bit_rate_buffer_size = int32_t(s.max_bit_rate * buffer_seconds) / 16 * 16;
  s.vbv_buffer_fullness = s.bit_rate_buffer_size / 2;  // the engine counts what is missing
  s.vbv_buffer_fullness_trg = s.bit_rate_buffer_size;  // no target fullness
  s.calc_quality = 0;
  s.write_seq_end_code = 0;
  return s;
}

// ---- the statistics as the test reads them: "AVCS", version 7, 68-byte records ----

struct stats_file {
  bool ok = false;
  std::string error;
  std::vector<std::vector<int32_t>> records;
};

stats_file read_stats(const std::vector<uint8_t>& b) {
  stats_file f;
  auto u16 = [&](size_t at) { return int(b[at] | b[at + 1] << 8); };
  auto i32 = [&](size_t at) {
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                   uint32_t(b[at + 3]) << 24);
  };
  if (b.size() < 8 || std::memcmp(b.data(), "AVCS", 4) != 0 || u16(4) != 7 || u16(6) != 68) {
    f.error = "header";
    return f;
  }
  if ((b.size() - 8) % 68 != 0) {
    f.error = "size";
    return f;
  }
  for (size_t at = 8; at < b.size(); at += 68) {
    std::vector<int32_t> w(17);
    for (int k = 0; k < 17; ++k) w[size_t(k)] = i32(at + 4 * size_t(k));
    f.records.push_back(w);
  }
  f.ok = true;
  return f;
}

// The host's side of the meta-data stream: the side data in memory, every control id logged
// (also into the output stream's event list, to see the order of both).
struct meta_stream {
  BufferStream bs{};
  std::vector<uint8_t> stored;  // what the previous pass left
  std::vector<uint8_t> written;
  bool exists = false, open_read = false;
  size_t read_at = 0;
  int finished = -1;
  std::vector<uint32_t> ids;
  std::vector<uint32_t>* events = nullptr;
  meta_stream() {
    bs.context = this;
    bs.control = [](BufferStream* b, uint32_t, uint32_t id, void* data, uint32_t size) -> int32_t {
      auto* m = static_cast<meta_stream*>(b->context);
      m->ids.push_back(id);
      if (m->events) m->events->push_back(id);
      switch (id) {
        case STREAM_CTRL_MP_OPEN_WRITE:
          m->written.clear();
          return 0;
        case STREAM_CTRL_MP_OPEN_READ:
          m->read_at = 0;
          return m->exists ? 0 : 1;
        case STREAM_CTRL_MP_SIZE: {
          const int32_t n = int32_t(m->stored.size());
          std::memcpy(data, &n, 4);
          return 0;
        }
        case STREAM_CTRL_MP_READ: {
          const size_t n = std::min<size_t>(size, m->stored.size() - m->read_at);
          std::memcpy(data, m->stored.data() + m->read_at, n);
          m->read_at += n;
          return int32_t(n);
        }
        case STREAM_CTRL_MP_WRITE: {
          const auto* p = static_cast<const uint8_t*>(data);
          m->written.insert(m->written.end(), p, p + size);
          return 0;
        }
        case STREAM_CTRL_MP_DELETE:
          m->exists = false;
          return 0;
        default:
          return 0;
      }
    };
    bs.finish = [](BufferStream* b, int32_t abort) {
      static_cast<meta_stream*>(b->context)->finished = abort;
    };
  }
};

encoded encode_pass(const h264_settings& s, frame_source src, int frames, int pass, meta_stream* meta,
                    std::vector<uint32_t>* events = nullptr) {
  encode_options o;
  o.frames = frames;
  o.source = src;
  o.preview = false;
  o.events = events;
  if (pass) {
    o.init_options = pass == 1 ? 0x900 : 0xF00;
    o.init_entry = &meta->bs;
    meta->events = events;
  }
  return encode(s, o);
}

struct rate_case {
  const char* name;
  frame_source source;
  int w, h, frames;
  int mode;  // bit_rate_mode
  int rate;
  bool two_pass;
  double tolerance;
  double buffer_seconds = 0.5;
  bool hrd = true;
  int reordering = 2;  // pictures between anchors, plus one
};

// Fine texture, costly to code as an I picture, moving two samples to the right per picture, so
// that the P pictures cost little.
std::vector<uint8_t> detailed_pan_frame(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t k = uint32_t(x + 2 * n) * 2654435761u ^ uint32_t(y) * 40503u;
      f[size_t(y) * w + x] = uint8_t(64 + (k >> 13) % 128);
    }
  return f;
}

// A pan over smooth waves with strong temporal noise: the I picture and the B pictures differ
// most from the P pictures in what they cost.
std::vector<uint8_t> noisy_pan_frame(int w, int h, int n) {
  std::vector<uint8_t> f = pan_frame(w, h, n);
  std::mt19937 rng(991 + unsigned(n));
  for (auto& v : f) v = uint8_t(std::clamp(int(v) + int(rng() % 29) - 14, 0, 255));
  return f;
}

// A pan whose steps alternate between 4 right, 2 down and 2 right, 1 down, as a frame-rate
// conversion leaves it: the lookahead, on every second row, finds every second picture an exact
// copy of the one before, so it costs one picture next to nothing and the next one a thousand
// times as much.
std::vector<uint8_t> uneven_pan_frame(int w, int h, int n) { return pan_frame(w, h, n + (n + 1) / 2); }

// A detailed still (a blurred random texture over waves) panning by fractions of a sample, as a
// photograph does in a slide show: costly as an I picture, cheap to predict.
std::vector<uint8_t> photo_pan_frame(int w, int h, int n) {
  auto texel = [](int x, int y) {
    const uint32_t k = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    return double((k >> 13) % 96);
  };
  auto sample = [&](double x, double y) {
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    double t = 0;
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        t += (i ? fx : 1 - fx) * (j ? fy : 1 - fy) *
             (texel(x0 + i, y0 + j) + texel(x0 + i + 1, y0 + j) + texel(x0 + i, y0 + j + 1)) / 3;
    return uint8_t(std::clamp(80 + t + 40 * std::sin(x / 23.0) * std::cos(y / 17.0), 0.0, 255.0));
  };
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = sample(x + 0.35 * n, y + 0.15 * n);
  return f;
}

class AvcRateAccuracy : public testing::TestWithParam<rate_case> {};

}  // namespace

// The rate over the clip, from the access units' sizes, stays within the tolerance of the
// target: 5 % in one pass, 2 % in the second of two (1 % for the pans without a buffer); with
// the HRD on, the replayed buffer
// neither underflows nor overflows.
TEST_P(AvcRateAccuracy, MeetsTheRateAndTheBuffer) {
  const rate_case c = GetParam();
  h264_settings s = rate_settings(c.w, c.h, c.mode, c.rate, c.hrd, c.buffer_seconds);
  s.reordering_delay = c.reordering;
  s.num_reference_frames = std::max(s.num_reference_frames, c.reordering);
  meta_stream meta;
  encoded e;
  if (c.two_pass) {
    encoded first = encode_pass(s, c.source, c.frames, 1, &meta);
    ASSERT_TRUE(first.ok) << first.failure;
    meta.stored = meta.written;
    meta.exists = true;
    e = encode_pass(s, c.source, c.frames, 2, &meta);
  } else {
    e = encode_pass(s, c.source, c.frames, 0, nullptr);
  }
  ASSERT_TRUE(e.ok) << e.failure;
  const double rate = rate_of(e), target = s.bit_rate;
  std::printf("%s: %.4f of the target rate\n", c.name, rate / target);
  EXPECT_NEAR(rate / target, 1.0, c.tolerance) << c.name << ": " << rate << " bit/s for " << target;
  if (!suite_test::have_program("ffmpeg") || !c.hrd) return;
  const hrd_stream h = read_hrd(e.stream);
  ASSERT_EQ(h.units.size(), e.units.size());
  for (size_t i = 0; i < h.units.size(); ++i)
    ASSERT_EQ(h.units[i].bytes, int64_t(e.units[i].bytes.size())) << i;
  EXPECT_EQ(h.cbr, c.mode == 0 ? 1 : 0);
  EXPECT_EQ(replay(h), "") << c.name;
  std::string err;
  EXPECT_EQ(decode(e.stream, &err).size(), size_t(c.frames));
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Clips, AvcRateAccuracy,
    testing::Values(
        rate_case{"natural CBR", moving_frame, 176, 144, 250, 0, 900000, false, 0.05},
        rate_case{"natural VBR", moving_frame, 176, 144, 250, 2, 900000, false, 0.05},
        rate_case{"noise CBR", noise_frame, 176, 144, 250, 0, 1500000, false, 0.05},
        rate_case{"noise VBR", noise_frame, 176, 144, 250, 2, 1500000, false, 0.05},
        rate_case{"natural two-pass", moving_frame, 176, 144, 250, 2, 900000, true, 0.02},
        rate_case{"noise two-pass", noise_frame, 176, 144, 250, 2, 1500000, true, 0.02},
        rate_case{"natural two-pass CBR", moving_frame, 176, 144, 250, 0, 900000, true, 0.02},
        // Two passes without a buffer over 120 pictures. The first pass of the natural clip
        // starts some 20 QP below where it ends; the pans' plans were missed by 1.7 to 2.4 %
        // when the first-pass scales of I and B pictures took their type's factor and the
        // correction lost its hold at the end of the clip.
        rate_case{"natural two-pass without HRD", moving_frame, 176, 144, 120, 2, 900000, true, 0.02, 0.5,
                  false},
        rate_case{"pan two-pass without HRD", pan_frame, 352, 288, 120, 2, 600000, true, 0.01, 0.5, false},
        rate_case{"noisy pan two-pass without HRD", noisy_pan_frame, 352, 288, 120, 2, 1500000, true, 0.01,
                  0.5, false},
        rate_case{"natural VBR without HRD", moving_frame, 176, 144, 250, 2, 900000, false, 0.05, 0.5, false},
        // A buffer of three pictures: pictures are coded again at a higher QP
        // whenever they would empty it.
        rate_case{"noise CBR small buffer", noise_frame, 176, 144, 250, 0, 1500000, false, 0.05, 0.12},
        // Two seconds of detailed content at a low rate, without a buffer to force the first
        // I picture down: its quantiser from the rate alone made it take most of the clip's
        // budget.
        // Two seconds of fine texture at a low rate: the first I picture's quantiser from the
        // rate alone let that picture take most of the clip's budget (1.53 and, with the
        // buffer, 0.86 of the rate).
        // 0.2 leaves room for decisions to move the I picture's size; the fault was 1.53.
        rate_case{"detailed pan short low rate", detailed_pan_frame, 352, 288, 50, 2, 100000, false, 0.2, 0.5,
                  false},
        rate_case{"detailed pan short low rate HRD", detailed_pan_frame, 352, 288, 50, 2, 300000, false, 0.1},
        // Pans in one pass. With pictures counted in flight at the lookahead's cost, the pan
        // reached 0.91 of the rate and the uneven pan 0.72; with each type's bits coefficient
        // the mean of its pictures' own ratios, the uneven pan with three B pictures between
        // anchors reached 0.70.
        rate_case{"pan", pan_frame, 352, 288, 120, 2, 600000, false, 0.15},
        rate_case{"uneven pan", uneven_pan_frame, 352, 288, 120, 2, 600000, false, 0.15},
        rate_case{"uneven pan three B", uneven_pan_frame, 352, 288, 120, 2, 600000, false, 0.15, 0.5, true,
                  3}),
    [](const testing::TestParamInfo<rate_case>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

namespace {

int32_t word_of(const std::vector<uint8_t>& b, size_t record, int word) {
  const size_t at = 8 + 68 * record + 4 * size_t(word);
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                 uint32_t(b[at + 3]) << 24);
}
void set_word(std::vector<uint8_t>* b, size_t record, int word, int32_t v) {
  const size_t at = 8 + 68 * record + 4 * size_t(word);
  for (int k = 0; k < 4; ++k) (*b)[at + size_t(k)] = uint8_t(uint32_t(v) >> (8 * k));
}

constexpr int mp_w = 176, mp_h = 144, mp_frames = 30;
// 176 x 144 in frame macroblocks: 11 x 9.
constexpr int mp_mbs = 99;

h264_settings multipass_settings(int w = mp_w, int h = mp_h) { return rate_settings(w, h, 2, 900000, true); }

std::vector<uint8_t> first_pass_statistics(int w = mp_w, int h = mp_h, int frames = mp_frames) {
  meta_stream meta;
  encoded e = encode_pass(multipass_settings(w, h), moving_frame, frames, 1, &meta);
  EXPECT_TRUE(e.ok) << e.failure;
  return meta.written;
}

}  // namespace

// The analysis pass sends one statistics block per picture on the meta-data stream, after the
// picture's buffer record and before its access-unit record: together the blocks are the file
// ("AVCS", version 7, 68-byte records in coding order), and each record describes its picture
// as the stream carries it.
TEST(avc_multipass, analysis_pass_writes_the_statistics_in_coding_order) {
  meta_stream meta;
  std::vector<uint32_t> events;
  const h264_settings s = multipass_settings();
  host_log.clear();
  encoded e = encode_pass(s, moving_frame, mp_frames, 1, &meta, &events);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_TRUE(host_log.mentions("H.264/AVC: analyzer pass ...")) << host_log.all();
  // Old side data deleted, opened for writing, one block per picture, closed by Done.
  std::vector<uint32_t> want = {STREAM_CTRL_MP_DELETE, STREAM_CTRL_MP_OPEN_WRITE};
  want.insert(want.end(), mp_frames, STREAM_CTRL_MP_WRITE);
  want.push_back(STREAM_CTRL_MP_CLOSE);
  EXPECT_EQ(meta.ids, want);
  EXPECT_EQ(meta.finished, -1);
  // Within each access unit: ... picture statistics, buffer state, the block, unit complete.
  int blocks = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != STREAM_CTRL_MP_WRITE) continue;
    ++blocks;
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i - 1], uint32_t(STREAM_CTRL_BUFFER_STATE)) << i;
    EXPECT_EQ(events[i + 1], uint32_t(STREAM_CTRL_UNIT_COMPLETE)) << i;
  }
  EXPECT_EQ(blocks, mp_frames);

  const stats_file f = read_stats(meta.written);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.records.size(), size_t(mp_frames));
  ASSERT_EQ(e.units.size(), size_t(mp_frames));
  const hrd_stream h = suite_test::have_program("ffmpeg") ? read_hrd(e.stream) : hrd_stream{};
  std::vector<int> seen(mp_frames, 0);
  bool any_b = false;
  for (size_t i = 0; i < f.records.size(); ++i) {
    const auto& w = f.records[i];
    const access_unit& u = e.units[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(std::min(w[0] + 1, 3), u.info.picture_type);  // same picture, coding order
    any_b |= w[0] >= 2;
    EXPECT_EQ(w[3] & 1, 1);  // a frame picture
    EXPECT_GE(w[4], 0);
    EXPECT_LE(w[4], 51);
    ASSERT_GE(w[5], 0);
    ASSERT_LT(w[5], mp_frames);
    ++seen[size_t(w[5])];
    EXPECT_EQ(w[6], 2 * w[5]);  // presentation time in fields
    EXPECT_EQ(w[7], 2);         // duration in fields
    if (!h.units.empty() && i > 0) {
      EXPECT_EQ(w[8], h.units[i].removal_delay);
    }
    // Residual, header and other bits add up to the access unit (no stuffing at this rate).
    EXPECT_EQ(int64_t(w[10]) + w[11] + w[12], int64_t(u.bytes.size()) * 8);
    EXPECT_GT(w[10], 0);
    EXPECT_GT(w[11], 0);
    EXPECT_EQ(w[13] + w[14] + w[15], mp_mbs);
    if (w[0] == 0) {
      EXPECT_EQ(w[13], mp_mbs);
    }
    EXPECT_EQ(w[16], 0);
  }
  EXPECT_TRUE(any_b);
  for (int n = 0; n < mp_frames; ++n) EXPECT_EQ(seen[size_t(n)], 1) << n;
}

// The encoding pass reads the side data whole, removes it, writes its own statistics and has
// both removed when it finishes; without side data it says so and analyses instead.
TEST(avc_multipass, encoding_pass_reads_then_removes_the_side_data) {
  meta_stream meta;
  meta.stored = first_pass_statistics();
  meta.exists = true;
  host_log.clear();
  encoded e = encode_pass(multipass_settings(), moving_frame, mp_frames, 2, &meta);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_TRUE(host_log.mentions("H.264/AVC: encoder pass ...")) << host_log.all();
  std::vector<uint32_t> want = {STREAM_CTRL_MP_OPEN_READ, STREAM_CTRL_MP_SIZE,   STREAM_CTRL_MP_READ,
                                STREAM_CTRL_MP_CLOSE,     STREAM_CTRL_MP_DELETE, STREAM_CTRL_MP_OPEN_WRITE};
  want.insert(want.end(), mp_frames, STREAM_CTRL_MP_WRITE);
  want.push_back(STREAM_CTRL_MP_CLOSE);
  want.push_back(STREAM_CTRL_MP_DELETE_ON_CLOSE);
  EXPECT_EQ(meta.ids, want);
  EXPECT_EQ(meta.finished, 1);
  EXPECT_TRUE(read_stats(meta.written).ok);
  EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();

  meta_stream none;
  host_log.clear();
  e = encode_pass(multipass_settings(), moving_frame, 5, 2, &none);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_TRUE(
      host_log.mentions("H.264/AVC Error: No meta data found for multipass. Starting analyzer pass ..."))
      << host_log.all();
  EXPECT_EQ(read_stats(none.written).records.size(), 5u);
}

// Statistics that are cut short, damaged, of another version or layout, with a gap or a
// repeated picture, or from a clip of another size are refused at Init with the reason, and the
// host's side data is left as it was; a file of one record is used.
TEST(avc_multipass, statistics_that_do_not_fit_are_refused) {
  const std::vector<uint8_t> good = first_pass_statistics();
  ASSERT_EQ(good.size(), 8u + 68u * mp_frames);
  struct bad_case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>*);
    const char* reason;
  };
  const bad_case cases[] = {
      {"cut inside a record", [](std::vector<uint8_t>* b) { b->pop_back(); }, "end inside a record"},
      {"one byte more", [](std::vector<uint8_t>* b) { b->push_back(0); }, "end inside a record"},
      {"header only", [](std::vector<uint8_t>* b) { b->resize(8); }, "less than a header and one record"},
      {"another magic", [](std::vector<uint8_t>* b) { (*b)[3] = 'X'; }, "\"AVCS\""},
      {"version 6", [](std::vector<uint8_t>* b) { (*b)[4] = 6; }, "version 6"},
      {"64-byte records", [](std::vector<uint8_t>* b) { (*b)[6] = 64; }, "64-byte records"},
      {"picture type 7", [](std::vector<uint8_t>* b) { set_word(b, 3, 0, 7); }, "picture type 7"},
      {"display number past the end", [](std::vector<uint8_t>* b) { set_word(b, 4, 5, mp_frames); },
       "lies outside"},
      {"negative display number", [](std::vector<uint8_t>* b) { set_word(b, 4, 5, -1); }, "lies outside"},
      {"a picture twice, one missing", [](std::vector<uint8_t>* b) { set_word(b, 6, 5, word_of(*b, 5, 5)); },
       "comes twice"},
      {"other macroblock counts",
       [](std::vector<uint8_t>* b) { set_word(b, 2, 15, word_of(*b, 2, 15) + 20); }, "another clip"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    meta_stream meta;
    meta.stored = good;
    c.spoil(&meta.stored);
    meta.exists = true;
    host_log.clear();
    encoded e = encode_pass(multipass_settings(), moving_frame, mp_frames, 2, &meta);
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(host_log.mentions("H.264/AVC Error: the multipass statistics are refused")) << host_log.all();
    EXPECT_TRUE(host_log.mentions(c.reason)) << host_log.all();
    EXPECT_EQ(meta.ids, (std::vector<uint32_t>{STREAM_CTRL_MP_OPEN_READ, STREAM_CTRL_MP_SIZE,
                                               STREAM_CTRL_MP_READ, STREAM_CTRL_MP_CLOSE}));
    EXPECT_TRUE(meta.exists);
  }
  {
    SCOPED_TRACE("another clip's statistics");
    meta_stream meta;
    meta.stored = first_pass_statistics(160, 96, 10);
    meta.exists = true;
    host_log.clear();
    EXPECT_FALSE(encode_pass(multipass_settings(), moving_frame, mp_frames, 2, &meta).ok);
    EXPECT_TRUE(host_log.mentions("belong to another clip")) << host_log.all();
  }
  {
    SCOPED_TRACE("one record");
    meta_stream meta;
    meta.stored = first_pass_statistics(mp_w, mp_h, 1);
    ASSERT_EQ(meta.stored.size(), 76u);
    meta.exists = true;
    host_log.clear();
    encoded e = encode_pass(multipass_settings(), moving_frame, 1, 2, &meta);
    EXPECT_TRUE(e.ok) << e.failure;
    EXPECT_TRUE(host_log.mentions("H.264/AVC: encoder pass ...")) << host_log.all();
  }
}

namespace {

// Display index of an access unit from its presentation time (27 MHz, 25 pictures a second).
int64_t display_of(const access_unit& u) { return u.info.presentation_time / 1080000; }

// Picture types (1 I, 2 P, 3 B) by display index.
std::vector<int> types_by_display(const encoded& e) {
  std::vector<int> t(e.units.size(), 0);
  for (const access_unit& u : e.units)
    if (display_of(u) >= 0 && display_of(u) < int64_t(t.size()))
      t[size_t(display_of(u))] = u.info.picture_type;
  return t;
}

}  // namespace

// A later pass codes every picture with the type the first pass gave it, whatever its own
// analysis would decide: on other pictures (noise, a scene cut everywhere) as on a record whose
// type the host changed. A chapter point that the first pass did not have is still honoured;
// the plan then no longer fits and is left with a warning.
TEST(avc_multipass, later_pass_takes_the_picture_types_of_the_statistics) {
  const std::vector<uint8_t> stats = first_pass_statistics();
  const stats_file f = read_stats(stats);
  ASSERT_TRUE(f.ok) << f.error;
  std::vector<int> first(mp_frames, 0);
  for (const auto& w : f.records) first[size_t(w[5])] = std::min(w[0] + 1, 3);
  {
    SCOPED_TRACE("other pictures");
    meta_stream meta;
    meta.stored = stats;
    meta.exists = true;
    host_log.clear();
    encoded e = encode_pass(multipass_settings(), noise_frame, mp_frames, 2, &meta);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(types_by_display(e), first);
    EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();
  }
  {
    SCOPED_TRACE("picture 10 made an I picture");
    // An IDR picture every second I picture: the I picture in the middle does not close the
    // group before it.
    h264_settings one_idr = multipass_settings();
    one_idr.idr_frequency = 2;
    meta_stream meta;
    ASSERT_TRUE(encode_pass(one_idr, moving_frame, mp_frames, 1, &meta).ok);
    const stats_file g = read_stats(meta.written);
    ASSERT_TRUE(g.ok) << g.error;
    std::vector<int> want(mp_frames, 0);
    for (size_t r = 0; r < g.records.size(); ++r) {
      want[size_t(g.records[r][5])] = std::min(g.records[r][0] + 1, 3);
      if (g.records[r][5] == 10) set_word(&meta.written, r, 0, 0);
    }
    ASSERT_EQ(want[10], 2);  // a P anchor: the coding order stays
    want[10] = 1;
    meta.stored = meta.written;
    meta.exists = true;
    host_log.clear();
    encoded e = encode_pass(one_idr, moving_frame, mp_frames, 2, &meta);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(types_by_display(e), want);
    EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();
  }
  {
    SCOPED_TRACE("a chapter at picture 7");
    ASSERT_NE(first[7], 1);
    meta_stream meta;
    meta.stored = stats;
    meta.exists = true;
    host_log.clear();
    encode_options o;
    o.frames = mp_frames;
    o.preview = false;
    o.init_options = 0xF00;
    o.init_entry = &meta.bs;
    o.chapters = {7};
    encoded e = encode(multipass_settings(), o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(types_by_display(e)[7], 1);
    EXPECT_TRUE(host_log.mentions("the statistics do not match the input")) << host_log.all();
  }
}

// A later pass on fewer or more pictures than the statistics describe is coded, and says at
// the end where it left the plan.
TEST(avc_multipass, statistics_of_another_length_are_named_at_the_end) {
  const std::vector<uint8_t> stats = first_pass_statistics();
  const struct {
    int frames;
    const char* warning;
  } cases[] = {{mp_frames - 5, "the input ended 5 pictures before the end of the statistics"},
               {mp_frames + 5, "the statistics end before the input; coded in a single pass from picture"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    meta_stream meta;
    meta.stored = stats;
    meta.exists = true;
    host_log.clear();
    encoded e = encode_pass(multipass_settings(), moving_frame, c.frames, 2, &meta);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_EQ(e.units.size(), size_t(c.frames));
    EXPECT_TRUE(host_log.mentions(std::string("H.264/AVC Warning: ") + c.warning)) << host_log.all();
  }
}

namespace {

struct working_folder {
  std::string before, dir;
  explicit working_folder(const std::string& d) : dir(d) {
    char buf[4096];
    before = getcwd(buf, sizeof buf) ? buf : ".";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~working_folder() { EXPECT_EQ(chdir(before.c_str()), 0); }
};

std::vector<uint8_t> file_bytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

encoded encode_file_mode(int frames) {
  encode_options o;
  o.frames = frames;
  o.preview = false;
  o.init_options = 0x800;
  return encode(multipass_settings(), o);
}

}  // namespace

// File-based multipass in the working folder: a leftover file that does not belong to this clip
// is not used (an analysis pass replaces it), one that does is used with a warning and removed
// by the encoding pass; two encoders analysing at once leave one whole file, never a mix.
TEST(avc_multipass, statistics_file_in_the_working_folder) {
  working_folder wf(suite_test::make_temp_dir("avcstat"));
  {
    std::ofstream f("avcstat.log", std::ios::binary);
    f << "left over by something else";
  }
  host_log.clear();
  ASSERT_TRUE(encode_file_mode(mp_frames).ok);
  EXPECT_TRUE(host_log.mentions("the statistics file 'avcstat.log' is not used")) << host_log.all();
  EXPECT_TRUE(host_log.mentions("H.264/AVC: analyzer pass ...")) << host_log.all();
  stats_file f = read_stats(file_bytes("avcstat.log"));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.records.size(), size_t(mp_frames));

  host_log.clear();
  ASSERT_TRUE(encode_file_mode(mp_frames).ok);
  EXPECT_TRUE(host_log.mentions("using the statistics of an earlier analysis pass in 'avcstat.log'"))
      << host_log.all();
  EXPECT_TRUE(host_log.mentions("H.264/AVC: encoder pass ...")) << host_log.all();
  EXPECT_NE(access("avcstat.log", F_OK), 0);  // the encoding pass removed its data

  encoded a, b;
  std::thread one([&] { a = encode_file_mode(mp_frames); });
  std::thread two([&] { b = encode_file_mode(mp_frames); });
  one.join();
  two.join();
  ASSERT_TRUE(a.ok) << a.failure;
  ASSERT_TRUE(b.ok) << b.failure;
  f = read_stats(file_bytes("avcstat.log"));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.records.size(), size_t(mp_frames));
  std::remove("avcstat.log");
}

namespace {

std::vector<uint8_t> flat_frame(int w, int h, int n) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) f[size_t(y + 8) * w + size_t((x + 2 * n) % w)] = 60;
  return f;
}

}  // namespace

// Rate-controlled pictures in flight: each picture is planned from the pictures a fixed number
// before it as coded, and one thread plans each picture the same way, so 1, 2, 4 and 8 threads
// give the same bytes: constant, average and variable rates, with and without B pictures, with a
// buffer model (whose replayed buffer holds) and without one.
TEST(avc_rate_control, pictures_in_flight_give_the_same_stream_for_any_thread_count) {
  const struct {
    const char* name;
    int mode, b;
    bool hrd;
  } cases[] = {
      {"cbr_hrd_p_only", 0, 0, true},      {"cbr_hrd_b", 0, 1, true},
      {"vbr_hrd_b", 2, 1, true},           {"vbr_b", 2, 1, false},
      {"vbr_p_only", 2, 0, false},         {"vbr_b_pyramid", 2, 3, false},
      {"variable_quality_b", 3, 1, false}, {"variable_quality_hrd_b", 3, 1, true},
  };
  for (const auto& c : cases) {
    h264_settings s = rate_settings(192, 320, c.mode, 600000, c.hrd);
    s.reordering_delay = c.b + 1;
    s.use_b_slices = c.b > 0;
    s.b_slice_pyramid = c.b > 1;
    s.b_slice_reference = c.b > 1;
    s.num_reference_frames = c.b > 1 ? 3 : 2;
    s.search_range = 16;
    s.idr_interval = 10;  // buffering periods that pictures in flight start
    const int frames = 40;
    s.num_threads = 1;
    const encoded one = encode_pass(s, noisy_pan_frame, frames, 0, nullptr);
    ASSERT_TRUE(one.ok) << c.name << ": " << one.failure;
    for (const int threads : {2, 4, 8}) {
      s.num_threads = threads;
      const encoded many = encode_pass(s, noisy_pan_frame, frames, 0, nullptr);
      ASSERT_TRUE(many.ok) << c.name << ": " << many.failure;
      EXPECT_TRUE(many.stream == one.stream) << c.name << " threads " << threads;
    }
    std::printf("%s: %.3f of the target rate\n", c.name, rate_of(one) / double(s.bit_rate));
    if (!suite_test::have_program("ffmpeg")) continue;
    std::string err;
    EXPECT_EQ(decode(one.stream, &err).size(), size_t(frames)) << c.name;
    EXPECT_EQ(err, "") << c.name;
    if (c.hrd) {
      // The buffering periods of pictures planned in flight carry the real buffer's delay.
      EXPECT_EQ(replay(read_hrd(one.stream), true), "") << c.name;
    }
  }
}

// Pictures far smaller than a constant rate needs are completed with filler data, so that the
// buffer never overflows; the buffer record of every picture reports the model's fullness in
// bits before and after the picture's removal, and GetVBVState the last one.
TEST(avc_rate_control, constant_rate_stuffs_and_reports_the_buffer) {
  h264_settings s = rate_settings(mp_w, mp_h, 0, 900000, true);
  const int frames = 250;
  encode_options o;
  o.frames = frames;
  o.source = flat_frame;
  o.preview = false;
  encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_NEAR(rate_of(e) / s.bit_rate, 1.0, 0.05);
  int fillers = 0;
  for (const access_unit& u : e.units) {
    const auto& b = u.bytes;
    for (size_t i = 0; i + 4 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 31) == 12) ++fillers;
    // Buffer record: fullness before and after, the unit (bits) and the buffer size.
    for (size_t k = 0; k < u.records.size(); ++k) {
      if (u.records[k] != STREAM_CTRL_BUFFER_STATE) continue;
      int32_t v[12];
      ASSERT_EQ(u.payloads[k].size(), sizeof v);
      std::memcpy(v, u.payloads[k].data(), sizeof v);
      EXPECT_EQ(v[3], 1);
      EXPECT_EQ(v[4], s.bit_rate_buffer_size);
      EXPECT_GE(v[1], 0);
      EXPECT_GT(v[0], v[1]);
      EXPECT_LE(v[0], v[4]);
      EXPECT_LE(v[0] - v[1], int32_t(u.bytes.size() * 8)) << "the picture leaves the buffer";
    }
  }
  EXPECT_GT(fillers, frames / 2);
  if (!suite_test::have_program("ffmpeg")) return;
  const hrd_stream h = read_hrd(e.stream);
  EXPECT_EQ(h.cbr, 1);
  EXPECT_EQ(replay(h), "");
}

// Variable bit rate around a constant quality: the quality follows the quantisers, within the
// buffer of the HRD.
TEST(avc_rate_control, constant_quality_follows_the_quantisers) {
  double bits[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    h264_settings s = rate_settings(mp_w, mp_h, 3, 4000000, true);
    s.quant_pI = s.quant_pP = i == 0 ? 22 : 34;
    s.quant_pB = s.quant_pP + 2;
    encode_options o;
    o.frames = 50;
    o.preview = false;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    bits[i] = rate_of(e);
    std::string err;
    EXPECT_EQ(decode(e.stream, &err).size(), 50u);
    EXPECT_EQ(err, "");
    if (suite_test::have_program("ffmpeg")) {
      EXPECT_EQ(replay(read_hrd(e.stream)), "");
    }
  }
  EXPECT_GT(bits[0], 1.5 * bits[1]);
}

namespace {

std::string trace_headers(const std::vector<uint8_t>& stream) {
  const std::string file = write_temp(stream, "trace.264");
  std::string text;
  suite_test::run_command(
      "ffmpeg -hide_banner -f h264 -i " + file + " -c copy -bsf:v trace_headers -f null - 2>&1", &text);
  return text;
}

// Values of a header field in stream order, as trace_headers prints them.
std::vector<int64_t> field_values(const std::string& text, const std::string& name) {
  std::vector<int64_t> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line.substr(std::min(line.size(), line.find("] ") + 2)));
    std::vector<std::string> tok;
    for (std::string w; f >> w;) tok.push_back(w);
    if (tok.size() == 5 && tok[1] == name && tok[3] == "=") v.push_back(std::stoll(tok[4]));
  }
  return v;
}

h264_settings updatable_settings(int rate, bool hrd = true) {
  h264_settings s = rate_settings(mp_w, mp_h, 2, rate, hrd);
  s.idr_interval = 100;
  s.idr_frequency = 1;  // every I picture (each 100th) an IDR picture
  return s;
}

// Bit rate of the pictures with display indices [from, to).
double rate_between(const encoded& e, int from, int to) {
  double bits = 0;
  for (const access_unit& u : e.units)
    if (display_of(u) >= from && display_of(u) < to) bits += double(u.bytes.size()) * 8;
  return bits * fps / (to - from);
}

// Bit rate of the pictures before display index `split` and from it on.
std::pair<double, double> rates_around(const encoded& e, int split, int frames) {
  return {rate_between(e, 0, split), rate_between(e, split, frames)};
}

std::vector<uint8_t> moving_from_50(int w, int h, int n) { return moving_frame(w, h, n + 50); }

}  // namespace

// The HRD is described for the NAL and the VCL stream alike (the encoder writes no filler in
// the VCL count of a variable rate), and each buffering period carries the delays of both.
TEST(avc_rate_control, nal_and_vcl_hrd_parameters_with_both_buffering_delays) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  encode_options o;
  o.frames = 10;
  o.preview = false;
  const encoded e = encode(rate_settings(mp_w, mp_h, 2, 900000, true), o);
  ASSERT_TRUE(e.ok) << e.failure;
  const std::string text = trace_headers(e.stream);
  // ffmpeg shows the sequence parameter set of the stream's extradata and of its first packet.
  const auto nal = field_values(text, "nal_hrd_parameters_present_flag");
  const auto vcl = field_values(text, "vcl_hrd_parameters_present_flag");
  ASSERT_FALSE(nal.empty());
  EXPECT_EQ(nal, std::vector<int64_t>(nal.size(), 1));
  EXPECT_EQ(vcl, std::vector<int64_t>(nal.size(), 1));
  // Both HRDs of every set carry the same rate and buffer.
  for (const char* name : {"bit_rate_value_minus1[0]", "cpb_size_value_minus1[0]", "cbr_flag[0]"}) {
    const auto v = field_values(text, name);
    ASSERT_EQ(v.size(), 2 * nal.size()) << name;
    EXPECT_EQ(v, std::vector<int64_t>(v.size(), v[0])) << name;
  }
  // One buffering period at the IDR picture, with the NAL and the VCL delay.
  const auto delays = field_values(text, "initial_cpb_removal_delay[0]");
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_GT(delays[0], 0);
  EXPECT_EQ(delays[0], delays[1]);
  EXPECT_EQ(field_values(text, "initial_cpb_removal_delay_offset[0]"), (std::vector<int64_t>{0, 0}));
}

// A new bit rate and buffer handed in while encoding take effect at the next IDR picture: the
// pictures before it keep the old rate, those from it on meet the new one, and the parameter
// sets of that picture announce the new buffer.
TEST(avc_rate_control, new_rate_while_encoding_takes_effect_at_the_next_idr) {
  const int frames = 250;
  encode_options o;
  o.frames = frames;
  o.preview = false;
  o.update_at = 60;
  o.update = updatable_settings(1800000);
  const h264_settings s = updatable_settings(900000);
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  const auto [before, after] = rates_around(e, 100, frames);
  std::printf("before the update %.3f, after it %.3f of the target\n", before / s.bit_rate,
              after / o.update.bit_rate);
  EXPECT_NEAR(before / s.bit_rate, 1.0, 0.1) << before;
  EXPECT_NEAR(after / o.update.bit_rate, 1.0, 0.1) << after;
  std::string err;
  EXPECT_EQ(decode(e.stream, &err).size(), size_t(frames));
  EXPECT_EQ(err, "");
  if (!suite_test::have_program("ffmpeg")) return;
  const std::string text = trace_headers(e.stream);
  const auto values = field_values(text, "bit_rate_value_minus1[0]");
  const auto scales = field_values(text, "bit_rate_scale");
  ASSERT_EQ(values.size(), scales.size());
  ASSERT_GE(values.size(), 4u);  // NAL and VCL of the first and of the new sequence
  auto rate = [&](size_t i) { return double(values[i] + 1) * std::pow(2.0, 6 + double(scales[i])); };
  EXPECT_NEAR(rate(0), s.max_bit_rate, 64 << scales[0]);
  EXPECT_NEAR(rate(values.size() - 1), o.update.max_bit_rate, 64 << scales.back());
}

// Multipass across a settings update: the analysis pass goes on writing its statistics file
// through the update, one record per picture, and the encoding pass plans the pictures after
// the update at the new rate, with a buffer model and without. The records after the update
// count their buffer times from its IDR picture again. Planned as one clip with those before,
// the part before the update took 1.2 of its rate without a buffer; with one, the window check
// read the restart as a huge underflow ahead and sent the P pictures of the two seconds before
// the update to QP 51 (0.72 of the rate there, 1.2 before): each half of that part holds the
// rate too.
TEST(avc_multipass, statistics_and_plan_across_a_settings_update) {
  for (const bool hrd : {true, false}) {
    SCOPED_TRACE(hrd ? "with a buffer model" : "without a buffer model");
    working_folder wf(suite_test::make_temp_dir("avcupdate"));
    const int frames = 250;
    encode_options o;
    o.frames = frames;
    o.preview = false;
    o.init_options = 0x800;
    o.update_at = 60;
    o.update = updatable_settings(1800000, hrd);
    host_log.clear();
    ASSERT_TRUE(encode(updatable_settings(900000, hrd), o).ok);
    EXPECT_TRUE(host_log.mentions("H.264/AVC: analyzer pass ...")) << host_log.all();
    const stats_file f = read_stats(file_bytes("avcstat.log"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.records.size(), size_t(frames));

    host_log.clear();
    const encoded e = encode(updatable_settings(900000, hrd), o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_TRUE(host_log.mentions("H.264/AVC: encoder pass ...")) << host_log.all();
    EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();
    const auto [before, after] = rates_around(e, 100, frames);
    std::printf("before the update %.3f, after it %.3f of the target\n", before / 900000, after / 1800000);
    EXPECT_NEAR(before / 900000, 1.0, 0.05) << before;
    EXPECT_NEAR(after / 1800000, 1.0, 0.05) << after;
    EXPECT_NEAR(rate_between(e, 0, 50) / 900000, 1.0, 0.1);
    EXPECT_NEAR(rate_between(e, 50, 100) / 900000, 1.0, 0.1);
  }
}

// Init option 0x400 with the file-based passes names a part of the analysed clip (its first
// record and the number of records): the encoding pass codes those pictures from their
// records, with the types of the first pass, writes no statistics and leaves the file for the
// other parts. A part that the statistics do not hold is refused at Init and the file kept.
TEST(avc_multipass, part_of_the_clip_from_the_statistics_file) {
  working_folder wf(suite_test::make_temp_dir("avcpart"));
  ASSERT_TRUE(encode_file_mode(100).ok);
  const std::vector<uint8_t> whole = file_bytes("avcstat.log");
  const stats_file f = read_stats(whole);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.records.size(), 100u);
  // Pictures 50 (an IDR picture) to 80: the records 50 to 80 in coding order.
  int32_t range[2] = {50, 31};
  std::vector<int> want(31, 0);
  for (size_t r = 50; r <= 80; ++r) {
    const auto& w = f.records[r];
    ASSERT_GE(w[5], 50);
    ASSERT_LE(w[5], 80);
    want[size_t(w[5] - 50)] = std::min(w[0] + 1, 3);
  }
  encode_options o;
  o.frames = 31;
  o.source = moving_from_50;
  o.preview = false;
  o.init_options = 0xC00;
  o.init_entry = range;
  host_log.clear();
  const encoded e = encode(multipass_settings(), o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_TRUE(host_log.mentions("H.264/AVC: encoder pass ...")) << host_log.all();
  EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();
  EXPECT_EQ(types_by_display(e), want);
  EXPECT_EQ(file_bytes("avcstat.log"), whole);

  int32_t outside[2] = {100, 0};
  o.init_entry = outside;
  host_log.clear();
  EXPECT_FALSE(encode(multipass_settings(), o).ok);
  EXPECT_TRUE(host_log.mentions("H.264/AVC Error: the multipass statistics are refused")) << host_log.all();
  EXPECT_TRUE(host_log.mentions("no record from number 100 on")) << host_log.all();
  EXPECT_EQ(file_bytes("avcstat.log"), whole);
}

// The video types' own presets on noisy content hold the target rate, with a variable and with a
// constant rate. Strong temporal noise makes every picture a scene cut: the I pictures that
// follow each other took their QP from their own average and stopped at QP 48, so the rate
// stayed where the first picture put it whatever the target. A target below what QP 51 can
// reach is named at the end.
TEST(avc_rate_control, video_types_hold_the_rate_on_noisy_content) {
  const int w = 176, h = 144, frames = 75;
  struct Case {
    int type;  // baseline, main, high (progressive)
    int mode;  // bit_rate_mode: 0 constant, 2 variable
    int rate;
  } cases[] = {{0, 2, 1500000}, {0, 2, 3000000},  {0, 0, 1500000},  {2, 2, 1500000}, {2, 2, 3000000},
               {2, 0, 1500000}, {11, 2, 1500000}, {11, 2, 3000000}, {11, 0, 1500000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " mode " << c.mode << " rate " << c.rate);
    h264_settings s;
    std::memset(&s, 0, sizeof s);
    h264OutVideoDefaults(&s, c.type, 1);
    s.def_horizontal_size = w;
    s.def_vertical_size = h;
    s.level_id = 100;
    s.bit_rate_mode = c.mode;
    s.bit_rate = c.rate / 64 * 64;
    s.max_bit_rate = c.mode == 0 ? s.bit_rate : 2 * s.bit_rate;
    if (c.mode == 0) s.hrd_maintain = 1;
    s.bit_rate_buffer_size = s.max_bit_rate / 8;  // one second
    s.num_threads = 2;
    s.calc_quality = 0;
    h264OutVideoChkSettings(nullptr, &s, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL, 0);
    host_log.clear();
    encode_options o;
    o.frames = frames;
    o.source = noise_frame;
    o.preview = false;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    const double ratio = rate_of(e) / s.bit_rate;
    std::printf("type %d mode %d: %.3f of %d bit/s\n", c.type, c.mode, ratio, s.bit_rate);
    EXPECT_NEAR(ratio, 1.0, 0.1) << host_log.all();
  }
  // Far below what the coarsest quantiser gives: the closest rate, and a message that says so.
  h264_settings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = w;
  s.def_vertical_size = h;
  s.level_id = 100;
  s.bit_rate = 20032;
  s.max_bit_rate = 40064;
  s.num_threads = 2;
  h264OutVideoChkSettings(nullptr, &s, H264_CHECK_CORRECT | H264_CHECK_AUTO_LEVEL, 0);
  host_log.clear();
  encode_options o;
  o.frames = 30;
  o.source = noise_frame;
  o.preview = false;
  const encoded e = encode(s, o);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_GT(rate_of(e), 2 * s.bit_rate);
  EXPECT_TRUE(host_log.mentions("H.264/AVC Warning: the target rate of 20032 bit/s is out of reach"))
      << host_log.all();
}

// Field pictures under a buffer model: each field is an access unit of its own with its removal
// time one field after the other's; the buffer replayed from the stream's values neither
// underflows nor overflows, at a constant and at a variable rate.
TEST(avc_rate_control, field_pictures_keep_the_buffer) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  for (const int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    h264_settings s = rate_settings(mp_w, mp_h, mode, 700000, true);
    s.interlace_mode = 1;
    s.frame_mbs_mode = 1;
    s.entropy_coding_mode = 0;
    encode_options o;
    o.frames = 50;
    o.source = pan_frame;
    o.preview = false;
    const encoded e = encode(s, o);
    ASSERT_TRUE(e.ok) << e.failure;
    EXPECT_NEAR(rate_of(e) / s.bit_rate, 1.0, 0.1);
    const hrd_stream h = read_hrd(e.stream);
    EXPECT_EQ(h.units.size(), 2 * e.units.size());
    EXPECT_EQ(replay(h), "");
  }
}

// Field pairs in two passes: the first pass keeps one record per frame and the later pass codes
// each frame with its own record's type and near the planned rate.
TEST(avc_multipass, field_pairs_take_their_own_records) {
  h264_settings s = multipass_settings();
  s.interlace_mode = 1;
  s.frame_mbs_mode = 1;
  s.entropy_coding_mode = 0;
  s.idr_frequency = 2;
  meta_stream meta;
  ASSERT_TRUE(encode_pass(s, moving_frame, mp_frames, 1, &meta).ok);
  const stats_file f = read_stats(meta.written);
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.records.size(), size_t(mp_frames));
  std::vector<int> want(mp_frames, 0);
  for (size_t r = 0; r < f.records.size(); ++r) {
    want[size_t(f.records[r][5])] = std::min(f.records[r][0] + 1, 3);
    if (f.records[r][5] == 10) set_word(&meta.written, r, 0, 0);  // the host makes picture 10 an I picture
  }
  ASSERT_EQ(want[10], 2);
  want[10] = 1;
  meta.stored = meta.written;
  meta.exists = true;
  host_log.clear();
  encoded e = encode_pass(s, noise_frame, mp_frames, 2, &meta);
  ASSERT_TRUE(e.ok) << e.failure;
  EXPECT_EQ(types_by_display(e), want);
  EXPECT_FALSE(host_log.mentions("do not match")) << host_log.all();
}

// A user-data item waiting for the next parameter sets must reach the stream when the picture
// that carries it is coded again at a higher QP (noise against a buffer of a few pictures), in
// frames and in field pairs.
TEST(avc_rate_control, user_data_survives_coding_a_picture_again) {
  for (const int interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "field pairs" : "frames");
    h264_settings s = rate_settings(mp_w, mp_h, 0, 200000, true, 0.12);
    s.idr_interval = 2;  // parameter sets with every second picture
    s.reordering_delay = 1;
    s.use_b_slices = 0;
    s.interlace_mode = interlace;
    s.frame_mbs_mode = interlace;
    void* enc = h264OutVideoNew(lookup, &s);
    ASSERT_NE(enc, nullptr);
    byte_sink out;
    ASSERT_EQ(h264OutVideoInit(enc, &out.bs, 0, nullptr), 0);
    std::vector<uint8_t> payload(24);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(0x30 + i);  // UUID and text
    h264_user_data item{2, intptr_t(payload.size()), payload.data(), 0, 0};
    void* opts[1] = {&item};
    const int frames = 6;
    for (int n = 0; n < frames; ++n) {
      const auto pic = noise_frame(mp_w, mp_h, n);
      ASSERT_EQ(h264OutVideoPutFrame(enc, pic.data(), mp_w, mp_w, mp_h, fcc("I420"),
                                     n == 1 ? H264_FRAME_OPT_SEI_USER_DATA : 0u, n == 1 ? opts : nullptr),
                0);
    }
    ASSERT_EQ(h264OutVideoDone(enc, 0), 0);
    h264OutVideoFree(enc);
    EXPECT_NE(std::search(out.bytes.begin(), out.bytes.end(), payload.begin(), payload.end()),
              out.bytes.end());
    std::string err;
    EXPECT_EQ(decode(out.bytes, &err).size(), size_t(frames));
    EXPECT_EQ(err, "");
  }
}

namespace {

// Mean QP and count of each picture type (0 I, 1 P, 2 B, 3 reference B) over the statistics
// records; `skip_first` leaves out picture 0, sized before anything is known of the content.
struct type_qps {
  double mean[4] = {};
  int count[4] = {};
};
type_qps qp_by_type(const std::vector<uint8_t>& b, bool skip_first) {
  type_qps q;
  double sum[4] = {};
  for (size_t r = 0; 8 + 68 * (r + 1) <= b.size(); ++r) {
    const int t = word_of(b, r, 0);
    EXPECT_TRUE(t >= 0 && t <= 3) << "record " << r;
    if (t < 0 || t > 3 || (skip_first && word_of(b, r, 5) == 0)) continue;
    sum[t] += word_of(b, r, 4);
    ++q.count[t];
  }
  for (int t = 0; t < 4; ++t) q.mean[t] = q.count[t] ? sum[t] / q.count[t] : 0;
  return q;
}

struct reference_case {
  const char* name;
  frame_source source;
  double least_gap, most_gap;  // QP of the B pictures nothing references over that of the P pictures
};

class AvcReferencedPictures : public testing::TestWithParam<reference_case> {};

}  // namespace

// In one pass, pictures that later ones predict well from take a finer quantiser than their
// type alone gives them: on a pan the P pictures sit well below the B pictures nothing
// references; on content the next pictures take little from, the gap stays near the type's.
TEST_P(AvcReferencedPictures, AnchorsOfPredictableContentAreCodedFiner) {
  const reference_case c = GetParam();
  meta_stream meta;
  encoded e = encode_pass(rate_settings(352, 288, 2, 600000, true), c.source, 60, 1, &meta);
  ASSERT_TRUE(e.ok) << e.failure;
  const std::vector<uint8_t>& b = meta.written;
  ASSERT_GE(b.size(), size_t(8 + 68));
  const type_qps q = qp_by_type(b, false);
  ASSERT_GT(q.count[1], 0);
  ASSERT_GT(q.count[2], 0);
  const double gap = q.mean[2] - q.mean[1];
  std::printf("%s: B over P %.2f QP\n", c.name, gap);
  EXPECT_GE(gap, c.least_gap) << c.name;
  EXPECT_LE(gap, c.most_gap) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Clips, AvcReferencedPictures,
                         // Without the finer anchors the pan's gap was 1.9 QP.
                         testing::Values(reference_case{"pan", pan_frame, 3.0, 8.0},
                                         reference_case{"natural", moving_frame, 0.5, 2.5}),
                         [](const testing::TestParamInfo<reference_case>& i) { return i.param.name; });

namespace {

struct intra_case {
  const char* name;
  frame_source source;
  // Mean QP of the P pictures that end a period less that of the later I pictures.
  double least_lead, most_lead;
};

// Mean QP of the P pictures each followed by an I picture as the next anchor (display order),
// leaving out the first period, sized before anything is known of the content.
double last_p_qp(const std::vector<uint8_t>& b) {
  std::vector<std::pair<int32_t, int32_t>> anchors;  // display number, record
  for (size_t r = 0; 8 + 68 * (r + 1) <= b.size(); ++r) {
    const int t = word_of(b, r, 0);
    if (t == 0 || t == 1) anchors.push_back({word_of(b, r, 5), int32_t(r)});
  }
  std::sort(anchors.begin(), anchors.end());
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i + 1 < anchors.size(); ++i) {
    const size_t r = size_t(anchors[i].second), next = size_t(anchors[i + 1].second);
    if (word_of(b, r, 0) != 1 || word_of(b, next, 0) != 0 || anchors[i].first < 12) continue;
    sum += word_of(b, r, 4);
    ++n;
  }
  return n ? sum / n : 0;
}

class AvcIntraPeriodLead : public testing::TestWithParam<intra_case> {};

}  // namespace

// In one pass an I picture that the pictures of its period keep predicting from, through the
// anchors between, is coded finer than the P picture that ends a period, which only the
// pictures up to the next I picture lean on (a P picture early in its period feeds the anchors
// after it, and is coded finer than that); where each picture takes little from the one
// before, the I picture gets no more than the type's own step.
TEST_P(AvcIntraPeriodLead, IPicturesOfPredictableContentLeadTheirPeriod) {
  const intra_case c = GetParam();
  h264_settings s = rate_settings(352, 288, 2, 600000, true);
  s.idr_interval = 12;
  meta_stream meta;
  encoded e = encode_pass(s, c.source, 72, 1, &meta);
  ASSERT_TRUE(e.ok) << e.failure;
  const type_qps q = qp_by_type(meta.written, true);
  ASSERT_GE(q.count[0], 4);
  ASSERT_GT(q.count[1], 0);
  const double lead = last_p_qp(meta.written) - q.mean[0];
  std::printf("%s: I under the last P of a period %.2f QP (under all P %.2f)\n", c.name, lead,
              q.mean[1] - q.mean[0]);
  EXPECT_GE(lead, c.least_lead) << c.name;
  EXPECT_LE(lead, c.most_lead) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Clips, AvcIntraPeriodLead,
                         // An I picture counted like a P picture led the P picture that ends
                         // the pan's period by 1.5 QP.
                         testing::Values(intra_case{"pan", pan_frame, 2.0, 8.0},
                                         intra_case{"noise", noise_frame, -1.0, 1.0}),
                         [](const testing::TestParamInfo<intra_case>& i) { return i.param.name; });

// One pass over a photograph's pan with the settings of a playback file: an I picture every 33,
// B pictures between anchors, a constant-rate buffer of 3.5 seconds that starts 90 % full. Each
// I picture costs many pictures' share of the rate; the spending keeps to the clock, so the
// buffer stays near where it started and the P pictures after an I picture are not pushed
// coarser than the rest of their period. Counted against their own intra cost, the I pictures'
// bits left the model planning too fine: the rate 7 % over, the buffer 41 to 58 % full at each I
// picture, and the first P picture of a period up to 6 QP above the period's median.
TEST(avc_rate_control, intra_periods_keep_the_buffer_and_the_quantiser_steady) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to read the buffering periods";
  constexpr int period = 33, frames = 16 * period;
  h264_settings s = level_settings(352, 288, 9);
  s.frame_rate = fps;
  s.idr_interval = period;
  s.bit_rate_mode = 0;
  s.hrd_maintain = 1;
  s.vbv_buffer_units = 1;
  s.bit_rate = s.max_bit_rate = 200000 / 64 * 64;
  s.bit_rate_buffer_size = int32_t(s.bit_rate * 3.5) / 16 * 16;
  s.vbv_buffer_fullness = s.bit_rate_buffer_size / 10;  // missing: 90 % full
  s.vbv_buffer_fullness_trg = s.bit_rate_buffer_size;
  s.calc_quality = 0;
  s.write_seq_end_code = 0;
  meta_stream meta;
  encoded e = encode_pass(s, photo_pan_frame, frames, 1, &meta);
  ASSERT_TRUE(e.ok) << e.failure;
  const hrd_stream h = read_hrd(e.stream);
  ASSERT_EQ(replay(h), "");
  // The buffer's fullness when each I picture is removed, from its buffering period.
  std::vector<double> full;
  for (const hrd_unit& u : h.units)
    if (u.initial_delay >= 0) full.push_back(double(u.initial_delay) / 90000 * h.R / h.S);
  ASSERT_EQ(full.size(), size_t(frames / period));
  // P QPs by display number, from the statistics.
  std::vector<std::pair<int32_t, int32_t>> p;
  const std::vector<uint8_t>& b = meta.written;
  for (size_t r = 0; 8 + 68 * (r + 1) <= b.size(); ++r)
    if (word_of(b, r, 0) == 1) p.push_back({word_of(b, r, 5), word_of(b, r, 4)});
  std::sort(p.begin(), p.end());
  // Per later period: the first P picture's QP less the median of its period's P pictures.
  double worst_jump = 0;
  for (int k = 2; k < frames / period; ++k) {
    std::vector<int32_t> qps;
    int32_t first = -1;
    for (const auto& [n, qp] : p)
      if (n / period == k) {
        if (first < 0) first = qp;
        qps.push_back(qp);
      }
    ASSERT_FALSE(qps.empty());
    std::nth_element(qps.begin(), qps.begin() + qps.size() / 2, qps.end());
    worst_jump = std::max(worst_jump, double(first - qps[qps.size() / 2]));
  }
  std::printf("rate %.3f of the target; fullness at the I pictures", rate_of(e) / s.bit_rate);
  for (double f : full) std::printf(" %.2f", f);
  std::printf("; first P over its period's median: at most %.0f QP\n", worst_jump);
  EXPECT_NEAR(rate_of(e) / s.bit_rate, 1.0, 0.04);
  // From the third I picture on: the first period is planned before anything is measured.
  for (size_t k = 2; k < full.size(); ++k) EXPECT_GE(full[k], 0.65) << "I picture " << k;
  EXPECT_LE(worst_jump, 2);
}
