// Intra streams decoded by libavcodec in process: no error, and every decoded picture equal to
// the encoder's reconstruction byte for byte, over a matrix of settings; the same stream for any
// thread count and processor level.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "avc_mb/init.h"
#include "avc_mbcode/intra_coder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace avc;

namespace {

// A picture with gradients, edges, texture and flat areas that moves from frame to frame.
std::vector<uint8_t> make_frame(int w, int h, int n, unsigned seed) {
  // I420 in one block: the luma plane, then U, then V, each chroma plane a quarter of the luma. At
  // 100x60 that is 6000 + 1500 + 1500 bytes. Width and height must be even for the plane offsets
  // to hold.
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  // Seeding from the picture number alone gives a picture the same noise on every call, which the
  // comparisons between separate encodes rest on.
  std::mt19937 rng(seed + unsigned(n) * 7919u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = (x * 3 + y * 2 + n * 5) & 255;
      // Noise cells are 11x9, so their edges fall inside macroblocks, and they move two pixels
      // left per picture. The assignments below overwrite this one, so their order decides what
      // stays visible.
      if (((x + n * 2) / 11 + y / 9) % 3 == 0) v = 40 + int(rng() % 160);
      if (x > w / 2 && y < h / 3) v = 200;
      if (std::hypot(x - w / 3.0, y - h / 2.0) < h / 5.0) v = 20 + (x ^ y) % 30;
      f[size_t(y) * w + x] = uint8_t(v);
    }
  uint8_t* u = f.data() + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // The remainder can be negative, from -59 to 59, so U stays within 39 to 165 and the cast
      // never wraps.
      u[y * (w / 2) + x] = uint8_t(128 + ((x * 5 - y * 3 + n) % 60) - 30 + int(rng() % 9));
      v[y * (w / 2) + x] = uint8_t((x * y + n * 3) & 255);
    }
  return f;
}

// Both vectors use the same index: units[i] and recon[i] come from the same encode call.
struct encoded {
  std::vector<std::vector<uint8_t>> units;  // access units
  std::vector<std::vector<uint8_t>> recon;  // I420 per picture
};

using frame_source = std::vector<uint8_t> (*)(int w, int h, int n, unsigned seed);

// Extremes: flat black and white macroblocks, a one-pixel checkerboard, hard stripes.
std::vector<uint8_t> extreme_frame(int w, int h, int n, unsigned) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The kinds run along diagonals and advance by one per picture, so over four pictures a
      // macroblock position takes each kind once.
      const int mb = (x / 16 + y / 16 + n) % 4;
      uint8_t v = mb == 0   ? 255
                  : mb == 1 ? 0
                  : mb == 2 ? uint8_t(((x ^ y) & 1) * 255)
                            : uint8_t((x / 2 % 2) * 255);
      f[size_t(y) * w + x] = v;
    }
  // The runs of three samples ignore row ends. With 32 chroma samples per row at 64x48 the pattern
  // shifts by two samples from row to row.
  for (size_t i = size_t(w) * h; i < f.size(); ++i) f[i] = uint8_t(((i / 3) % 2) * 255);
  return f;
}

// Codes `frames` pictures with a fresh coder. The kernels are chosen for cpu_level before the
// coder is set up, and the source seed is fixed, so two calls differ only in the settings and the
// level.
encoded encode(const intra_coder_params& p, int frames, int cpu_level = 6, frame_source source = make_frame) {
  kernels_init(cpu_level);
  intra_coder c;
  const char* err = c.init(p);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The message is
  // streamed only on failure, when err is not null.
  EXPECT_EQ(err, nullptr) << err;
  encoded e;
  // An empty result compares as equal in decode_and_compare (0 of 0 pictures), so the failure
  // recorded above is what reports a refused setup.
  if (err) return e;
  for (int n = 0; n < frames; ++n) {
    std::vector<uint8_t> f = source(p.width, p.height, n, 1);
    const uint8_t* u = f.data() + size_t(p.width) * p.height;
    const uint8_t* v = u + size_t(p.width / 2) * (p.height / 2);
    e.units.push_back(c.encode(f.data(), p.width, u, v, p.width / 2, n == 0));
    e.recon.emplace_back();
    c.reconstruction(e.recon.back());
  }
  return e;
}

// Decodes the access units; returns an error text, or "" when every picture equals the recon.
std::string decode_and_compare(const encoded& e, int w, int h) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return "no H.264 decoder";
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // AV_EF_EXPLODE makes the decoder return an error instead of carrying on past damage.
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL | AV_EF_CRCCHECK;
  // Concealment stays at its default: with it off, libavcodec flags every multi-slice picture
  // as corrupt (x264's streams too). Concealed samples would fail the comparison anyway.
  if (avcodec_open2(ctx, codec, nullptr) < 0) return "cannot open decoder";
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string err;
  size_t got = 0;
  // Takes every picture that is ready. `got` lives outside the lambda and keeps counting across
  // calls, so pictures are matched to the reconstructions by output order.
  auto drain = [&]() {
    while (err.empty()) {
      int r = avcodec_receive_frame(ctx, frame);
      // EAGAIN means the decoder wants another packet, EOF that the final flush is complete;
      // neither is a failure.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        err = "receive failed";
        break;
      }
      if (frame->decode_error_flags) {
        err = "decode error flags on picture " + std::to_string(got);
        break;
      }
      // The size compared is the cropped one: 100x60 is coded as 112x64, so wrong cropping values
      // in the stream fail here.
      if (frame->width != w || frame->height != h || frame->format != AV_PIX_FMT_YUV420P) {
        err = "wrong picture format";
        break;
      }
      if (got >= e.recon.size()) {
        err = "too many pictures";
        break;
      }
      const std::vector<uint8_t>& rec = e.recon[got];
      // The reconstruction is packed without padding while the decoder's rows are linesize apart.
      // For 100x60 the planes start at 0, 6000 and 7500.
      size_t off = 0;
      for (int c = 0; c < 3 && err.empty(); ++c) {
        const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
        for (int y = 0; y < ph && err.empty(); ++y) {
          const uint8_t* d = frame->data[c] + ptrdiff_t(y) * frame->linesize[c];
          for (int x = 0; x < pw; ++x)
            if (d[x] != rec[off + size_t(y) * pw + x]) {
              // Only the first difference is reported; setting err also ends the row, plane and
              // receive loops.
              err = "picture " + std::to_string(got) + " plane " + std::to_string(c) + " differs at " +
                    std::to_string(x) + "," + std::to_string(y) + ": decoded " + std::to_string(d[x]) +
                    " recon " + std::to_string(rec[off + size_t(y) * pw + x]);
              break;
            }
        }
        off += size_t(pw) * ph;
      }
      ++got;
      av_frame_unref(frame);
    }
  };
  for (const auto& au : e.units) {
    // av_new_packet adds the zeroed padding that libavcodec's bit readers need behind the data;
    // pointing the packet at the vector would lack it.
    av_new_packet(pkt, int(au.size()));
    std::copy(au.begin(), au.end(), pkt->data);
    if (avcodec_send_packet(ctx, pkt) < 0 && err.empty()) err = "decoder refused access unit";
    av_packet_unref(pkt);
    drain();
  }
  // A null packet starts draining, which releases pictures the decoder still holds back.
  avcodec_send_packet(ctx, nullptr);
  drain();
  // Catches pictures that vanished without an error; an earlier error keeps its own text.
  if (err.empty() && got != e.recon.size())
    err = "decoded " + std::to_string(got) + " of " + std::to_string(e.recon.size()) + " pictures";
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return err;
}

// The rows are positional, so a new field must go in at the same place in every initializer.
// `sizes` is a mask of the intra_size flags.
struct matrix_case {
  const char* name;
  int w, h, qp, sizes, t8, cip, deblock, alpha, beta, slices, threads, cqp;
  // The profile_idc: 100 is High, 77 Main and 66 Baseline. Being last with a default, it can be
  // left out of a row.
  int profile = 100;
};

intra_coder_params to_params(const matrix_case& m) {
  intra_coder_params p;
  p.width = m.w;
  p.height = m.h;
  p.qp = m.qp;
  p.intra_sizes = m.sizes;
  p.transform_8x8 = m.t8;
  p.constrained_intra = m.cip;
  p.deblock_mode = m.deblock;
  p.alpha_offset = m.alpha;
  p.beta_offset = m.beta;
  p.slices = m.slices;
  p.threads = m.threads;
  p.chroma_qp_offset = m.cqp;
  p.profile_idc = m.profile;
  // A positive offset gives Cr a different value from Cb: 5 becomes 2, while 0 and -7 are used for
  // both. The Main and Baseline rows keep 0, since a separate Cr offset needs High.
  p.cr_qp_offset = m.cqp > 0 ? m.cqp - 3 : m.cqp;
  return p;
}

// GoogleTest finds this through the argument's namespace and prints the name instead of the
// struct's raw bytes.
void PrintTo(const matrix_case& m, std::ostream* os) { *os << m.name; }

constexpr int I16 = intra_size_16x16, I4 = intra_size_4x4, I8 = intra_size_8x8;

// Rows with I8 must also set t8, or init refuses them. The 64x48 rows with 4 slices ask for more
// slices than the picture's three macroblock rows.
const matrix_case matrix[] = {
    // name, w, h, qp, sizes, t8, cip, deblock, alpha, beta, slices, threads, cqp
    {"i16_qp26", 64, 48, 26, I16, 0, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp0", 64, 48, 0, I16, 0, 0, 1, 0, 0, 1, 1, 0},
    {"i16_qp51", 64, 48, 51, I16, 0, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp12", 64, 48, 12, I4, 0, 0, 1, 0, 0, 1, 1, 0},
    {"i4_qp40", 64, 48, 40, I4, 0, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp26", 64, 48, 26, I8, 1, 0, 1, 0, 0, 1, 1, 0},
    {"i8_qp0", 64, 48, 0, I8, 1, 0, 1, 0, 0, 1, 1, 0},
    {"all_sizes_odd_size", 100, 60, 26, I16 | I4 | I8, 1, 0, 0, 0, 0, 1, 1, 0},
    {"all_sizes_qp51", 100, 60, 51, I16 | I4 | I8, 1, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_on_qp40", 64, 48, 40, I16 | I4, 0, 0, 0, 0, 0, 1, 1, 0},
    {"deblock_offsets", 100, 60, 36, I16 | I4 | I8, 1, 0, 0, 6, -6, 1, 1, 0},
    {"deblock_offsets_neg", 64, 48, 30, I16 | I4, 0, 0, 0, -3, 4, 4, 1, 0},
    {"deblock_within_slices", 100, 60, 34, I16 | I4 | I8, 1, 0, 2, 2, 2, 4, 1, 0},
    {"slices4_deblock", 64, 48, 26, I16 | I4, 0, 0, 0, 0, 0, 4, 1, 0},
    {"constrained_intra", 64, 48, 26, I16 | I4 | I8, 1, 1, 0, 0, 0, 1, 1, 0},
    {"threads4", 100, 60, 26, I16 | I4 | I8, 1, 0, 0, 0, 0, 1, 4, 0},
    {"threads4_slices4", 100, 60, 20, I16 | I4, 0, 0, 2, 0, 0, 4, 4, 0},
    {"chroma_offset", 64, 48, 30, I16 | I4, 0, 0, 0, 0, 0, 1, 1, 5},
    {"chroma_offset_neg_qp12", 64, 48, 12, I16 | I4 | I8, 1, 0, 0, 0, 0, 1, 1, -7},
    {"tiny_16x16", 16, 16, 26, I16 | I4 | I8, 1, 0, 0, 0, 0, 1, 1, 0},
    {"narrow_18x34", 18, 34, 22, I16 | I4 | I8, 1, 0, 0, 0, 0, 2, 1, 0},
    {"baseline", 64, 48, 28, I16 | I4, 0, 1, 0, 0, 0, 2, 1, 0, 66},
    {"main_qp0", 64, 48, 0, I16 | I4, 0, 0, 0, 0, 0, 1, 1, 0, 77},
};

class avc_intra_oracle : public ::testing::TestWithParam<matrix_case> {};

}  // namespace

TEST_P(avc_intra_oracle, decodes_exactly) {
  const matrix_case& m = GetParam();
  encoded e = encode(to_params(m), 3);
  // Stops here when setup failed, since an empty result would pass the comparison below.
  ASSERT_EQ(e.units.size(), 3u);
  EXPECT_EQ(decode_and_compare(e, m.w, m.h), "");
}

INSTANTIATE_TEST_SUITE_P(matrix, avc_intra_oracle, ::testing::ValuesIn(matrix),
                         [](const ::testing::TestParamInfo<matrix_case>& i) {
                           // Becomes part of the test's name, so row names must be unique and hold
                           // only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST(avc_intra_oracle_stream, same_bytes_for_any_threads_and_cpu_level) {
  for (int slices : {1, 4}) {
    matrix_case m = {"", 100, 60, 30, I16 | I4 | I8, 1, 0, 0, 1, 1, slices, 1, 0};
    // One thread at level 0 is the reference. It is checked against libavcodec first, so byte
    // equality carries that result over to the other 14 combinations of each slice count.
    const encoded ref = encode(to_params(m), 2, 0);
    ASSERT_EQ(decode_and_compare(ref, m.w, m.h), "");
    for (int level = 0; level <= 6; ++level)
      for (int threads : {1, 4}) {
        m.threads = threads;
        const encoded e = encode(to_params(m), 2, level);
        EXPECT_EQ(e.units, ref.units) << "level " << level << " threads " << threads << " slices " << slices;
        EXPECT_EQ(e.recon, ref.recon) << "level " << level << " threads " << threads << " slices " << slices;
      }
  }
}

TEST(avc_intra_oracle_stream, extreme_pictures_at_the_lowest_qps) {
  for (int sizes : {I16, I4, I8, I16 | I4 | I8})
    for (int qp : {0, 1, 4}) {
      for (int profile : {77, 100}) {
        // Intra 8x8 needs the 8x8 transform, which Main does not have.
        if (profile == 77 && (sizes & I8)) continue;
        matrix_case m = {"", 64, 48, qp, sizes, (sizes & I8) ? 1 : 0, 0, 0, 0, 0, 1, 1, 0, profile};
        // Four pictures, one full cycle of the macroblock kinds in extreme_frame.
        const encoded e = encode(to_params(m), 4, 6, extreme_frame);
        EXPECT_EQ(decode_and_compare(e, m.w, m.h), "")
            << "sizes " << sizes << " qp " << qp << " profile " << profile;
      }
    }
}

// Each refused set has one fault: QP above 51, an odd width, then intra 8x8 without its transform.
// The same coder must accept the corrected set at the end, so a refusal may not leave it unusable.
TEST(avc_intra_oracle_stream, refuses_bad_parameters) {
  intra_coder c;
  intra_coder_params p;
  p.width = 64;
  p.height = 48;
  p.qp = 52;
  EXPECT_NE(c.init(p), nullptr);
  p.qp = 26;
  p.width = 63;
  EXPECT_NE(c.init(p), nullptr);
  p.width = 64;
  p.intra_sizes = I8;
  EXPECT_NE(c.init(p), nullptr);
  p.transform_8x8 = 1;
  EXPECT_EQ(c.init(p), nullptr);
}
