// Auxiliary (alpha) coded pictures: yuva420p input through avc_encode and the alpha plane through
// the exported frame call. trace_headers reads the sequence parameter set extension and the
// auxiliary slices (NAL type 19) after each picture's slices; libavcodec, which leaves the
// auxiliary pictures out, decodes the primary pictures exactly to the reconstruction; and the
// auxiliary slices, given a monochrome sequence parameter set and the primary NAL types, decode
// by themselves to the alpha planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "encode_support.h"
#include "suite_test/test_env.h"

using namespace enc_test;

namespace {

struct nal {
  int type = 0;
  std::vector<uint8_t> bytes;  // header byte and payload, as in the stream
};

std::vector<nal> split_nals(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<nal> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;
    nal n;
    n.bytes.assign(s.begin() + ptrdiff_t(starts[k]), s.begin() + ptrdiff_t(end));
    n.type = n.bytes.empty() ? -1 : n.bytes[0] & 31;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& r) {
  std::vector<uint8_t> e;
  int zeros = 0;
  for (uint8_t b : r) {
    if (zeros >= 2 && b <= 3) {
      e.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    e.push_back(b);
  }
  return e;
}

struct bits_in {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  uint32_t bit() {
    const uint32_t v = (b[pos >> 3] >> (7 - (pos & 7))) & 1;
    ++pos;
    return v;
  }
  uint32_t get(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int lead = 0;
    while (bit() == 0) ++lead;
    return (1u << lead) - 1 + get(lead);
  }
};

struct bits_out {
  std::vector<uint8_t> b;
  int used = 8;
  void bit(uint32_t v) {
    if (used == 8) b.push_back(0), used = 0;
    b.back() |= uint8_t((v & 1) << (7 - used++));
  }
  void put(uint32_t v, int n) {
    while (n-- > 0) bit(v >> n);
  }
  void ue(uint32_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    put(0, len);
    put(v + 1, len + 1);
  }
};

// The sequence parameter set with chroma_format_idc 0: the auxiliary pictures' own format.
std::vector<uint8_t> monochrome_sps(const std::vector<uint8_t>& sps_nal) {
  const std::vector<uint8_t> rbsp = unescape(sps_nal.data() + 1, sps_nal.size() - 1);
  size_t stop = rbsp.size() * 8;
  while (stop > 0 && !((rbsp[(stop - 1) >> 3] >> (7 - ((stop - 1) & 7))) & 1)) --stop;
  --stop;  // rbsp_stop_one_bit
  bits_in in{rbsp};
  bits_out out;
  // Monochrome pictures are High profile pictures.
  const uint32_t profile = in.get(8);
  out.put(std::max(profile, 100u), 8);
  in.get(8);
  out.put(0, 8);          // constraint flags
  out.put(in.get(8), 8);  // level
  out.ue(in.ue());        // seq_parameter_set_id
  if (profile >= 100) {
    EXPECT_EQ(in.ue(), 1u) << "4:2:0 primary pictures";
    out.ue(0);
    out.ue(in.ue());        // bit_depth_luma_minus8
    out.ue(in.ue());        // bit_depth_chroma_minus8
    out.put(in.get(1), 1);  // qpprime_y_zero_transform_bypass_flag
    EXPECT_EQ(in.bit(), 0u) << "a sequence scaling matrix";
  } else {
    out.ue(0);
    out.ue(0);
    out.ue(0);
    out.bit(0);
  }
  out.bit(0);
  out.ue(in.ue());  // log2_max_frame_num_minus4
  const uint32_t poc_type = in.ue();
  out.ue(poc_type);
  EXPECT_NE(poc_type, 1u);
  if (poc_type == 0) out.ue(in.ue());
  out.ue(in.ue());    // max_num_ref_frames
  out.bit(in.bit());  // gaps_in_frame_num_value_allowed_flag
  out.ue(in.ue());    // pic_width_in_mbs_minus1
  out.ue(in.ue());    // pic_height_in_map_units_minus1
  const uint32_t frame_mbs_only = in.bit();
  out.bit(frame_mbs_only);
  if (!frame_mbs_only) out.bit(in.bit());
  out.bit(in.bit());  // direct_8x8_inference_flag
  const uint32_t cropping = in.bit();
  out.bit(cropping);
  // Monochrome pictures crop in single samples (rows of fields), 4:2:0 ones in chroma samples.
  if (cropping)
    for (int i = 0; i < 4; ++i) out.ue(2 * in.ue());
  while (in.pos < stop) out.bit(in.bit());
  out.bit(1);
  std::vector<uint8_t> n = escape(out.b);
  n.insert(n.begin(), sps_nal[0]);
  return n;
}

// The auxiliary pictures as a stream of their own: parameter sets (monochrome), and every
// auxiliary slice with the NAL type of its primary picture's slices.
std::vector<uint8_t> auxiliary_stream(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  int primary = 0;
  for (const nal& n : split_nals(stream)) {
    std::vector<uint8_t> b;
    if (n.type == 7) b = monochrome_sps(n.bytes);
    if (n.type == 8) b = n.bytes;
    if (n.type == 1 || n.type == 5) primary = n.type;
    if (n.type == 19) {
      b = n.bytes;
      b[0] = uint8_t((b[0] & 0xE0) | primary);
    }
    if (b.empty()) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) sse += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  return sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sse);
}

// Moving pictures with a moving alpha: a soft disc over a ramp and hard-edged blocks.
std::vector<uint8_t> alpha_plane(int w, int h, int n) {
  std::vector<uint8_t> a(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = x - w / 2.0 - 3 * n, dy = y - h / 2.0 + 2 * n;
      const double disc = std::max(0.0, 1.0 - std::sqrt(dx * dx + dy * dy) / (h / 2.0));
      int v = int(40 + 200 * disc + (x + 2 * n) % 16);
      if (((x + 5 * n) / 24 + y / 24) % 5 == 0) v = (y / 24) % 2 ? 0 : 255;
      a[size_t(y) * w + x] = uint8_t(std::clamp(v, 0, 255));
    }
  return a;
}

}  // namespace

// avc_encode codes yuva420p input with auxiliary pictures: every access unit carries its alpha
// picture's slices after its own, one per slice; the primary pictures decode exactly to --recon
// and the alpha pictures, decoded by themselves, to the alpha planes.
TEST(avc_aux, alpha_pictures_through_avc_encode) {
  if (!suite_test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int W = 176, H = 144, frames = 6;
  std::vector<uint8_t> clip;
  std::vector<std::vector<uint8_t>> alphas;
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t> pic = moving_frame(W, H, n);
    alphas.push_back(alpha_plane(W, H, n));
    clip.insert(clip.end(), pic.begin(), pic.end());
    clip.insert(clip.end(), alphas.back().begin(), alphas.back().end());
  }
  const std::string in = write_temp(clip, "alpha.yuv");
  std::vector<uint8_t> alpha_clip;
  for (const auto& a : alphas) alpha_clip.insert(alpha_clip.end(), a.begin(), a.end());
  const std::string alpha_in = write_temp(alpha_clip, "alpha.gray");
  // Intra-only streams without masking: each alpha picture is coded as the same plane in a
  // monochrome stream of those settings would be.
  struct {
    const char* options;
    int slices;
    bool as_monochrome;
  } rows[] = {
      {"", 1, false},  // CABAC, B pictures
      {"entropy_coding_mode=0 slice_arg=3", 3, false},
      {"-t main slice_arg=2 aux_picture=2,8,1,16,240 use_deblocking_filter=0", 2, false},
      {"idr_interval=1 adaptive_quant_strength=0,0,0 slice_arg=2", 2, true},
      {"idr_interval=1 adaptive_quant_strength=0,0,0 entropy_coding_mode=0", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    const std::string out = in + ".264", rec = in + ".rec";
    std::string text;
    ASSERT_EQ(suite_test::run_command(
                  std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + in + " -w " + std::to_string(W) +
                      " -h " + std::to_string(H) + " --pix yuva420p -o " + out + " --recon " + rec +
                      " bit_rate_mode=1 quant_pI=20 quant_pP=22 quant_pB=24 " + row.options + " 2>&1",
                  &text),
              0)
        << text;
    const std::vector<uint8_t> stream = read_file(out);
    // The extension and the auxiliary slices as trace_headers reads them.
    std::string trace;
    suite_test::run_command(
        "ffmpeg -hide_banner -f h264 -i " + out + " -c copy -bsf:v trace_headers -f null - 2>&1", &trace);
    EXPECT_NE(trace.find("aux_format_idc"), std::string::npos) << trace.substr(0, 4000);
    EXPECT_EQ(trace.find("rror"), std::string::npos) << trace.substr(0, 4000);
    int aux_slices = 0;
    for (size_t at = trace.find(" nal_unit_type "); at != std::string::npos;
         at = trace.find(" nal_unit_type ", at + 1))
      aux_slices += trace.compare(trace.find('\n', at) - 5, 5, " = 19") == 0;
    EXPECT_EQ(aux_slices, frames * row.slices);
    // In each access unit the alpha picture's slices follow all of the primary's.
    std::string order;
    for (const nal& n : split_nals(stream))
      order += n.type == 9                  ? '|'
               : n.type == 7                ? 's'
               : n.type == 13               ? 'x'
               : n.type == 1 || n.type == 5 ? 'p'
               : n.type == 19               ? 'a'
                                            : '.';
    const std::string unit =
        "|" + std::string(size_t(row.slices), 'p') + std::string(size_t(row.slices), 'a');
    size_t units = 0;
    for (size_t at = order.find('|'); at != std::string::npos; at = order.find('|', at + 1)) {
      std::string u = order.substr(at, order.find('|', at + 1) - at);
      for (const char c : {'.', 's', 'x'}) u.erase(std::remove(u.begin(), u.end(), c), u.end());
      EXPECT_EQ(u, unit) << order;
      ++units;
    }
    EXPECT_EQ(units, size_t(frames)) << order;
    // Every sequence parameter set is followed by its extension.
    EXPECT_GE(std::count(order.begin(), order.end(), 'x'), 1) << order;
    for (size_t at = order.find('s'); at != std::string::npos; at = order.find('s', at + 1))
      EXPECT_EQ(order.compare(at, 2, "sx"), 0) << order;
    // libavcodec leaves the auxiliary pictures out: the primary ones are the reconstruction.
    const std::string dec = out + ".yuv";
    ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -y -i " + out +
                                      " -f rawvideo -pix_fmt yuv420p " + dec),
              0);
    const std::vector<uint8_t> decoded = read_file(dec), recon = read_file(rec);
    ASSERT_EQ(recon.size(), size_t(frames) * W * H * 3 / 2);
    EXPECT_TRUE(decoded == recon) << "the primary pictures differ from the reconstruction";
    // The auxiliary pictures by themselves: monochrome pictures close to the alpha planes.
    const std::string aux = write_temp(auxiliary_stream(stream), "aux.264"), gray = aux + ".gray";
    ASSERT_EQ(
        suite_test::run_command(
            "ffmpeg -v error -xerror -y -i " + aux + " -f rawvideo -pix_fmt gray " + gray + " 2>&1", &text),
        0)
        << text;
    const std::vector<uint8_t> planes = read_file(gray);
    ASSERT_EQ(planes.size(), size_t(frames) * W * H);
    // As close as the primary monochrome coding of the plane gets (the texture's sawtooth costs).
    for (int n = 0; n < frames; ++n)
      EXPECT_GT(psnr(planes.data() + size_t(n) * W * H, alphas[size_t(n)].data(), size_t(W) * H), 28.0)
          << "alpha picture " << n;
    if (row.as_monochrome) {
      const std::string mono = alpha_in + ".264", mono_dec = mono + ".gray";
      ASSERT_EQ(
          suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + alpha_in + " -w " +
                                      std::to_string(W) + " -h " + std::to_string(H) + " --pix gray -o " +
                                      mono + " bit_rate_mode=1 quant_pI=20 quant_pP=22 quant_pB=24 " +
                                      row.options + " profile_id=3 chroma_format=1 2>&1",
                                  &text),
          0)
          << text;
      ASSERT_EQ(suite_test::run_command("ffmpeg -v error -xerror -y -i " + mono +
                                        " -f rawvideo -pix_fmt gray " + mono_dec),
                0);
      EXPECT_TRUE(read_file(mono_dec) == planes) << "the alpha pictures differ from the monochrome stream's";
    }
  }
}

// Through the exported calls: the alpha plane comes with PutFrame option 0x100000; a picture
// without one, or of a format without planar alpha, is refused with the reason, and the check
// refuses the auxiliary pictures of what the engine does not code them with.
TEST(avc_aux, alpha_plane_through_the_frame_call) {
  const int W = 64, H = 48;
  h264_settings s = base_settings(W, H);
  s.aux_picture[0] = 1;
  host_log.clear();
  ASSERT_EQ(h264OutVideoChkSettings(lookup, &s, 0, 0), H264_CHECK_OK) << host_log.all();
  // The pictures and their previews, with CAVLC and CABAC, one slice and two.
  for (const int cabac : {0, 1})
    for (const int slices : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "cabac " << cabac << " slices " << slices);
      h264_settings t = s;
      t.entropy_coding_mode = cabac;
      t.slice_arg = slices;
      encode_options o;
      o.frames = 4;
      o.alpha = alpha_plane;
      const encoded e = encode(t, o);
      ASSERT_TRUE(e.ok) << e.failure;
      int aux = 0, primary = 0;
      for (const nal& n : split_nals(e.stream)) {
        aux += n.type == 19;
        primary += n.type == 1 || n.type == 5;
      }
      EXPECT_EQ(aux, 4 * slices);
      EXPECT_EQ(primary, 4 * slices);
      EXPECT_EQ(decode_and_compare(e.stream, e.recon, W, H), "");
      std::string err;
      std::vector<std::vector<uint8_t>> alpha;
      decode_each(
          auxiliary_stream(e.stream), 0, 0,
          [&](const AVFrame* fr) {
            std::vector<uint8_t> y;
            for (int r = 0; r < fr->height; ++r)
              y.insert(y.end(), fr->data[0] + ptrdiff_t(r) * fr->linesize[0],
                       fr->data[0] + ptrdiff_t(r) * fr->linesize[0] + fr->width);
            alpha.push_back(std::move(y));
          },
          &err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(alpha.size(), 4u);
      for (int n = 0; n < 4; ++n)
        EXPECT_GT(psnr(alpha[size_t(n)].data(), alpha_plane(W, H, n).data(), size_t(W) * H), 34.0) << n;
    }

  struct {
    const char* what;
    uint32_t fourcc;
    bool alpha;
    const char* reason;
  } refused[] = {
      {"no alpha plane", fcc("I420"), false, "no alpha plane"},
      {"packed input", fcc("YUY2"), true, "YV12 or I420"},
  };
  for (const auto& r : refused) {
    void* e = h264OutVideoNew(lookup, &s);
    ASSERT_NE(e, nullptr);
    byte_sink out;
    ASSERT_EQ(h264OutVideoInit(e, &out.bs, 0, nullptr), 0);
    const std::vector<uint8_t> pic(size_t(W) * H * 2, 128), a(size_t(W) * H, 255);
    void* opts[1] = {const_cast<uint8_t*>(a.data())};
    host_log.clear();
    EXPECT_EQ(h264OutVideoPutFrame(e, pic.data(), r.fourcc == fcc("YUY2") ? 2 * W : W, W, H, r.fourcc,
                                   r.alpha ? H264_FRAME_OPT_ALPHA : 0, r.alpha ? opts : nullptr),
              1)
        << r.what;
    EXPECT_TRUE(host_log.mentions(r.reason)) << r.what << "\n" << host_log.all();
    h264OutVideoDone(e, 1);
    h264OutVideoFree(e);
  }

  struct {
    const char* what;
    void (*set)(h264_settings&);
  } unsupported[] = {
      {"interlaced", [](h264_settings& t) { t.interlace_mode = 1; }},
      {"10-bit", [](h264_settings& t) { t.profile_id = 4, t.bit_depth_luma = t.bit_depth_chroma = 10; }},
      {"4:2:2", [](h264_settings& t) { t.profile_id = 5, t.chroma_format = 3; }},
      {"10-bit alpha", [](h264_settings& t) { t.aux_picture[1] = 10; }},
      {"aux_format_idc 4", [](h264_settings& t) { t.aux_picture[0] = 4; }},
      {"opaque value", [](h264_settings& t) { t.aux_picture[3] = 600; }},
  };
  for (const auto& u : unsupported) {
    h264_settings t = s;
    u.set(t);
    host_log.clear();
    EXPECT_EQ(h264OutVideoChkSettings(lookup, &t, 0, 0), H264_CHECK_ERRORS) << u.what;
    EXPECT_TRUE(host_log.mentions("C068:")) << u.what << "\n" << host_log.all();
    EXPECT_EQ(h264OutVideoNew(lookup, &t), nullptr) << u.what;
  }
}

// avc_encode takes the auxiliary pictures only with alpha planes to code.
TEST(avc_aux, avc_encode_wants_alpha_input_for_auxiliary_pictures) {
  const std::vector<uint8_t> clip(size_t(64) * 48 * 3 / 2, 128);
  const std::string in = write_temp(clip, "plain.yuv");
  std::string text;
  EXPECT_NE(suite_test::run_command(std::string(SUITE_TOOL_DIR) + "/avc_encode -q -i " + in +
                                        " -w 64 -h 48 -o " + in + ".264 aux_picture=1 2>&1",
                                    &text),
            0);
  EXPECT_NE(text.find("yuva420p"), std::string::npos) << text;
}
